// Files named by "dtb=" in the raw load options, loaded from the image's
// volume and joined into one page allocation.
#include "efi/file_loader.h"

#include <cstring>
#include <functional>
#include <string>

#include "efi/memory.h"
#include "tests/host/efi/stub_fixture.h"
#include "tests/host/fake_firmware/fake_files.h"

namespace {

using fake::service;

// A UTF-16 literal with every unit, NULs included.
template <size_t N>
std::u16string units(const char16_t (&text)[N]) {
  // N counts the NUL the compiler appends, so N - 1 drops that one alone. The explicit length
  // keeps NULs inside the text, as in "dtb=a.dtb\0dtb=b.dtb", where construction from a bare
  // pointer would stop at the first.
  return std::u16string(text, N - 1);
}

// Byte i is seed + 13 * i modulo 256: bytes(4, 1) is 1, 14, 27, 40. Two different seeds below 256
// differ at each offset, so files that are swapped or overwrite each other show up in a
// comparison.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

class file_loader_test : public stub_test {
 protected:
  // Built on the inherited fw, which therefore exists before this member and outlives it.
  fake::volume volume{fw};

  // The 8 is the length of u"dtb=" in bytes, four units of two bytes. With the default limits soft
  // is not below hard, so each allocation is attempted once. Results go to the members address and
  // size, which the tests read afterwards.
  EFI_STATUS load(const std::u16string &options, uint32_t soft = 0xffffffff, uint32_t hard = 0xffffffff) {
    fw.set_load_options(options, false);
    return efi::load_files_from_option(fw.loaded_image(), u"dtb=", 8, soft, hard, &address, &size);
  }
  // Reads the result in place, so it is valid only between a successful load and the release of
  // its pages.
  std::vector<uint8_t> loaded() const {
    const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t{address});
    return std::vector<uint8_t>(p, p + size);
  }
  // Adding a name again replaces its data but keeps its other settings, such as read_chunk or a
  // failure status.
  void add(const std::u16string &name, std::vector<uint8_t> data) { volume.files[name].data = std::move(data); }
  // Keeps the order of the calls, so index 0 is the earliest one since fw.memory_calls was last
  // cleared.
  std::vector<fake::firmware::memory_call> calls_of(service which) const {
    std::vector<fake::firmware::memory_call> out;
    for (const auto &c : fw.memory_calls)
      if (c.which == which) out.push_back(c);
    return out;
  }

  // A non-zero start value tells an output that was never written from one that was set to 0.
  uint32_t address = 0x5a5a5a5a, size = 0x5a5a5a5a;
};

TEST_F(file_loader_test, NamesAreParsedFromTheRawOptions) {
  struct name_case {
    std::u16string options;
    std::vector<std::u16string> opened;
  };
  const std::u16string long_name(300, u'n');
  // A name ends at a space, newline or NUL, but not at a tab or carriage return. Leading
  // separators are dropped and the remaining slashes become backslashes. The option matches inside
  // a word and is case-sensitive, and quotes have no meaning. A space right after the option gives
  // an empty name that is still opened, while an option at the very end names nothing.
  const name_case cases[] = {
      {units(u"dtb=board.dtb"), {u"board.dtb"}},
      {units(u"dtb=/boot/x.dtb"), {u"boot\\x.dtb"}},
      {units(u"dtb=\\/\\\\x.dtb"), {u"x.dtb"}},
      {units(u"xdtb=a.dtb"), {u"a.dtb"}},
      {units(u"dtb=a\tb\rc d"), {u"a\tb\rc"}},
      {units(u"dtb=\"a b\""), {u"\"a"}},
      {units(u"dtb= x"), {u""}},
      {units(u"dtb=a.dtb\nb"), {u"a.dtb"}},
      {units(u"quiet dtb=a.dtb dtb=b.dtb nokaslr"), {u"a.dtb", u"b.dtb"}},
      {units(u"dtb=a.dtb\0dtb=b.dtb"), {u"a.dtb", u"b.dtb"}},
      {units(u"x\0dtb=a.dtb"), {u"a.dtb"}},
      {units(u"dtb="), {}},
      {units(u"nothing here"), {}},
      {units(u"DTB=a.dtb"), {}},
      // 255 units at most: the rest is searched again, and names a file.
      {u"dtb=" + long_name.substr(0, 255) + u"dtb=b.dtb", {long_name.substr(0, 255), u"b.dtb"}},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(fake::utf16_to_utf8(c.options));
    // Each row has files for just the names it expects, so opening another name would fail the
    // load with EFI_NOT_FOUND.
    volume.opened.clear();
    volume.files.clear();
    for (const auto &name : c.opened) add(name, bytes(10, 1));
    address = size = 0x5a5a5a5a;
    ASSERT_EQ(load(c.options), EFI_SUCCESS);
    EXPECT_EQ(volume.opened, c.opened);
    // Ten bytes per file: two names give 20, none gives 0.
    EXPECT_EQ(size, 10 * c.opened.size());
    if (c.opened.empty()) {
      EXPECT_EQ(address, 0u);
    }
    // A successful load leaves the pages to the caller, so they must go back before the leak
    // report is read. A row without names passes 0 and 0 here.
    efi::release_page_span(size, address);
    EXPECT_EQ(volume.open_handles, 0) << "root and files closed";
    EXPECT_EQ(fw.leak_report(), "");
  }
}

TEST_F(file_loader_test, VolumeOpenedOnceOnlyWhenAFileIsNamed) {
  ASSERT_EQ(load(u"quiet"), EFI_SUCCESS);
  EXPECT_EQ(volume.volume_opens, 0u);
  add(u"a", bytes(1, 1));
  add(u"b", bytes(1, 2));
  ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
  EXPECT_EQ(volume.volume_opens, 1u);
  // One query per file, with the full record at once: 80 bytes of fixed fields plus 256 UTF-16
  // units (512 bytes) for the name and its NUL.
  EXPECT_EQ(volume.info_sizes, (std::vector<uint64_t>{592, 592}));
}

TEST_F(file_loader_test, FilesAreJoinedAndTheBufferGrows) {
  // Together 6000 bytes, more than one page, so the second file cannot stay in the page claimed
  // for the first. It starts at offset 3000, without padding.
  const auto a = bytes(3000, 1), b = bytes(3000, 2);
  add(u"a.dtb", a);
  add(u"b.dtb", b);
  ASSERT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), EFI_SUCCESS);
  std::vector<uint8_t> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(loaded(), joined);
  EXPECT_EQ(address % 4096, 0u);
  // One page, then two: the first file moved and its page was freed.
  const auto claims = calls_of(service::AllocatePages);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].count, 1u);
  EXPECT_EQ(claims[1].count, 2u);
  EXPECT_EQ(claims[1].result, address);
  const auto frees = calls_of(service::FreePages);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].address, claims[0].result);
  const auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].size, 8192u);
  EXPECT_EQ(live[0].memory_type, EfiLoaderData);
}

TEST_F(file_loader_test, NoNewPagesWhileTheFilesFit) {
  add(u"a", bytes(1000, 1));
  add(u"b", bytes(1000, 2));
  // An empty file adds no bytes and claims no page, even when it comes first.
  add(u"empty", {});
  ASSERT_EQ(load(u"dtb=empty dtb=a dtb=empty dtb=b"), EFI_SUCCESS);
  EXPECT_EQ(size, 2000u);
  // The first 1000 bytes claim a page, and the next 1000 fit in its remaining 3096.
  EXPECT_EQ(calls_of(service::AllocatePages).size(), 1u);
  efi::release_page_span(size, address);
  ASSERT_EQ(load(u"dtb=empty dtb=empty"), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  // The log was not cleared, so an unchanged count means that the second load claimed nothing.
  EXPECT_EQ(calls_of(service::AllocatePages).size(), 1u);
  // Exactly one page of data must not round up to two.
  add(u"page", bytes(4096, 3));
  ASSERT_EQ(load(u"dtb=page"), EFI_SUCCESS);
  EXPECT_EQ(calls_of(service::AllocatePages).back().count, 1u);
  EXPECT_EQ(loaded(), bytes(4096, 3));
}

TEST_F(file_loader_test, ShortReadsAreContinued) {
  add(u"a", bytes(10000, 4));
  // At 777 bytes a read, 10000 bytes take thirteen reads: twelve full ones (9324) and one of 676.
  volume.files[u"a"].read_chunk = 777;
  ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), bytes(10000, 4));
}

TEST_F(file_loader_test, SoftLimitFirstThenHardLimit) {
  add(u"a", bytes(100, 1));
  // One past the last arena byte. Limits are inclusive, hence top - 1 below.
  const uint64_t top = fw.arena_base() + fw.arena_size();
  // Below the arena nothing is free: the soft limit fails with
  // EFI_OUT_OF_RESOURCES, the hard one is tried.
  const auto soft = static_cast<uint32_t>(fw.arena_base() - 1);
  ASSERT_EQ(load(u"dtb=a", soft, static_cast<uint32_t>(top - 1)), EFI_SUCCESS);
  const auto claims = calls_of(service::AllocatePages);
  ASSERT_EQ(claims.size(), 2u);
  // For these claims address is the limit passed in; the pages obtained are in result.
  EXPECT_EQ(claims[0].address, soft);
  EXPECT_EQ(claims[0].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(claims[1].address, top - 1);
  // Soft not below hard: only the hard limit.
  fw.memory_calls.clear();
  efi::release_page_span(size, address);
  fw.memory_calls.clear();
  ASSERT_EQ(load(u"dtb=a", 0xffffffff, 0xffffffff), EFI_SUCCESS);
  EXPECT_EQ(calls_of(service::AllocatePages).size(), 1u);
  // Another failure of the soft claim is not retried.
  efi::release_page_span(size, address);
  fw.memory_calls.clear();
  // Calls are numbered from the start of the test, not from the last clearing of the log, so the
  // current count + 1 is the next claim.
  fw.fail(service::AllocatePages, fw.calls(service::AllocatePages) + 1, EFI_DEVICE_ERROR);
  size = address = 0x77;
  EXPECT_EQ(load(u"dtb=a", soft, 0xffffffff), EFI_DEVICE_ERROR);
  EXPECT_EQ(calls_of(service::AllocatePages).size(), 1u);
  EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: Failed to allocate memory for files\n");
}

TEST_F(file_loader_test, FailuresReleaseEverythingAndLeaveTheOutputs) {
  // Kept because the first row overwrites the handle, and the later rows need the real one.
  const EFI_HANDLE device = fw.loaded_image()->DeviceHandle;
  struct failure_case {
    const char *what;
    std::u16string options;
    std::function<void(fake::volume &, fake::firmware &)> arrange;
    EFI_STATUS status;
    std::string line;
  };
  const std::u16string long_name(300, u'x');
  // Each row breaks one step after the default setup below. In the last one 3000 + 0xffffff00 is
  // 4294970040, which no longer fits in 32 bits.
  const failure_case cases[] = {
      {"no file system", u"dtb=a dtb=b",
       [](fake::volume &, fake::firmware &fw) { fw.loaded_image()->DeviceHandle = fw.image_handle(); },
       EFI_UNSUPPORTED, "Failed to handle fs_proto"},
      {"volume", u"dtb=a dtb=b", [](fake::volume &v, fake::firmware &) { v.open_volume_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "Failed to open volume"},
      {"second file missing", u"dtb=a dtb=/sub/b", [](fake::volume &, fake::firmware &) {}, EFI_NOT_FOUND,
       "Failed to open file: sub\\b"},
      {"info", u"dtb=a dtb=b", [](fake::volume &v, fake::firmware &) { v.files[u"b"].info_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "Failed to get file info"},
      // The record holds a name of 255 units and its NUL; the file system
      // reports a longer one.
      {"information larger than the record", u"dtb=a dtb=b",
       [&](fake::volume &v, fake::firmware &) { v.files[u"b"].info_name = long_name; }, EFI_BUFFER_TOO_SMALL,
       "Failed to get file info"},
      {"pages for the second file", u"dtb=a dtb=b",
       [](fake::volume &, fake::firmware &fw) {
         // Each file makes one claim here, as 3000 bytes fill most of a page: + 1 would hit the
         // first file, + 2 hits the growth for the second.
         fw.fail(service::AllocatePages, fw.calls(service::AllocatePages) + 2, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, "Failed to allocate memory for files"},
      {"read", u"dtb=a dtb=b", [](fake::volume &v, fake::firmware &) { v.files[u"b"].read_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "Failed to read file"},
      {"read delivers nothing", u"dtb=a dtb=b",
       [](fake::volume &v, fake::firmware &) { v.files[u"b"].read_nothing = true; }, EFI_LOAD_ERROR,
       "Failed to read file"},
      {"file size beyond 4 GiB in total", u"dtb=a dtb=b",
       [](fake::volume &v, fake::firmware &) { v.files[u"b"].reported_size = 0xffffff00u; }, EFI_OUT_OF_RESOURCES,
       "Failed to allocate memory for files"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.clear_output();
    fw.loaded_image()->DeviceHandle = device;
    // Also drops failures set on single files by the row before. The volume's own status is not
    // part of the map and is reset separately.
    volume.files.clear();
    volume.open_volume_status = EFI_SUCCESS;
    add(u"a", bytes(3000, 1));  // the first file, loaded before the failure
    add(u"b", bytes(3000, 2));
    // Runs after the files are added, since several rows change the entry of the second file.
    c.arrange(volume, fw);
    address = size = 0x5a5a5a5a;
    EXPECT_EQ(load(c.options), c.status);
    EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: " + c.line + "\n");
    EXPECT_EQ(address, 0x5a5a5a5au);
    EXPECT_EQ(size, 0x5a5a5a5au);
    EXPECT_EQ(volume.open_handles, 0);
    EXPECT_EQ(fw.leak_report(), "") << "the first file's pages are released";
  }
}

TEST_F(file_loader_test, MissingOutputsOrOption) {
  // No such file was added, so a call that got past the argument checks would end in EFI_NOT_FOUND
  // instead.
  fw.set_load_options(u"dtb=a");
  EXPECT_EQ(efi::load_files_from_option(fw.loaded_image(), u"dtb=", 8, ~0u, ~0u, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::load_files_from_option(fw.loaded_image(), u"dtb=", 8, ~0u, ~0u, &address, nullptr),
            EFI_INVALID_PARAMETER);
  // One byte is less than a single UTF-16 unit, so the option is empty.
  EXPECT_EQ(efi::load_files_from_option(fw.loaded_image(), u"dtb=", 1, ~0u, ~0u, &address, &size),
            EFI_INVALID_PARAMETER);
  // Bad arguments are reported by the status alone, without a message.
  EXPECT_EQ(fw.plain_output(), "");
}

}  // namespace

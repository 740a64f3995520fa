// The fake firmware behaves as the stub's tests rely on: a consistent
// memory map, UEFI's answers for small buffers and unknown things, faults on
// demand, and simulated time.
#include "tests/host/fake_firmware/fake_firmware.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using fake::service;

// Reads the table pointer on each use, so a call takes the same route as the stub's: system table,
// boot services, function pointer.
EFI_BOOT_SERVICES *bs(fake::firmware &fw) { return fw.system_table()->BootServices; }

// Sums over all conventional descriptors, so the total does not depend on how the map is split.
// Allocating 4 pages lowers it by 4 even when one region becomes two.
uint64_t conventional_pages(const std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
  uint64_t pages = 0;
  for (const auto &d : map)
    if (d.Type == EfiConventionalMemory) pages += d.NumberOfPages;
  return pages;
}

TEST(fake_firmware_test, ArenaAndTablesLieBelow4GiB) {
  fake::firmware fw;
  // The end address itself must be below 4 GiB, so adding a size to an arena address cannot wrap
  // in 32-bit arithmetic.
  EXPECT_LT(fw.arena_base() + fw.arena_size(), 1ull << 32);
  EXPECT_LT(reinterpret_cast<uintptr_t>(fw.system_table()), 1ull << 32);
  EXPECT_EQ(fw.system_table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  void *pool = nullptr;
  ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 100, &pool), EFI_SUCCESS);
  EXPECT_LT(reinterpret_cast<uintptr_t>(pool), 1ull << 32);
  EXPECT_EQ(bs(fw)->FreePool(pool), EFI_SUCCESS);
}

TEST(fake_firmware_test, MemoryMapFollowsAllocationsAndTheKeyChanges) {
  fake::config cfg;
  // The single reserved page keeps the 256-page region apart from the conventional memory that
  // fills the rest of the arena; without it the two would adjoin and the page counts below would
  // not hold.
  cfg.layout = {{EfiBootServicesCode, 16}, {EfiConventionalMemory, 256}, {EfiReservedMemoryType, 1}};
  fake::firmware fw(cfg);
  const auto before = fw.memory_map();
  ASSERT_EQ(before[0].Type, EfiBootServicesCode);
  ASSERT_EQ(before[1].Type, EfiConventionalMemory);
  ASSERT_EQ(before[1].PhysicalStart, fw.arena_base() + 16 * 4096);
  const UINTN key0 = fw.map_key();

  // AllocateAddress in the middle of the first conventional region splits it.
  EFI_PHYSICAL_ADDRESS at = fw.arena_base() + 32 * 4096;
  // The conventional region covers arena pages 16 to 271. Taking pages 32 to 35 leaves 16 free
  // pages before the block and 236 after it, hence three descriptors where there was one.
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 4, &at), EFI_SUCCESS);
  const UINTN key1 = fw.map_key();
  EXPECT_NE(key1, key0);
  auto map = fw.memory_map();
  EXPECT_EQ(map[1].NumberOfPages, 16u);
  EXPECT_EQ(map[2].Type, EfiLoaderData);
  EXPECT_EQ(map[2].PhysicalStart, at);
  EXPECT_EQ(map[2].NumberOfPages, 4u);
  EXPECT_EQ(conventional_pages(map), conventional_pages(before) - 4);

  // The same place again is not free; a partial free is allowed and merges.
  EFI_PHYSICAL_ADDRESS again = at;
  // The answer for an occupied fixed address is EFI_NOT_FOUND, unlike the EFI_OUT_OF_RESOURCES
  // given when no page fits under a maximum address.
  EXPECT_EQ(bs(fw)->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_NOT_FOUND);
  EXPECT_EQ(bs(fw)->FreePages(at, 1), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key1);
  EXPECT_EQ(bs(fw)->FreePages(at, 1), EFI_NOT_FOUND);  // already free
  // Frees the three pages left of the four, starting one page further on. The two frees together
  // must cover the block exactly, or the leak report below would not be empty.
  EXPECT_EQ(bs(fw)->FreePages(at + 4096, 3), EFI_SUCCESS);
  // An equal descriptor count shows that the freed pages joined both neighbours again; unmerged
  // pieces would leave the map longer than before.
  EXPECT_EQ(fw.memory_map().size(), before.size());
  EXPECT_EQ(fw.leak_report(), "");
}

TEST(fake_firmware_test, MaxAddressAllocationEndsAtTheLimit) {
  fake::firmware fw;
  // The limit is the last byte the allocation may use, not the first one past it, hence the -1.
  EFI_PHYSICAL_ADDRESS limit = fw.arena_base() + 0x100000 - 1;
  ASSERT_EQ(bs(fw)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &limit), EFI_SUCCESS);
  // The call overwrites the limit with the start of the block. Two pages ending at offset 0xfffff
  // start at 0x100000 - 0x2000 = 0xfe000.
  EXPECT_EQ(limit, fw.arena_base() + 0x100000 - 2 * 4096);
  // One byte below the arena, so no arena page can end at or under this limit.
  EFI_PHYSICAL_ADDRESS too_low = fw.arena_base() - 1;
  EXPECT_EQ(bs(fw)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &too_low), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs(fw)->FreePages(limit, 2), EFI_SUCCESS);
}

TEST(fake_firmware_test, GetMemoryMapAnswersBufferTooSmallWithTheNeededSize) {
  fake::config cfg;
  cfg.descriptor_size = 48;
  fake::firmware fw(cfg);
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  // The usual sizing call: no buffer and size 0. Besides the needed size it must fill in the
  // descriptor size, since a caller needs that to step through the map.
  EXPECT_EQ(bs(fw)->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(size, fw.memory_map().size() * 48);

  // The vector comes from the host's heap, not from AllocatePool, so making it leaves the map and
  // its size unchanged. A buffer taken from the firmware's pool could itself add a descriptor.
  std::vector<uint8_t> buffer(size);
  // One byte short is already too small: the map is never cut off, and the size is set back to the
  // full need.
  UINTN short_size = size - 1;
  EXPECT_EQ(bs(fw)->GetMemoryMap(&short_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                                 &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_size, size);
  ASSERT_EQ(bs(fw)->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                                 &descriptor_size, &version),
            EFI_SUCCESS);
  EXPECT_EQ(key, fw.map_key());
  EXPECT_EQ(version, 1u);
  EFI_MEMORY_DESCRIPTOR last;
  // Descriptors lie 48 bytes apart, more than the structure's own size, so the last one is found
  // by byte offset; indexing an EFI_MEMORY_DESCRIPTOR array would land in the wrong place.
  std::memcpy(&last, buffer.data() + size - 48, sizeof last);
  EXPECT_EQ(last.Type, EfiRuntimeServicesData);  // the firmware's own tables
  EXPECT_NE(last.Attribute & EFI_MEMORY_RUNTIME, 0u);
}

TEST(fake_firmware_test, PoolsAreReportedUntilFreed) {
  fake::firmware fw;
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->AllocatePool(EfiACPIReclaimMemory, 5000, &b), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(a)[0], 0xa5);  // not zeroed
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 2u);
  // Only the exact address handed out can be freed. A pointer inside the buffer is refused and the
  // pool stays live, as the successful free that follows shows.
  EXPECT_EQ(bs(fw)->FreePool(static_cast<uint8_t *>(a) + 8), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs(fw)->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->FreePool(a), EFI_INVALID_PARAMETER);
  live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].kind, fake::allocation::pool);
  // The size is the one requested, not rounded up to the 8192 bytes of two pages.
  EXPECT_EQ(live[0].size, 5000u);
  EXPECT_EQ(live[0].memory_type, EfiACPIReclaimMemory);
  EXPECT_NE(fw.leak_report().find("pool at"), std::string::npos);
  ASSERT_EQ(bs(fw)->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(fw.leak_report(), "");
}

#if defined(__SANITIZE_ADDRESS__)
// Memory outside live allocations is poisoned: a stub that runs past a pool
// buffer or uses freed pages is stopped.
TEST(fake_firmware_death_test, AccessOutsideAllocationsIsCaught) {
  // This style runs the test binary afresh for the child process instead of continuing from a
  // plain fork, which is the safer choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Valid indexes are 0 to 12, so index 13 is the first byte past the buffer, and even a one-byte
  // overrun must be stopped. The volatile access keeps the compiler from dropping a store nobody
  // reads.
  EXPECT_DEATH(
      {
        fake::firmware fw;
        void *p = nullptr;
        bs(fw)->AllocatePool(EfiLoaderData, 13, &p);
        static_cast<volatile uint8_t *>(p)[13] = 1;
      },
      "use-after-poison");
  // The address is kept as an integer after the free, and writing through it must hit poisoned
  // memory although the arena is still mapped.
  EXPECT_DEATH(
      {
        fake::firmware fw;
        EFI_PHYSICAL_ADDRESS at = 0;
        bs(fw)->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at);
        bs(fw)->FreePages(at, 1);
        *reinterpret_cast<volatile uint8_t *>(at) = 1;
      },
      "use-after-poison");
}
#endif

TEST(fake_firmware_test, ChosenCallFailsOnItsNthUse) {
  fake::firmware fw;
  // Starting at call 2 and lasting 2 calls, the fault covers calls 2 and 3; calls 1 and 4 go
  // through.
  fw.fail(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, 2);
  void *p[4] = {};
  EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p[3]), EFI_SUCCESS);
  // A call made to fail leaves its output argument alone, so the null from the initialiser
  // survives.
  EXPECT_EQ(p[1], nullptr);
  // Failed calls count too, which keeps the numbering of later faults predictable: 4 calls, but
  // only 2 live pools.
  EXPECT_EQ(fw.calls(service::AllocatePool), 4u);
  EXPECT_EQ(fw.live_allocations().size(), 2u);
  bs(fw)->FreePool(p[0]);
  bs(fw)->FreePool(p[3]);
}

TEST(fake_firmware_test, ConfigurationTablesAddReplaceRemove) {
  fake::firmware fw;
  int a = 0, b = 0;
  const EFI_GUID guid = EFI_DTB_TABLE_GUID;
  // A null table means removal, and there is nothing to remove yet.
  EXPECT_EQ(bs(fw)->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(bs(fw)->InstallConfigurationTable(&guid, &a), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->InstallConfigurationTable(&EFI_RT_PROPERTIES_TABLE_GUID, &b), EFI_SUCCESS);
  // The same GUID again swaps the pointer in place, so three successful installs give only two
  // entries.
  ASSERT_EQ(bs(fw)->InstallConfigurationTable(&guid, &b), EFI_SUCCESS);
  EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 2u);
  EXPECT_EQ(fw.config_table(guid), &b);
  ASSERT_EQ(bs(fw)->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 1u);
  EXPECT_EQ(fw.config_table(guid), nullptr);
  EXPECT_EQ(fw.config_table(EFI_RT_PROPERTIES_TABLE_GUID), &b);
}

TEST(fake_firmware_test, HandlesAndProtocols) {
  fake::firmware fw;
  int gop1 = 0, gop2 = 0;
  EFI_HANDLE h1 = fw.create_handle(), h2 = fw.create_handle();
  fw.install_protocol(h1, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop1);
  fw.install_protocol(h2, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop2);

  UINTN size = 0;
  // A null list with size 0 asks for the needed size, which is in bytes, not in handles.
  EXPECT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE list[2];
  ASSERT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, list), EFI_SUCCESS);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  size = 0;
  // With no match the answer is EFI_NOT_FOUND even for size 0, so a caller can tell "none" from
  // "buffer too small".
  EXPECT_EQ(bs(fw)->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);

  void *iface = nullptr;
  EXPECT_EQ(bs(fw)->HandleProtocol(h2, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gop2);
  // The handle exists but lacks this protocol, which gives EFI_UNSUPPORTED; a search over all
  // handles that finds nothing gives EFI_NOT_FOUND instead.
  EXPECT_EQ(bs(fw)->HandleProtocol(h2, &EFI_CONSOLE_OUT_DEVICE_GUID, &iface), EFI_UNSUPPORTED);
  // Both handles carry the protocol; the one created first wins.
  EXPECT_EQ(bs(fw)->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gop1);
  EXPECT_EQ(bs(fw)->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &iface), EFI_NOT_FOUND);

  void *image = nullptr;
  EXPECT_EQ(bs(fw)->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image), EFI_SUCCESS);
  EXPECT_EQ(image, fw.loaded_image());
}

// The initrd provider's device path: a vendor media node and the end node.
struct vendor_path {
  uint8_t bytes[24];
};
// The argument becomes byte 19, the last byte before the end node, so two paths can differ in that
// byte alone.
vendor_path make_vendor_path(uint8_t last_guid_byte) {
  vendor_path p = {{0x04, 0x03, 20, 0, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52,
                    0x31, 0xcc, last_guid_byte, 0x7f, 0xff, 4, 0}};
  return p;
}

TEST(fake_firmware_test, LocateDevicePathMatchesAPrefixAndMovesPastIt) {
  fake::firmware fw;
  vendor_path provider_path = make_vendor_path(0x68);
  int load_file = 0;
  EFI_HANDLE provider = fw.create_handle();
  fw.install_protocol(provider, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
  // The provider's handle needs both protocols: the one being searched for, and the device path
  // that the search compares.
  fw.install_protocol(provider, EFI_DEVICE_PATH_PROTOCOL_GUID, provider_path.bytes);

  // A separate copy with equal bytes, so a match must come from comparing contents, not addresses.
  vendor_path wanted = make_vendor_path(0x68);
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(wanted.bytes);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs(fw)->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &found), EFI_SUCCESS);
  EXPECT_EQ(found, provider);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(path), wanted.bytes + 20);  // the end node

  // Differs from the provider only in the last byte of the first node, so a comparison that
  // stopped early would wrongly match. The path pointer is set anew because the successful call
  // moved it.
  vendor_path other = make_vendor_path(0x69);
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(other.bytes);
  EXPECT_EQ(bs(fw)->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &found), EFI_NOT_FOUND);
}

TEST(fake_firmware_test, VariablesWithAttributes) {
  fake::firmware fw;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
  fw.set_variable(u"Long", EFI_GLOBAL_VARIABLE, 6, {1, 2});
  EFI_RUNTIME_SERVICES *rt = fw.system_table()->RuntimeServices;
  uint8_t byte = 0;
  UINTN size = 1;
  UINT32 attributes = 0;
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(attributes, 6u);
  size = 1;
  // The size goes in as the buffer's capacity, 1, and comes back as the needed 2. A null
  // attributes pointer is accepted.
  EXPECT_EQ(rt->GetVariable(u"Long", &EFI_GLOBAL_VARIABLE, nullptr, &size, &byte), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(rt->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &byte), EFI_NOT_FOUND);
  // The name exists, but under another GUID; both must match.
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_DTB_TABLE_GUID, nullptr, &size, &byte), EFI_NOT_FOUND);
}

TEST(fake_firmware_test, ConsoleRecordsEachCall) {
  fake::firmware fw;
  auto *out = fw.system_table()->ConOut;
  out->OutputString(out, u"caf\u00e9\r\n");
  // This character is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8
  // sequence, not as two separately encoded halves.
  out->OutputString(out, u"\U0001F600");
  ASSERT_EQ(fw.output_calls().size(), 2u);
  EXPECT_EQ(fw.output_calls()[0], u"caf\u00e9\r\n");
  EXPECT_EQ(fw.output(), "caf\xc3\xa9\r\n\xf0\x9f\x98\x80");
  EXPECT_EQ(fw.plain_output(), "caf\xc3\xa9\n\xf0\x9f\x98\x80");
}

// Waits for a key or the timer, as the graphics-mode listing does.
EFI_STATUS wait_for_key_or(fake::firmware &fw, uint64_t microseconds, UINTN *index) {
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = bs(fw)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  // SetTimer counts in units of 100 ns, so microseconds are multiplied by 10.
  status = bs(fw)->SetTimer(timer, TimerRelative, microseconds * 10);
  // The order fixes the meaning of the index returned: 0 is a key, 1 is the timer.
  EFI_EVENT events[2] = {fw.system_table()->ConIn->WaitForKey, timer};
  if (status == EFI_SUCCESS) status = bs(fw)->WaitForEvent(2, events, index);
  // Closed whether or not the wait or SetTimer succeeded, otherwise a failure would leave an open
  // event in the leak report.
  bs(fw)->CloseEvent(timer);
  return status;
}

TEST(fake_firmware_test, KeyWaitWithTimerInSimulatedTime) {
  fake::firmware fw;
  // Neither 0 nor 1, so an index left unwritten would be noticed.
  UINTN index = 9;
  ASSERT_EQ(wait_for_key_or(fw, 10'000'000, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);  // the timer: no key came
  EXPECT_EQ(fw.now_microseconds(), 10'000'000u);

  // The arrival time is absolute. The clock stands at 10 s and the new timer would end at 20 s, so
  // the key at 12.5 s comes first and the clock stops there.
  fw.push_key(EFI_INPUT_KEY{0, u'y'}, 12'500'000);
  ASSERT_EQ(wait_for_key_or(fw, 10'000'000, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw.now_microseconds(), 12'500'000u);
  EFI_INPUT_KEY key{};
  auto *in = fw.system_table()->ConIn;
  // The wait only signals the key and does not consume it; this read takes it, and the next one
  // finds nothing.
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);

  ASSERT_EQ(bs(fw)->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(fw.now_microseconds(), 12'501'000u);
  EXPECT_EQ(fw.leak_report(), "");  // every timer closed

  // No key is queued and no timer is in the list, so simulated time has nothing to advance to.
  EFI_EVENT key_only[1] = {in->WaitForKey};
  EXPECT_EQ(bs(fw)->WaitForEvent(1, key_only, &index), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.wait_would_hang());
}

TEST(fake_firmware_test, OpenEventsAreReported) {
  fake::firmware fw;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs(fw)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  EXPECT_NE(fw.leak_report().find("event"), std::string::npos);
  EXPECT_EQ(bs(fw)->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->CloseEvent(timer), EFI_INVALID_PARAMETER);
}

TEST(fake_firmware_test, ExitBootServicesNeedsTheCurrentKeyAndEndsBootServices) {
  fake::firmware fw;
  const UINTN stale = fw.map_key();
  fw.touch_map();
  // The map changed after the key was read, so the exit is refused and boot services remain
  // usable.
  EXPECT_EQ(bs(fw)->ExitBootServices(fw.image_handle(), stale), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.boot_services_exited());
  void *p = nullptr;
  EXPECT_EQ(bs(fw)->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);  // allowed but noted
  EXPECT_EQ(fw.calls_after_exit_attempt.size(), 1u);

  EFI_RUNTIME_SERVICES *rt = fw.system_table()->RuntimeServices;
  EFI_MEMORY_DESCRIPTOR d{};
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_UNSUPPORTED);  // not yet at runtime

  // The key is read again here because the pool allocation above changed the map once more.
  ASSERT_EQ(bs(fw)->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(bs(fw)->FreePool(p), EFI_UNSUPPORTED);
  auto *out = fw.system_table()->ConOut;
  EXPECT_EQ(out->OutputString(out, u"late"), EFI_UNSUPPORTED);
  // Both refused calls are listed in call order, and the refused text never reaches the recorded
  // output.
  EXPECT_EQ(fw.calls_after_exit, (std::vector<service>{service::FreePool, service::OutputString}));
  EXPECT_TRUE(fw.output_calls().empty());

  ASSERT_EQ(rt->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_UNSUPPORTED);  // only once
  EXPECT_EQ(fw.virtual_map_calls.size(), 1u);  // refused calls are not recorded
}

}  // namespace

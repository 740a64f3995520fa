// Memory services: the memory-map read with its growth rule, pages below a
// limit, page spans, the first fitting free region, and the image move.
#include "efi/memory.h"

#include <cstring>
#include <vector>

#include "tests/host/efi/stub_fixture.h"

namespace {

using fake::service;

// Value initialisation zeroes the fields that are not assigned here, so two descriptors built from
// the same arguments compare equal byte for byte.
EFI_MEMORY_DESCRIPTOR descriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = EFI_MEMORY_WB) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  d.Attribute = attribute;
  return d;
}

// n descriptors of reserved memory (contents do not matter to the read).
std::vector<EFI_MEMORY_DESCRIPTOR> reserved_map(size_t n) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  // One page each, laid end to end from address 0: descriptor 19 starts at 0x13000. Distinct
  // starts let a byte comparison notice a record that is missing or out of place.
  for (size_t i = 0; i < n; ++i) map.push_back(descriptor(EfiReservedMemoryType, 0x1000 * i, 1));
  return map;
}

// Filters the firmware's call log by service and keeps the order of the calls. The entries are
// copies, so a list taken earlier still holds after memory_calls is cleared.
std::vector<fake::firmware::memory_call> calls_of(const fake::firmware &fw, service which) {
  std::vector<fake::firmware::memory_call> out;
  for (const auto &c : fw.memory_calls)
    if (c.which == which) out.push_back(c);
  return out;
}

// Binds one request to the fixture's own variables, so each fetch_memory_map(&request) reports
// through them. After a successful read the buffer belongs to the test, which gives it back with
// free_buffer().
class memory_map_test : public stub_test {
 protected:
  void *buffer = nullptr;
  // The filler value makes a field that the read never wrote stand out in the comparisons.
  uint32_t map_size = 0xdead, descriptor_size = 0xdead, version = 0xdead, key = 0xdead, buffer_size = 0xdead;
  efi::memory_map_request request{&buffer, &map_size, &descriptor_size, &version, &key, &buffer_size};

  // The pool is freed but the pointer keeps its old value until the next successful read. A failed
  // assertion here returns from this helper, not from the test that called it.
  void free_buffer() { ASSERT_EQ(fw.system_table()->BootServices->FreePool(buffer), EFI_SUCCESS); }
};

TEST_F(memory_map_test, MapWithEnoughRoomIsReadOnce) {
  // 20 descriptors of 40 bytes take 800 of the first buffer's 1280 bytes. The 480 bytes left hold
  // 12 more, above the 8 that must stay spare, so no second round follows.
  fw.set_map_override(reserved_map(20), 40);
  ASSERT_EQ(efi::fetch_memory_map(&request), EFI_SUCCESS);
  EXPECT_EQ(fw.calls(service::AllocatePool), 1u);
  EXPECT_EQ(fw.calls(service::GetMemoryMap), 1u);
  EXPECT_EQ(buffer_size, 1280u);
  EXPECT_EQ(map_size, 800u);
  EXPECT_EQ(descriptor_size, 40u);
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(key, fw.map_key());
  const auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, reinterpret_cast<uint64_t>(buffer));
  EXPECT_EQ(live[0].size, 1280u);
  EXPECT_EQ(live[0].memory_type, EfiLoaderData);
  // Comparing in one piece works because the stride of 40 equals the size of the record; with a
  // larger stride the map would have gaps that the vector lacks.
  EXPECT_EQ(std::memcmp(buffer, reserved_map(20).data(), 800), 0);
  free_buffer();
}

TEST_F(memory_map_test, GrowsUntilEightSpareDescriptorsRemain) {
  struct growth_case {
    size_t descriptors;
    uint32_t descriptor_size;
    std::vector<uint64_t> pool_sizes;  // each AllocatePool, in order
    uint32_t final_map_size;
  };
  const growth_case cases[] = {
      // 1000 bytes in 1280: spare 7, so 1000 + 8 * 40.
      {25, 40, {1280, 1320}, 1000},
      // 24 * 40 leaves exactly 8 spare.
      {24, 40, {1280}, 960},
      // Too small with 62 descriptors of 48 bytes: 2976 + 8 * 48.
      {62, 48, {1280, 3360}, 2976},
      // 1280 bytes exactly: success without room, then 1280 + 8 * 40.
      {32, 40, {1280, 1600}, 1280},
  };
  for (const growth_case &c : cases) {
    SCOPED_TRACE(c.descriptors);
    // Each case compares the whole list of pool sizes, so calls of the case before must not remain
    // in the log.
    fw.memory_calls.clear();
    fw.set_map_override(reserved_map(c.descriptors), c.descriptor_size);
    ASSERT_EQ(efi::fetch_memory_map(&request), EFI_SUCCESS);
    std::vector<uint64_t> sizes;
    for (const auto &call : calls_of(fw, service::AllocatePool)) sizes.push_back(call.count);
    EXPECT_EQ(sizes, c.pool_sizes);
    // Every buffer that was outgrown is freed by the read itself. The last one stays with the
    // caller, hence one free fewer than allocations.
    EXPECT_EQ(calls_of(fw, service::FreePool).size(), c.pool_sizes.size() - 1);
    EXPECT_EQ(map_size, c.final_map_size);
    EXPECT_EQ(buffer_size, c.pool_sizes.back());
    EXPECT_EQ(descriptor_size, c.descriptor_size);
    // The growth rule restated from the outputs alone: for 62 descriptors of 48 bytes, (3360 -
    // 2976) / 48 is exactly 8.
    EXPECT_GE((buffer_size - map_size) / descriptor_size, 8u);
    free_buffer();
    EXPECT_EQ(fw.leak_report(), "");
  }
}

// Drops the version and the key from the request while the other outputs stay bound. No map
// override is set, so the size is whatever the fake's own map gives and is checked just for being
// nonzero.
TEST_F(memory_map_test, OptionalFieldsMayBeNull) {
  request.descriptor_version = nullptr;
  request.map_key = nullptr;
  ASSERT_EQ(efi::fetch_memory_map(&request), EFI_SUCCESS);
  EXPECT_GT(map_size, 0u);
  free_buffer();
}

// Fails each service call of a two-round read in turn. The status must come back unchanged, with
// the output pointer still null and nothing left allocated, including the first round's buffer
// when the second round fails.
TEST_F(memory_map_test, FailuresLeaveNothingAllocated) {
  struct failure_case {
    service which;
    uint32_t nth;
    EFI_STATUS status;
  };
  // 25 descriptors make the read take two rounds, so the second round's
  // calls can fail too.
  const failure_case cases[] = {
      {service::AllocatePool, 1, EFI_OUT_OF_RESOURCES},
      {service::GetMemoryMap, 1, EFI_INVALID_PARAMETER},
      {service::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
      {service::GetMemoryMap, 2, EFI_DEVICE_ERROR},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(fake::service_name(c.which) + std::to_string(c.nth));
    fw.set_map_override(reserved_map(25), 40);
    // nth counts within one read, while the firmware's counters run on through all the cases, so
    // it is added to the calls made so far.
    fw.fail(c.which, fw.calls(c.which) + c.nth, c.status);
    buffer = nullptr;
    EXPECT_EQ(efi::fetch_memory_map(&request), c.status);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(fw.leak_report(), "");
  }
}

// A stride below the 40-byte record cannot be walked: a successful answer
// that reports one is refused.  EFI_BUFFER_TOO_SMALL promises only the map
// size, so there any stride is taken for the growth rule.
TEST_F(memory_map_test, StrideBelowTheRecordIsRefusedOnlyOnSuccess) {
  // The fake refuses to report such a stride; bend its answers in place.
  static decltype(EFI_BOOT_SERVICES::GetMemoryMap) real;
  // A captureless lambda can become the plain function pointer that the service table needs, and
  // it can still reach static locals. That is why the original pointer and both settings are
  // static.
  static uint32_t bent_stride;
  static EFI_STATUS bent_answer;
  real = fw.system_table()->BootServices->GetMemoryMap;
  fw.system_table()->BootServices->GetMemoryMap = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                                     UINTN *descriptor, UINT32 *version) -> EFI_STATUS {
    const EFI_STATUS status = real(size, map, key, descriptor, version);
    // The stride is overwritten after the real call, and just for the status under test; answers
    // with the other status keep the true stride of 48.
    if (status == bent_answer) *descriptor = bent_stride;
    return status;
  };
  // With EFI_SUCCESS bent, the first read is too small and reports 48 truthfully, so the buffer
  // grows to 2976 + 8 * 48 = 3360; the second read succeeds with the bent stride and is refused.
  // With EFI_BUFFER_TOO_SMALL bent to 8, growth is 2976 + 64 = 3040; that read succeeds with room
  // for one spare descriptor, and its true stride then gives 3360.
  struct stride_case {
    EFI_STATUS bent_answer;
    uint32_t stride;
    EFI_STATUS result;
    std::vector<uint64_t> pool_sizes;
  };
  // 62 descriptors of 48 bytes: the first read is too small (2976 bytes).
  const stride_case cases[] = {
      {EFI_SUCCESS, 0, EFI_UNSUPPORTED, {1280, 3360}},
      {EFI_SUCCESS, 8, EFI_UNSUPPORTED, {1280, 3360}},
      {EFI_SUCCESS, 39, EFI_UNSUPPORTED, {1280, 3360}},
      // Growth by 8 x 0, then a read without room, then by 8 x 48.
      {EFI_BUFFER_TOO_SMALL, 0, EFI_SUCCESS, {1280, 2976, 3360}},
      {EFI_BUFFER_TOO_SMALL, 8, EFI_SUCCESS, {1280, 3040, 3360}},
  };
  fw.set_map_override(reserved_map(62), 48);
  for (const stride_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bent_answer) + " " + std::to_string(c.stride));
    bent_answer = c.bent_answer;
    bent_stride = c.stride;
    fw.memory_calls.clear();
    EXPECT_EQ(efi::fetch_memory_map(&request), c.result);
    std::vector<uint64_t> sizes;
    for (const auto &call : calls_of(fw, service::AllocatePool)) sizes.push_back(call.count);
    EXPECT_EQ(sizes, c.pool_sizes);
    // After a refusal the test has nothing to free: the leak report below shows that the read
    // released its own buffer.
    if (c.result == EFI_SUCCESS) {
      EXPECT_EQ(descriptor_size, 48u);
      EXPECT_EQ(map_size, 2976u);
      free_buffer();
    }
    EXPECT_EQ(fw.leak_report(), "");
  }
  // The loop uses expectations that do not end the test, so this line is reached and the table
  // stops pointing at the replacement even after a mismatch.
  fw.system_table()->BootServices->GetMemoryMap = real;
}

// Coverage of a range by the descriptors of a map, over any stride.
TEST(memory_map_covers_test, RangesAcrossDescriptors) {
  // Conventional, ACPI reclaim, ACPI NVS and runtime data count as coverage; memory-mapped I/O,
  // unusable and reserved memory do not. The first two entries join at 0x40003000, so a range may
  // cross there although they are listed in the wrong order.
  const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = {
      descriptor(EfiConventionalMemory, 0x40003000, 1),  // out of order, adjacent to the next
      descriptor(EfiACPIReclaimMemory, 0x40000000, 3),
      descriptor(EfiMemoryMappedIO, 0x40004000, 1),
      descriptor(EfiRuntimeServicesData, 0xfffff000, 1),
      descriptor(EfiUnusableMemory, 0x50000000, 1),
      descriptor(EfiReservedMemoryType, 0x60000000, 1),  // often secure or unmapped memory on Arm
      descriptor(EfiACPIMemoryNVS, 0x60001000, 1),
  };
  struct range_case {
    uint64_t start, size;
    bool covered;
  };
  // Every byte of the range must be covered. 0x40000ff8 + 0x2010 ends at 0x40003008, 8 bytes into
  // the second descriptor, and passes. 0x60000ff8 + 0x10 has 8 bytes in reserved memory and 8 in
  // ACPI NVS, and fails.
  const range_case cases[] = {
      {0x40000000, 0x3000, true},          {0x40000ff8, 0x2010, true},  // across two descriptors
      {0x40000000, 0x4000, true},          {0x40000000, 0x4001, false},  // into memory-mapped I/O
      {0x3ffffff8, 0x10, false},           {0x40004000, 8, false},
      {0xfffff000, 0x1000, true},          {0xfffff000, 0x1001, false},  // past 4 GiB
      {0x50000000, 8, false},  // memory with errors
      {0x60000000, 8, false},          {0x60000ff8, 0x10, false},   // reserved memory
      {0x60001000, 0x1000, true},
  };
  // 40 packs the records; 55 leaves 15 filler bytes after each and puts records at unaligned
  // addresses. A walk that stepped by the size of the record would read filler from the second one
  // on.
  for (const uint32_t stride : {40u, 55u}) {
    std::vector<uint8_t> map(descriptors.size() * stride, 0xee);
    for (size_t i = 0; i < descriptors.size(); ++i)
      std::memcpy(map.data() + i * stride, &descriptors[i], sizeof descriptors[i]);
    for (const range_case &c : cases)
      EXPECT_EQ(efi::memory_map_covers({map.data(), static_cast<uint32_t>(map.size()), stride}, c.start, c.size),
                c.covered)
          << std::hex << c.start << " " << c.size << " stride " << std::dec << stride;
    // The same 8 bytes lie inside the ACPI reclaim descriptor, so the answer is false because of
    // the stride alone: 8 is too small to hold a record.
    EXPECT_FALSE(efi::memory_map_covers({map.data(), static_cast<uint32_t>(map.size()), 8}, 0x40000000, 8));
  }
}

using memory_pages_test = stub_test;

// The limit is max + 1 rounded down to a page, minus 1. 0x20000ffe gives 0x20000fff, down to
// 0x20000000, hence 0x1fffffff; 0x20000fff already ends a page and stays. 0xffffffff must stay
// too, although adding 1 would wrap in 32 bits.
TEST_F(memory_pages_test, LimitIsTheLastByteOfTheHighestWholePage) {
  struct limit_case {
    uint32_t max;
    uint64_t limit;
  };
  const limit_case cases[] = {
      {0x20000000, 0x1fffffff}, {0x20000fff, 0x20000fff}, {0xffffffff, 0xffffffff}, {0x20000ffe, 0x1fffffff}};
  for (const limit_case &c : cases) {
    fw.memory_calls.clear();
    uint32_t address = 0x1234;
    const EFI_STATUS status = efi::claim_pages_below(4097, &address, c.max);
    const auto calls = calls_of(fw, service::AllocatePages);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].allocate_type, AllocateMaxAddress);
    EXPECT_EQ(calls[0].memory_type, EfiLoaderData);
    EXPECT_EQ(calls[0].address, c.limit) << std::hex << c.max;
    EXPECT_EQ(calls[0].count, 2u);
    // Either outcome is accepted, as it depends on whether the arena has room below the limit; the
    // logged request above is checked in both cases.
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(address, calls[0].result);
      EXPECT_LE(address + 2 * 4096ull - 1, c.limit);
      efi::release_page_span(4097, address);
    } else {
      EXPECT_EQ(address, 0x1234u) << "unchanged on failure";
    }
  }
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(memory_pages_test, ClaimFailureLeavesTheAddressAlone) {
  fw.fail(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = 0x1234;
  EXPECT_EQ(efi::claim_pages_below(1, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0x1234u);
}

// Claims three pages and gives them back in two parts: 1 byte counts as one page, and 4097 bytes
// at the next page count as two. A size of 0 makes no FreePages call. The release reports no
// status to the caller, so it is read from the log.
TEST_F(memory_pages_test, ReleaseCoversTheSizeInWholePages) {
  uint32_t address = 0;
  ASSERT_EQ(efi::claim_pages_below(3 * 4096, &address, 0xffffffff), EFI_SUCCESS);
  efi::release_page_span(0, address);
  EXPECT_EQ(fw.calls(service::FreePages), 0u);
  efi::release_page_span(1, address);
  efi::release_page_span(4097, address + 4096);
  const auto frees = calls_of(fw, service::FreePages);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].address, address);
  EXPECT_EQ(frees[0].count, 1u);
  EXPECT_EQ(frees[1].address, address + 4096u);
  EXPECT_EQ(frees[1].count, 2u);
  EXPECT_EQ(frees[1].status, EFI_SUCCESS);
  EXPECT_EQ(fw.leak_report(), "");
}

class memory_first_free_test : public stub_test {
 protected:
  uint64_t base() const { return fw.arena_base(); }
  // The map buffer comes from the pool, so these are the page claims of the search alone.
  std::vector<fake::firmware::memory_call> attempts() const { return calls_of(fw, service::AllocatePages); }
};

TEST_F(memory_first_free_test, TakesTheFirstFitInMapOrder) {
  // Two free stretches of the arena, the higher one listed first.
  const uint64_t low = base() + 0x100000, high = base() + 0x1000000;
  // Both free stretches hold 0x400 pages, more than the 0x100 wanted, so map order and not the
  // lower address decides. The addresses lie in the real arena because the claim has to succeed
  // there.
  fw.set_map_override({descriptor(EfiConventionalMemory, high, 0x400), descriptor(EfiLoaderCode, base(), 0x100),
                       descriptor(EfiConventionalMemory, low, 0x400)},
                      48);
  uint32_t address = 0;
  ASSERT_EQ(efi::claim_first_free_region(0x100000, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, high);
  const auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u) << "the map buffer is freed";
  EXPECT_EQ(live[0].address, high);
  EXPECT_EQ(live[0].size, 0x100000u);
  EXPECT_EQ(live[0].memory_type, EfiLoaderData);
}

TEST_F(memory_first_free_test, FailedClaimMovesOnToTheNextDescriptor) {
  const uint64_t first = base() + 0x1000000, second = base() + 0x100000;
  fw.set_map_override({descriptor(EfiConventionalMemory, first, 0x400), descriptor(EfiConventionalMemory, second, 0x400)},
                      40);
  // Hits the first page claim, not the map read, which uses the pool. The search must treat the
  // refusal as a reason to try the next descriptor rather than as its result.
  fw.fail(service::AllocatePages, 1, EFI_NOT_FOUND);
  uint32_t address = 0;
  // An alignment of 0 is accepted here, and both regions already start on a page.
  ASSERT_EQ(efi::claim_first_free_region(0x2000, 0, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, second);
  ASSERT_EQ(attempts().size(), 2u);
  EXPECT_EQ(attempts()[0].address, first);
}

TEST_F(memory_first_free_test, PlacementArithmetic) {
  // Synthetic maps outside the arena: the fake refuses every claim there,
  // so the attempts show where the search tried, and the answer is
  // EFI_NOT_FOUND.
  struct search_case {
    const char *what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    uint32_t size, align, min;
    std::vector<uint64_t> tried;
  };
  // Type 7 is EfiConventionalMemory. In the first case 0x1000 is aligned up to 0x200000 and the
  // end, 0x210000, lies below the region's end at 0x301000; with 0x200 pages the region ends at
  // 0x201000 and nothing is tried. A min of 0x150800 is itself aligned up, to 0x151000. In the
  // last case the first region crosses 4 GiB, but the claim at 0xfff00000 ends below it and is
  // tried, while the region that starts at 4 GiB is skipped.
  const search_case cases[] = {
      {"aligned up inside the region", {descriptor(7, 0x1000, 0x300)}, 0x10000, 0x200000, 0, {0x200000}},
      {"aligned start no longer fits", {descriptor(7, 0x1000, 0x200)}, 0x10000, 0x200000, 0, {}},
      {"exact fit after alignment", {descriptor(7, 0x1000, 0x210)}, 0x10000, 0x200000, 0, {0x200000}},
      {"only conventional memory", {descriptor(EfiBootServicesData, 0x100000, 0x1000), descriptor(7, 0x2000000, 0x100)},
       0x1000, 0x1000, 0, {0x2000000}},
      {"too few pages", {descriptor(7, 0x100000, 1), descriptor(7, 0x300000, 2)}, 0x1001, 0, 0, {0x300000}},
      {"min raises the start", {descriptor(7, 0x100000, 0x100)}, 0x1000, 0x1000, 0x150800, {0x151000}},
      {"min above every region", {descriptor(7, 0x100000, 0x100)}, 0x1000, 0x1000, 0x300000, {}},
      {"align below a page counts as a page", {descriptor(7, 0x100000, 0x100)}, 1, 16, 0x100001, {0x101000}},
      {"start 0 stays 0", {descriptor(7, 0, 0x10)}, 0x1000, 0x10000, 0, {0}},
      {"nothing that would end above 4 GiB",
       {descriptor(7, 0xfff00000, 0x200), descriptor(7, 0x100000000ull, 0x1000), descriptor(7, 0x8000, 8)},
       0x1000, 0x1000, 0, {0xfff00000, 0x8000}},
  };
  for (const search_case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.memory_calls.clear();
    fw.set_map_override(c.map, 48);
    uint32_t address = 0x5a5a5a5a;
    EXPECT_EQ(efi::claim_first_free_region(c.size, c.align, &address, c.min), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x5a5a5a5au);
    std::vector<uint64_t> tried;
    for (const auto &a : attempts()) {
      EXPECT_EQ(a.allocate_type, AllocateAddress);
      EXPECT_EQ(a.memory_type, EfiLoaderData);
      // The claim is rounded up to whole pages, so 0x1001 bytes ask for 2 and the region of one
      // page is passed over.
      EXPECT_EQ(a.count, (c.size + 0xfffu) >> 12);
      tried.push_back(a.address);
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(fw.leak_report(), "") << "the map buffer is freed";
  }
}

// 0xfffff001 + 0xfff wraps to 0 in 32 bits, which would turn a huge size into no pages. 0x3000 is
// not a power of two, so rounding with a mask would give wrong starts. No pool call shows that the
// arguments are refused before the map is read.
TEST_F(memory_first_free_test, RefusesSizesAndAlignsItCannotRound) {
  uint32_t address = 0;
  EXPECT_EQ(efi::claim_first_free_region(0, 0x1000, &address, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::claim_first_free_region(0xfffff001u, 0x1000, &address, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::claim_first_free_region(0x1000, 0x3000, &address, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
}

TEST_F(memory_first_free_test, MapReadFailureIsPassedBack) {
  fw.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = 0x77;
  EXPECT_EQ(efi::claim_first_free_region(0x1000, 0x1000, &address, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0x77u);
  EXPECT_EQ(fw.leak_report(), "");
}

// Each test starts with an image of 0x2345 patterned bytes in three claimed pages. That claim is
// AllocatePages call 1, which the call counts and injected failures below must allow for.
class memory_move_image_test : public stub_test {
 protected:
  uint32_t image = 0;
  void SetUp() override {
    ASSERT_EQ(efi::claim_pages_below(0x3000, &image, 0xffffffff), EFI_SUCCESS);
    for (uint32_t i = 0; i < 0x2345; ++i) reinterpret_cast<uint8_t *>(uintptr_t{image})[i] = static_cast<uint8_t>(i * 7);
  }
  // Stops at the first wrong byte and prints its index, instead of reporting thousands of
  // mismatches.
  void expect_copy_at(uint32_t address) {
    for (uint32_t i = 0; i < 0x2345; ++i)
      ASSERT_EQ(reinterpret_cast<uint8_t *>(uintptr_t{address})[i], static_cast<uint8_t>(i * 7)) << i;
  }
};

TEST_F(memory_move_image_test, RefusesBadArguments) {
  EXPECT_EQ(efi::move_image_to(nullptr, 1, 1, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::move_image_to(&image, 0, 1, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::move_image_to(&image, 1, 0, 0, 0, 0), EFI_INVALID_PARAMETER);
  // Here the image, 2 bytes, is larger than the 1 byte of room asked for it, so the copy would run
  // past the allocation.
  EXPECT_EQ(efi::move_image_to(&image, 2, 1, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.calls(service::AllocatePages), 1u) << "only the fixture's";
}

TEST_F(memory_move_image_test, PreferredPlaceWhenFree) {
  const uint32_t old = image;
  const auto preferred = static_cast<uint32_t>(fw.arena_base() + 0x200000);
  // The image has 0x2345 bytes but 0x10000 are claimed for it. On success the variable is
  // redirected to the new place while the old pages stay allocated, so two allocations are live at
  // the end.
  ASSERT_EQ(efi::move_image_to(&image, 0x2345, 0x10000, preferred, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(image, preferred);
  expect_copy_at(preferred);
  expect_copy_at(old);  // not freed
  EXPECT_EQ(fw.live_allocations().size(), 2u);
}

TEST_F(memory_move_image_test, FirstFitWhenThePreferredPlaceIsTaken) {
  const uint32_t old = image;
  // Passing the image's own address as the preferred place makes that claim fail, as those pages
  // are in use. The search for a free region then takes over and must keep the alignment of
  // 0x10000.
  ASSERT_EQ(efi::move_image_to(&image, 0x2345, 0x10000, old, 0x10000, 0), EFI_SUCCESS);
  EXPECT_NE(image, old);
  EXPECT_EQ(image % 0x10000, 0u);
  expect_copy_at(image);
}

TEST_F(memory_move_image_test, NoPlaceAtAllIsReported) {
  const uint32_t old = image;
  // Starts at call 2 because the fixture made call 1. The failures have to last beyond the
  // preferred place, or the search that follows would find free memory.
  fw.fail(service::AllocatePages, 2, EFI_NOT_FOUND, 1000);
  EXPECT_EQ(efi::move_image_to(&image, 0x2345, 0x10000, old, 0x1000, 0), EFI_NOT_FOUND);
  // The caller's address still names the old copy, which remains usable after the failure.
  EXPECT_EQ(image, old);
  EXPECT_EQ(fw.plain_output(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
}

}  // namespace

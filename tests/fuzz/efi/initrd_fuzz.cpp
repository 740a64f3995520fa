// libFuzzer target: initrd loading through LoadFile2 answers of every kind,
// and the hard limit of the run order.
//
// Input: 16 control bytes, then the provider's file.
//   0   bit 0 no provider, bit 1 a provider on another vendor GUID
//   1   the probe: 0 answers as a provider must; 1 answers status byte 2
//       with size word 4
//   3   the load: 0 answers as a provider must; 1 success with size word
//       8 after copying; 2 status byte 2 with size word 8; 3 success with
//       0 bytes
//   5   a service fails: 1 LocateDevicePath, 2 HandleProtocol,
//       3 AllocatePages, with EFI_NOT_FOUND (bit 7 clear) or
//       EFI_DEVICE_ERROR
//   12..15  the kernel destination that the hard limit derives from
//
// Oracles beyond the sanitizers:
//   - the hard limit is 512 MiB above the destination taken down to 4 MiB,
//     saturated at 0xffffffff;
//   - a loaded initrd has at least one byte, no more than its pages hold,
//     holds the provider's bytes, and lies in one allocation of the probed
//     size in whole pages, all at or below the hard limit, with that size
//     reported for releasing them;
//   - no provider, or EFI_NOT_FOUND from the lookup or the allocation: success
//     with address and size 0; any other failure leaves the outputs
//     untouched, nothing allocated and nothing printed.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi/initrd.h"
#include "efi/memory.h"
#include "tests/fuzz/efi/fuzz_support.h"
#include "tests/host/fake_firmware/fake_firmware.h"
#include "tests/host/fake_firmware/fake_load_file2.h"

namespace {

using fake::service;

constexpr size_t control_bytes = 16;
constexpr uint32_t untouched = 0xdeadbeef;
constexpr EFI_GUID other_guid =
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x69);
const EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL,
                               EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::control c(data, size, control_bytes);
  if (c.payload_size() > (1u << 20)) return 0;
  fuzz::reset_stub_globals();

  const uint32_t destination = c.word(12);
  const uint32_t limit = efi::initrd_hard_limit(destination);
  const uint64_t expected_limit = (uint64_t{destination} & ~uint64_t{0x3fffff}) + 0x20000000;
  fuzz::require(limit == (expected_limit > 0xffffffffu ? 0xffffffffu : expected_limit),
                "the hard limit saturates instead of wrapping");

  fake::config cfg;
  cfg.arena_pages = 0x1000;  // 16 MiB
  fake::firmware fw(cfg);
  fw.install();
  const std::vector<uint8_t> file(c.payload(), c.payload() + c.payload_size());
  std::optional<fake::load_file2_provider> provider;
  if ((c.byte(0) & 1) == 0)
    provider.emplace(fw, file, (c.byte(0) & 2) ? other_guid : fake::initrd_media_guid);
  const bool on_the_path = provider && (c.byte(0) & 2) == 0;
  if (provider && c.byte(1) % 2 == 1)
    provider->answers[1] = {statuses[c.byte(2) % std::size(statuses)], c.word(4)};
  if (provider) {
    switch (c.byte(3) % 4) {
      case 1: provider->answers[2] = {EFI_SUCCESS, c.word(8), true}; break;
      case 2: provider->answers[2] = {statuses[c.byte(2) % std::size(statuses)], c.word(8)}; break;
      case 3: provider->answers[2] = {EFI_SUCCESS, 0, true}; break;
      default: break;
    }
  }
  const service failing[] = {service::count, service::LocateDevicePath, service::HandleProtocol,
                             service::AllocatePages};
  const service fails = failing[c.byte(5) % 4];
  const EFI_STATUS fault = (c.byte(5) & 0x80) ? EFI_DEVICE_ERROR : EFI_NOT_FOUND;
  if (fails != service::count) fw.fail(fails, fw.calls(fails) + 1, fault);

  uint32_t address = untouched, initrd_size = untouched, allocated = untouched;
  const EFI_STATUS status = efi::load_initrd_from_media_path(fw.loaded_image(), &address, &initrd_size, 0xffffffffu,
                                                              limit, &allocated);
  const auto live = fw.live_allocations();
  const std::string output = fw.plain_output();
  const bool fault_hit = fails != service::count && fw.calls(fails) >= 1;

  if (status == EFI_SUCCESS && address == 0 && initrd_size == 0) {
    fuzz::require(!on_the_path || (fault_hit && fault == EFI_NOT_FOUND), "no initrd only without a provider");
    fuzz::require(live.empty() && output.empty(), "no initrd: nothing allocated, nothing printed");
    fuzz::require(allocated == 0, "no initrd, no pages to release");
    return 0;
  }
  if (status != EFI_SUCCESS) {
    fuzz::require(address == untouched && initrd_size == untouched && allocated == untouched,
                  "a failure leaves the outputs untouched");
    fuzz::require(live.empty(), "a failure leaves nothing allocated", fw.leak_report());
    fuzz::require(output.empty(), "a failure prints nothing", output);
    // Otherwise a failing service's own status: the injected one, or no
    // pages below the limit.
    if (status != EFI_LOAD_ERROR)
      fuzz::require((fault_hit && status == fault) || status == EFI_OUT_OF_RESOURCES,
                    "only a failing service's own status");
    return 0;
  }

  fuzz::require(on_the_path, "an initrd only from the provider on the initrd path");
  fuzz::require(provider->calls.size() == 2, "a probe and a load");
  const uint64_t probed = provider->calls[1].size_in;
  fuzz::require(initrd_size != 0 && initrd_size <= probed, "at least one byte, no more than the pages hold");
  fuzz::require(address % EFI_PAGE_SIZE == 0 && uintptr_t{address} == reinterpret_cast<uintptr_t>(provider->calls[1].buffer),
                "the pages handed to the load");
  fuzz::require(allocated == probed, "the pages are released by the size they were claimed for");
  const uint64_t pages = (probed + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  fuzz::require(uint64_t{address} + pages * EFI_PAGE_SIZE - 1 <= limit, "every page at or below the hard limit");
  fuzz::require(live.size() == 1 && live[0].kind == fake::allocation::pages && live[0].address == address &&
                    live[0].size == pages * EFI_PAGE_SIZE && live[0].memory_type == EfiLoaderData,
                "one allocation of the probed size", fw.leak_report());
  // A provider that reports bytes it did not copy cannot be caught out.
  const size_t delivered = c.byte(3) % 4 == 2 ? 0 : std::min<size_t>(initrd_size, file.size());
  fuzz::require(delivered == 0 ||
                    std::memcmp(reinterpret_cast<const void *>(uintptr_t{address}), file.data(), delivered) == 0,
                "the provider's bytes");
  fuzz::require(output == "EFI stub: Loaded initrd from TOVIR_EFI_INITRD_MEDIA_GUID device path\n", "the loaded line",
                output);
  return 0;
}

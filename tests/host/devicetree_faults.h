// Devicetree blobs with deliberate faults that the header check does not
// see: shared by the host tests and the host tool that makes the boot tests'
// trees (tests/qemu/malform-dtb).
#ifndef TOVIR_TESTS_HOST_DEVICETREE_FAULTS_H
#define TOVIR_TESTS_HOST_DEVICETREE_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The tree BLOB with its memory-reservation map moved behind the strings
// and left without its terminating entry: one entry (4 KiB at 0x48000000),
// then the end of `totalsize`.  The header still passes fdt_check_header;
// the whole tree does not pass fdt_check_full.
inline std::vector<uint8_t> with_unterminated_reservations(std::vector<uint8_t> blob) {
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  blob.resize((blob.size() + 7) & ~size_t{7}, 0);
  const size_t map = blob.size();
  blob.insert(blob.end(), {0, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0});
  put32(4, static_cast<uint32_t>(blob.size()));  // totalsize
  put32(16, static_cast<uint32_t>(map));         // off_mem_rsvmap
  return blob;
}

#endif

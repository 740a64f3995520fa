// malform-dtb: writes a copy of a devicetree blob with one deliberate fault
// that the header check does not see, for the boot tests of the memory-start
// check.
//
//   malform-dtb IN OUT --property-length NODE PROPERTY LENGTH
//       the property's length field says LENGTH (e.g. 0xfffffff4, which
//       steps a walk back onto the property's own tag)
//   malform-dtb IN OUT --shift-struct BYTES
//       BYTES zero bytes before the structure block, its offset and the
//       strings block's moved to match (the blob itself stays aligned)
//   malform-dtb IN OUT --unterminated-reservations
//       the memory-reservation map moved behind the strings without its
//       terminating entry (tests/host/devicetree_faults.h)
//   malform-dtb IN OUT --stretch-strings TOTAL
//       the strings block (the last one) declared to run to TOTAL bytes, the
//       tree's total size with it; the file holds only the bytes in use
//   malform-dtb IN OUT --grow NODE PROPERTY BYTES
//       no fault: a sound tree with PROPERTY of NODE set to BYTES zero bytes,
//       larger than a check may copy (its blocks end at its total size)
#include <libfdt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/host/devicetree_faults.h"

namespace {

int fail(const char *what) {
  std::fprintf(stderr, "malform-dtb: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4)
    return fail("usage: malform-dtb IN OUT --property-length NODE PROPERTY LENGTH | --shift-struct BYTES | "
                "--stretch-strings TOTAL | --unterminated-reservations | --grow NODE PROPERTY BYTES");
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (blob.size() < sizeof(fdt_header) || fdt_check_header(blob.data()) != 0) return fail("not a devicetree");
  blob.resize(fdt_totalsize(blob.data()));

  if (std::strcmp(argv[3], "--property-length") == 0 && argc == 7) {
    const int node = fdt_path_offset(blob.data(), argv[4]);
    if (node < 0) return fail("no such node");
    int length = 0;
    const void *property = fdt_get_property(blob.data(), node, argv[5], &length);
    if (property == nullptr) return fail("no such property");
    // The length is the word after the property's tag.
    const size_t at = static_cast<const char *>(property) - blob.data() + 4;
    const uint32_t value = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0));
    for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<char>(value >> (24 - 8 * i));
  } else if (std::strcmp(argv[3], "--shift-struct") == 0 && argc == 5) {
    const uint32_t shift = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    const uint32_t struct_offset = fdt_off_dt_struct(blob.data());
    if (fdt_off_dt_strings(blob.data()) < struct_offset) return fail("strings block before the structure block");
    blob.insert(blob.begin() + struct_offset, shift, 0);
    fdt_set_off_dt_struct(blob.data(), struct_offset + shift);
    fdt_set_off_dt_strings(blob.data(), fdt_off_dt_strings(blob.data()) + shift);
    fdt_set_totalsize(blob.data(), static_cast<uint32_t>(blob.size()));
  } else if (std::strcmp(argv[3], "--stretch-strings") == 0 && argc == 5) {
    const uint32_t total = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    const uint32_t strings_offset = fdt_off_dt_strings(blob.data());
    if (strings_offset + fdt_size_dt_strings(blob.data()) != blob.size()) return fail("strings block not last");
    if (total < blob.size()) return fail("total below the tree's size");
    fdt_set_size_dt_strings(blob.data(), total - strings_offset);
    fdt_set_totalsize(blob.data(), total);
  } else if (std::strcmp(argv[3], "--unterminated-reservations") == 0 && argc == 4) {
    const std::vector<uint8_t> bytes = with_unterminated_reservations(std::vector<uint8_t>(blob.begin(), blob.end()));
    blob.assign(bytes.begin(), bytes.end());
  } else if (std::strcmp(argv[3], "--grow") == 0 && argc == 7) {
    const int bytes = static_cast<int>(std::strtoul(argv[6], nullptr, 0));
    std::vector<char> grown(blob.size() + bytes + 1024);
    if (fdt_open_into(blob.data(), grown.data(), static_cast<int>(grown.size())) != 0) return fail("cannot open");
    const int node = fdt_path_offset(grown.data(), argv[4]);
    if (node < 0) return fail("no such node");
    void *value = nullptr;
    if (fdt_setprop_placeholder(grown.data(), node, argv[5], bytes, &value) != 0) return fail("cannot grow");
    std::memset(value, 0, static_cast<size_t>(bytes));
    if (fdt_pack(grown.data()) != 0) return fail("cannot pack");
    grown.resize(fdt_totalsize(grown.data()));
    blob.swap(grown);
  } else {
    return fail("unknown fault");
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  return out ? 0 : fail("cannot write");
}

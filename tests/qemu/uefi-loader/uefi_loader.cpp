// A test-only UEFI application that stands where a boot loader or a
// firmware component would, to give the boot image what the firmware under
// QEMU does not offer: an initrd provider on the initrd media device path,
// a TCG2 protocol with a crypto-agile event log and a final-events table,
// and a random-seed table of an earlier loader.  Then it loads boot.img from
// a FAT volume and starts it with load options of its choosing.
//
// Its own load options choose: words before "--" name what it installs
// ("initrd", "tcg2" or one of its malformed logs "tcg2-end-of-ram" and
// "tcg2-bad-spec-id", "seed", "badtree", "tree4", "stretched-tree",
// "stretched-tree4"); everything after "--"
// becomes the boot image's load options.  Example (edk2): -kernel uefi-loader.efi
//   -append "initrd seed -- efi=debug" -drive file=fat:rw:DIR,format=raw
// with DIR/boot.img.  Each step prints one "uefi-loader: " line.
#include <stddef.h>
#include <stdint.h>

#include "efi/uefi.h"

extern "C" EFI_STATUS loader_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The compiler may call these for copies and clears of records.
extern "C" void *memcpy(void *to, const void *from, size_t n) {
  auto *d = static_cast<uint8_t *>(to);
  const auto *s = static_cast<const uint8_t *>(from);
  while (n-- != 0) *d++ = *s++;
  return to;
}
extern "C" void *memset(void *to, int value, size_t n) {
  auto *d = static_cast<uint8_t *>(to);
  while (n-- != 0) *d++ = static_cast<uint8_t>(value);
  return to;
}

namespace {

EFI_SYSTEM_TABLE *st;
EFI_BOOT_SERVICES *bs;

// What the boot image's tests look for.
constexpr uint32_t initrd_bytes = 12345;
constexpr uint32_t earlier_seed_bytes = 16;

// GUIDs, as constants of this file (reached pc-relatively).
constexpr EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
constexpr EFI_GUID device_path_guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
constexpr EFI_GUID final_events_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
constexpr EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID file_info_guid = EFI_FILE_INFO_ID;
constexpr EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID dtb_table_guid = EFI_DTB_TABLE_GUID;
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
constexpr EFI_GUID rng_seed_table_guid =
    EFI_GUID_INIT(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);

// --- Console -----------------------------------------------------------------
void print(const char *text) {
  CHAR16 chunk[64];
  uint32_t n = 0;
  for (; *text != 0; ++text) {
    if (*text == '\n') chunk[n++] = u'\r';
    chunk[n++] = static_cast<CHAR16>(static_cast<uint8_t>(*text));
    if (n >= 60 || text[1] == 0) {
      chunk[n] = 0;
      st->ConOut->OutputString(st->ConOut, chunk);
      n = 0;
    }
  }
}

void print_hex(uint32_t value) {
  char digits[11] = "0x";
  for (int i = 0; i < 8; ++i) {
    const uint32_t nibble = (value >> (28 - 4 * i)) & 0xf;
    digits[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
  }
  digits[10] = 0;
  print(digits);
}

void report(const char *what, EFI_STATUS status) {
  print("uefi-loader: ");
  print(what);
  print(" status=");
  print_hex(status);
  print("\n");
}

void *allocate(EFI_MEMORY_TYPE type, UINTN size) {
  void *p = nullptr;
  return bs->AllocatePool(type, size, &p) == EFI_SUCCESS ? p : nullptr;
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// --- Initrd provider ---------------------------------------------------------
// The vendor media node with the initrd media GUID, and the end node.
struct initrd_device_path {
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};
initrd_device_path initrd_path = {
    {DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_VENDOR_MEDIA, {20, 0}},
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68),
    {DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, {4, 0}},
};
EFI_LOAD_FILE2_PROTOCOL initrd_provider;

uint8_t initrd_byte(uint32_t i) { return static_cast<uint8_t>(i * 7 + 3); }

EFI_STATUS EFIAPI load_initrd(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN boot_policy,
                              UINTN *size, VOID *buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (boot_policy) return EFI_UNSUPPORTED;
  if (buffer == nullptr || *size < initrd_bytes) {
    *size = initrd_bytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < initrd_bytes; ++i) out[i] = initrd_byte(i);
  *size = initrd_bytes;
  return EFI_SUCCESS;
}

EFI_STATUS install_initrd_provider() {
  initrd_provider.LoadFile = load_initrd;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->InstallProtocolInterface(&handle, &device_path_guid, EFI_NATIVE_INTERFACE, &initrd_path);
  if (status == EFI_SUCCESS)
    status = bs->InstallProtocolInterface(&handle, &load_file2_guid, EFI_NATIVE_INTERFACE, &initrd_provider);
  return status;
}

// --- TCG2 --------------------------------------------------------------------
// A crypto-agile log: the "Spec ID Event03" event (SHA-256 only), then two events;
// and a final-events table with one more.
EFI_TCG2_PROTOCOL tcg2;
uint8_t *tcg2_log;
uint32_t tcg2_last_event;

constexpr uint32_t spec_id_size = 32 + 16 + 4 + 4 + 4 + 4 + 1;  // header, signature .. one algorithm, vendor size
constexpr uint32_t event2_size(uint32_t data) { return 12 + 2 + 32 + 4 + data; }

uint32_t write_spec_id(uint8_t *p) {
  memset(p, 0, spec_id_size);
  put32(p + 4, 3);  // EV_NO_ACTION
  put32(p + 28, spec_id_size - 32);
  const char signature[16] = "Spec ID Event03";
  memcpy(p + 32, signature, 16);
  p[53] = 2;                 // spec version major
  p[55] = 1;                 // UINTN size: 32 bits
  put32(p + 56, 1);          // one algorithm
  put16(p + 60, 0x000b);     // SHA-256
  put16(p + 62, 32);
  return spec_id_size;
}

uint32_t write_event2(uint8_t *p, uint32_t pcr, uint32_t type, uint32_t data) {
  put32(p, pcr);
  put32(p + 4, type);
  put32(p + 8, 1);
  put16(p + 12, 0x000b);
  for (uint32_t i = 0; i < 32; ++i) p[14 + i] = static_cast<uint8_t>(pcr + i);
  put32(p + 46, data);
  for (uint32_t i = 0; i < data; ++i) p[50 + i] = static_cast<uint8_t>('a' + i % 26);
  return event2_size(data);
}

EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
                                EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;
  if (location == nullptr || last == nullptr || truncated == nullptr) return EFI_INVALID_PARAMETER;
  *location = reinterpret_cast<uintptr_t>(tcg2_log);
  *last = reinterpret_cast<uintptr_t>(tcg2_log) + tcg2_last_event;
  *truncated = 0;
  return EFI_SUCCESS;
}

// Every other member answers that it is not supported: the firmware's own
// measurement of loaded images asks for the capabilities first and leaves
// a TPM that has none alone.
EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI tcg2_hash_log_extend(EFI_TCG2_PROTOCOL *, UINT64, EFI_PHYSICAL_ADDRESS, UINT64, EFI_TCG2_EVENT *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI tcg2_submit(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_get_banks(EFI_TCG2_PROTOCOL *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_set_banks(EFI_TCG2_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_get_result(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

// Malformed logs, as misbehaving firmware has served them.
enum class tcg2_log_kind {
  well_formed,
  end_of_ram,   // in the highest free page, its last event claiming 0x04000000 bytes of data
  bad_spec_id,  // "Spec ID Event03" with EventSize 0xfffffff0 and 0x3ffffff0 algorithms,
                // the last event's algorithm not among the first of them
};

EFI_STATUS install_tcg2(tcg2_log_kind kind) {
  const uint32_t log_size = spec_id_size + event2_size(10) + event2_size(7);
  if (kind == tcg2_log_kind::end_of_ram) {
    EFI_PHYSICAL_ADDRESS page = 0xffffffffu;
    const EFI_STATUS status = bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &page);
    if (status != EFI_SUCCESS) return status;
    print("uefi-loader: tcg2 log page ");
    print_hex(static_cast<uint32_t>(page));
    print("\n");
    tcg2_log = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(page)) + EFI_PAGE_SIZE - log_size;
  } else {
    tcg2_log = static_cast<uint8_t *>(allocate(EfiBootServicesData, log_size));
  }
  if (tcg2_log == nullptr) return EFI_OUT_OF_RESOURCES;
  uint32_t at = write_spec_id(tcg2_log);
  at += write_event2(tcg2_log + at, 0, 0x80000008, 10);
  tcg2_last_event = at;
  write_event2(tcg2_log + at, 7, 0x800000e0, 7);
  if (kind == tcg2_log_kind::end_of_ram) put32(tcg2_log + at + 46, 0x04000000);
  if (kind == tcg2_log_kind::bad_spec_id) {
    put32(tcg2_log + 28, 0xfffffff0u);
    put32(tcg2_log + 56, 0x3ffffff0u);
    put16(tcg2_log + at + 12, 0x0012);
  }

  auto *final_events = static_cast<uint8_t *>(allocate(EfiBootServicesData, 16 + event2_size(5)));
  if (final_events == nullptr) return EFI_OUT_OF_RESOURCES;
  memset(final_events, 0, 16);
  put32(final_events, 1);      // version
  put32(final_events + 8, 1);  // NumberOfEvents
  write_event2(final_events + 16, 4, 0x80000007, 5);
  EFI_STATUS status = bs->InstallConfigurationTable(&final_events_guid, final_events);
  if (status != EFI_SUCCESS) return status;

  tcg2.GetCapability = tcg2_get_capability;
  tcg2.GetEventLog = get_event_log;
  tcg2.HashLogExtendEvent = tcg2_hash_log_extend;
  tcg2.SubmitCommand = tcg2_submit;
  tcg2.GetActivePcrBanks = tcg2_get_banks;
  tcg2.SetActivePcrBanks = tcg2_set_banks;
  tcg2.GetResultOfSetActivePcrBanks = tcg2_get_result;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &tcg2_guid, EFI_NATIVE_INTERFACE, &tcg2);
}

// --- An earlier loader's seed ------------------------------------------------
EFI_STATUS install_seed() {
  auto *table = static_cast<uint8_t *>(allocate(EfiACPIReclaimMemory, 4 + earlier_seed_bytes));
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;
  put32(table, earlier_seed_bytes);
  for (uint32_t i = 0; i < earlier_seed_bytes; ++i) table[4 + i] = static_cast<uint8_t>(0xa0 + i);
  return bs->InstallConfigurationTable(&rng_seed_table_guid, table);
}

// --- A firmware devicetree that does not hold together --------------------------
// Replaces the firmware's devicetree table by a copy whose memory-reservation
// map is moved behind the strings and left without its terminating entry:
// the header still passes libfdt's header check, the whole tree does not.
uint32_t get_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
bool same_guid(const EFI_GUID &a, const EFI_GUID &b) {
  const auto *x = reinterpret_cast<const uint8_t *>(&a);
  const auto *y = reinterpret_cast<const uint8_t *>(&b);
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The firmware's devicetree configuration table, or NULL.
const uint8_t *firmware_tree() {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (same_guid(st->ConfigurationTable[i].VendorGuid, dtb_table_guid))
      return static_cast<const uint8_t *>(st->ConfigurationTable[i].VendorTable);
  return nullptr;
}

EFI_STATUS install_unterminated_tree() {
  const uint8_t *tree = firmware_tree();
  if (tree == nullptr) return EFI_NOT_FOUND;
  const uint32_t size = get_be32(tree + 4);
  const uint32_t map = (size + 7) & ~7u;
  auto *copy = static_cast<uint8_t *>(allocate(EfiACPIReclaimMemory, map + 16));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  memcpy(copy, tree, size);
  memset(copy + size, 0, map - size);
  const uint8_t entry[16] = {0, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0};  // 4 KiB at 0x48000000
  memcpy(copy + map, entry, sizeof entry);
  put_be32(copy + 4, map + 16);  // totalsize
  put_be32(copy + 16, map);      // off_mem_rsvmap
  return bs->InstallConfigurationTable(&dtb_table_guid, copy);
}

// Replaces the firmware's devicetree table by a copy of the tree at an
// address `past` bytes beyond an 8-byte boundary (4: 4-byte but not 8-byte
// aligned), whose header states `stated` bytes (0: its own size) over
// memory that holds them all, zero behind the tree.
EFI_STATUS install_copied_tree(uint32_t past, uint32_t stated) {
  const uint8_t *tree = firmware_tree();
  if (tree == nullptr) return EFI_NOT_FOUND;
  const uint32_t size = get_be32(tree + 4);
  const uint32_t extent = stated > size ? stated : size;
  auto *block = static_cast<uint8_t *>(allocate(EfiACPIReclaimMemory, extent + 12));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  uint8_t *copy = block + ((8 + past - (reinterpret_cast<uintptr_t>(block) & 7)) & 7);
  memcpy(copy, tree, size);
  memset(copy + size, 0, extent - size);
  if (stated != 0) put_be32(copy + 4, stated);  // totalsize
  return bs->InstallConfigurationTable(&dtb_table_guid, copy);
}

// A header that states more than the boot image's 2 MiB new tree.
constexpr uint32_t stretched_tree_size = 0x200000 + 0x10000;

// --- Loading boot.img ----------------------------------------------------------
// Connects every controller, so that the FAT volume has its file system.
void connect_all() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles) != EFI_SUCCESS) return;
  for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, 1);
  bs->FreePool(handles);
}

// Reads boot.img from the first volume that has it into a pool buffer.
EFI_STATUS read_boot_image(void **buffer, UINTN *size) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &file_system_guid, nullptr, &count, &handles);
  if (status != EFI_SUCCESS) return status;
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count && status != EFI_SUCCESS; ++i) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    if (bs->HandleProtocol(handles[i], &file_system_guid, reinterpret_cast<void **>(&fs)) != EFI_SUCCESS) continue;
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (fs->OpenVolume(fs, &root) != EFI_SUCCESS) continue;
    if (root->Open(root, &file, u"boot.img", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
      alignas(8) uint8_t info_bytes[EFI_FILE_INFO_FIXED_SIZE + 64];
      UINTN info_size = sizeof info_bytes;
      if (file->GetInfo(file, &file_info_guid, &info_size, info_bytes) == EFI_SUCCESS) {
        const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(info_bytes);
        *size = static_cast<UINTN>(info->FileSize);
        *buffer = allocate(EfiLoaderData, *size);
        if (*buffer != nullptr) {
          UINTN read = *size;
          status = file->Read(file, &read, *buffer);
          if (status == EFI_SUCCESS && read != *size) status = EFI_DEVICE_ERROR;
          if (status != EFI_SUCCESS) bs->FreePool(*buffer);
        }
      }
      file->Close(file);
    }
    root->Close(root);
  }
  bs->FreePool(handles);
  return status;
}

bool word_at(const CHAR16 *p, const CHAR16 *end, const char *word) {
  for (; *word != 0; ++word, ++p)
    if (p >= end || *p != static_cast<CHAR16>(*word)) return false;
  return p >= end || *p == u' ';
}

}  // namespace

extern "C" EFI_STATUS loader_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  st = system_table;
  bs = system_table->BootServices;
  print("uefi-loader: start\n");

  EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
  EFI_STATUS status = bs->HandleProtocol(image, &loaded_image_guid, reinterpret_cast<void **>(&self));
  if (status != EFI_SUCCESS) {
    report("loaded image", status);
    return status;
  }

  // Own options: words up to "--", then the boot image's options.
  const auto *options = static_cast<const CHAR16 *>(self->LoadOptions);
  const CHAR16 *end = options + (options != nullptr ? self->LoadOptionsSize / 2 : 0);
  for (const CHAR16 *e = options; e < end; ++e)
    if (*e == 0) end = e;
  const CHAR16 *image_options = end;
  for (const CHAR16 *p = options; p < end;) {
    while (p < end && *p == u' ') ++p;
    if (p >= end) break;
    if (word_at(p, end, "--")) {
      image_options = p + 2 < end ? p + 3 : end;
      break;
    }
    if (word_at(p, end, "initrd")) report("initrd provider", install_initrd_provider());
    else if (word_at(p, end, "tcg2")) report("tcg2 protocol", install_tcg2(tcg2_log_kind::well_formed));
    else if (word_at(p, end, "tcg2-end-of-ram")) report("tcg2 protocol", install_tcg2(tcg2_log_kind::end_of_ram));
    else if (word_at(p, end, "tcg2-bad-spec-id")) report("tcg2 protocol", install_tcg2(tcg2_log_kind::bad_spec_id));
    else if (word_at(p, end, "seed")) report("seed table", install_seed());
    else if (word_at(p, end, "badtree")) report("unterminated tree", install_unterminated_tree());
    else if (word_at(p, end, "tree4")) report("misaligned tree", install_copied_tree(4, 0));
    else if (word_at(p, end, "stretched-tree")) report("stretched tree", install_copied_tree(0, stretched_tree_size));
    else if (word_at(p, end, "stretched-tree4")) report("stretched tree", install_copied_tree(4, stretched_tree_size));
    while (p < end && *p != u' ') ++p;
  }

  connect_all();
  void *file = nullptr;
  UINTN file_size = 0;
  status = read_boot_image(&file, &file_size);
  report("read boot.img", status);
  if (status != EFI_SUCCESS) return status;

  EFI_HANDLE child = nullptr;
  status = bs->LoadImage(0, image, nullptr, file, file_size, &child);
  report("LoadImage", status);
  bs->FreePool(file);
  if (status != EFI_SUCCESS) return status;

  // The boot image's load options: a NUL-terminated copy in pool memory.
  const uint32_t units = static_cast<uint32_t>(end - image_options);
  auto *text = static_cast<CHAR16 *>(allocate(EfiLoaderData, (units + 1) * 2));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  for (uint32_t i = 0; i < units; ++i) text[i] = image_options[i];
  text[units] = 0;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  status = bs->HandleProtocol(child, &loaded_image_guid, reinterpret_cast<void **>(&loaded));
  if (status != EFI_SUCCESS) return status;
  loaded->LoadOptions = text;
  loaded->LoadOptionsSize = (units + 1) * 2;
  // Where the firmware placed the image: a test that watches the image's
  // own code under QEMU finds it from this.
  print("uefi-loader: image base ");
  print_hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(loaded->ImageBase)));
  print("\n");

  print("uefi-loader: StartImage\n");
  status = bs->StartImage(child, nullptr, nullptr);
  report("boot image returned", status);
  return status;
}

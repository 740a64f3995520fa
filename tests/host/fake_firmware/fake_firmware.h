// An in-memory UEFI firmware for host tests of the EFI stub.
//
// It provides a system table with boot and runtime services over an arena
// of "physical" memory that lies below 4 GiB (a fixed low mapping, or
// MAP_32BIT), so that the stub's 32-bit address arithmetic holds on the
// host too.  Everything the stub takes from the firmware lives in the
// arena: the tables themselves, pool and page allocations.  Memory that is
// not allocated is poisoned for AddressSanitizer, so a stub that touches a
// freed buffer, or runs past a pool buffer into the rest of its page, is
// stopped at once.
//
// What it models:
//   - pages and pools with a real memory map: descriptors in address order,
//     a map key that changes on every allocation and free, GetMemoryMap with
//     EFI_BUFFER_TOO_SMALL and a configurable descriptor size;
//   - configuration tables (InstallConfigurationTable adds, replaces,
//     removes);
//   - handles carrying protocols (HandleProtocol, LocateHandle,
//     LocateProtocol, a minimal LocateDevicePath, DisconnectController);
//   - variables with attributes (GetVariable);
//   - a text console recording every OutputString;
//   - key input and timers over simulated time (CreateEvent, SetTimer,
//     WaitForEvent, CloseEvent, Stall, ReadKeyStroke);
//   - ExitBootServices with map-key checking, SetVirtualAddressMap;
//   - any service made to fail with a chosen status on its n-th use;
//   - a report of what is still allocated.
//
// One firmware exists at a time; its services find it through a global.
#ifndef TOVIR_TESTS_FAKE_FIRMWARE_H
#define TOVIR_TESTS_FAKE_FIRMWARE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "efi/uefi.h"

namespace fake {

// Services that count their calls and can be made to fail.
enum class service {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  Stall,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  LocateProtocol,
  InstallConfigurationTable,
  DisconnectController,
  ExitBootServices,
  GetVariable,
  SetVirtualAddressMap,
  OutputString,
  ReadKeyStroke,
  count
};
const char *service_name(service s);

// A stretch of the arena with a fixed type, laid out from the arena's start.
struct region {
  EFI_MEMORY_TYPE type;
  uint64_t pages;
  uint64_t attribute = EFI_MEMORY_WB;
};

struct config {
  // The arena's preferred address; when it cannot be mapped there, any
  // address below 2 GiB is taken.
  uint64_t arena_base = 0x40000000;
  uint64_t arena_pages = 0x4000;  // 64 MiB
  uint32_t descriptor_size = 48;  // as edk2 reports; at least 40
  // Regions from the arena's start; the rest of the arena is conventional
  // memory, except the firmware's own tables at its very end.
  std::vector<region> layout;
  bool console_input = true;  // false: ConIn is NULL
};

struct allocation {
  enum kind_t { pool, pages } kind;
  uint64_t address;
  uint64_t size;  // bytes
  uint32_t memory_type;
};

class firmware {
 public:
  explicit firmware(const config &cfg = config());
  ~firmware();
  firmware(const firmware &) = delete;
  firmware &operator=(const firmware &) = delete;

  EFI_SYSTEM_TABLE *system_table();
  EFI_HANDLE image_handle();
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
  // Points the stub's `system_table` at this firmware (the PE entry's first
  // act); undone by the destructor.
  void install();

  // Load options of the image, stored in a buffer of exactly their size.
  void set_load_options(std::u16string_view text, bool terminate = true);
  void set_load_options_bytes(const std::vector<uint8_t> &bytes);

  // --- Memory ---------------------------------------------------------------
  uint64_t arena_base() const;
  uint64_t arena_size() const;
  // A descriptor outside the arena (MMIO, firmware runtime regions, ...):
  // reported in the map, never allocatable.
  void add_descriptor(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages, uint64_t attribute);
  // The map that GetMemoryMap reports now.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
  UINTN map_key() const;
  // Changes the map key as an allocation by someone else would.
  void touch_map();
  // From now on GetMemoryMap reports these descriptors instead of the real
  // map (allocation still works on the real one).
  void set_map_override(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint32_t descriptor_size);
  // Every call of AllocatePages, FreePages, AllocatePool and FreePool, with
  // its arguments and answer (refused calls included).
  struct memory_call {
    service which;
    uint32_t allocate_type;  // AllocatePages: EFI_ALLOCATE_TYPE
    uint32_t memory_type;    // AllocatePages, AllocatePool
    uint64_t address;        // AllocatePages: *Memory on entry; FreePages: Memory; FreePool: Buffer
    uint64_t count;          // AllocatePages, FreePages: pages; AllocatePool: bytes
    EFI_STATUS status;
    uint64_t result;         // AllocatePages, AllocatePool on success: the address given
  };
  std::vector<memory_call> memory_calls;
  // Pools and page ranges allocated through the services and not freed.
  std::vector<allocation> live_allocations() const;
  // One line per live allocation and per open event; empty when none.
  std::string leak_report() const;

  // --- Configuration tables -------------------------------------------------
  std::vector<EFI_CONFIGURATION_TABLE> config_tables() const;
  void *config_table(const EFI_GUID &guid) const;
  // Installs without counting a service call (firmware-provided tables).
  void install_table(const EFI_GUID &guid, void *table);

  // --- Handles --------------------------------------------------------------
  EFI_HANDLE create_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
  // Handles passed to DisconnectController, in call order.
  std::vector<EFI_HANDLE> disconnected;
  EFI_STATUS disconnect_status = EFI_SUCCESS;

  // --- Variables ------------------------------------------------------------
  void set_variable(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes,
                    const std::vector<uint8_t> &data);
  void clear_variables();

  // --- Console --------------------------------------------------------------
  // Each OutputString call's text.
  const std::vector<std::u16string> &output_calls() const;
  // Everything written, as UTF-8 (CR kept).
  std::string output() const;
  // The same with every CR LF turned into LF.
  std::string plain_output() const;
  void clear_output();

  // --- Keys and time ----------------------------------------------------------
  // A key that arrives at the given simulated time.
  void push_key(EFI_INPUT_KEY key, uint64_t at_microseconds);
  uint64_t now_microseconds() const;
  uint64_t stalled_microseconds() const;
  // True once a WaitForEvent was made on events that can never be signalled
  // (a real firmware would hang there); that call returned EFI_UNSUPPORTED.
  bool wait_would_hang() const;

  // --- Faults and counts ------------------------------------------------------
  // The nth call (counted from 1 since construction) of s, and the
  // `times - 1` calls after it, return status and do nothing else.
  void fail(service s, uint32_t nth, EFI_STATUS status, uint32_t times = 1);
  uint32_t calls(service s) const;
  const std::vector<service> &call_log() const;

  // --- Leaving boot services ---------------------------------------------------
  bool boot_services_exited() const;
  // Services other than GetMemoryMap and ExitBootServices (console output
  // included) called after ExitBootServices succeeded; each was refused
  // with EFI_UNSUPPORTED.
  std::vector<service> calls_after_exit;
  // The same after the first ExitBootServices call, whatever it answered;
  // these calls were carried out.
  std::vector<service> calls_after_exit_attempt;

  struct virtual_map_call {
    UINTN map_size;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    std::vector<uint8_t> map;
  };
  std::vector<virtual_map_call> virtual_map_calls;
  EFI_STATUS virtual_map_status = EFI_SUCCESS;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// Pages of the firmware's own tables at the very end of the arena: a layout
// whose regions fill the arena minus these pages leaves no conventional
// memory behind its last region.
uint64_t firmware_table_pages();

// Helpers for tests.
void append_utf8(std::string &out, uint32_t code_point);
std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace fake

#endif

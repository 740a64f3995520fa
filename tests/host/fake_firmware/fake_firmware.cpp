/*
 * Runs a UEFI firmware inside the test process: a mapped arena stands for physical memory, and
 * plain functions behind the boot, runtime and console tables act on it. The constructor maps the
 * arena, describes it as blocks, puts the tables in its last pages and sets `state`, through which
 * the table functions find the live instance. Each service first goes through impl::enter, which
 * counts and logs the call and can refuse it. Allocating and freeing edit the block list and raise
 * the map key, which ExitBootServices compares, while timers, key presses and Stall share a
 * simulated clock.
 */
#include "tests/host/fake_firmware/fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>

#include "efi/firmware.h"

// GCC says so with __SANITIZE_ADDRESS__, clang (the fuzz targets) with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define FAKE_FIRMWARE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test has an #if of its own because a preprocessor without __has_feature could not parse it
// inside the #elif.
#define FAKE_FIRMWARE_ASAN 1
#endif
#endif

#if defined(FAKE_FIRMWARE_ASAN)
#include <sanitizer/asan_interface.h>
// Arena memory that nobody has allocated is kept poisoned, so a stray access stops the test in an
// ASan build.
#define POISON(address, size) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(address), size)
#define UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(address), size)
#else
// Without ASan both arguments are still evaluated and discarded, which keeps variables used only
// here from causing warnings.
#define POISON(address, size) ((void)(address), (void)(size))
#define UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace fake {

namespace {

constexpr uint64_t page_size = EFI_PAGE_SIZE;
// Serves both as the deadline of an event that will not fire and as "no address limit" in
// find_top_down.
constexpr uint64_t never = std::numeric_limits<uint64_t>::max();
constexpr uint8_t fill_byte = 0xa5;  // fresh allocations are not zero

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The firmware's own tables, placed in runtime-services data at the end of
// the arena like a real firmware's.
struct firmware_tables {
  EFI_SYSTEM_TABLE system;
  EFI_BOOT_SERVICES boot;
  EFI_RUNTIME_SERVICES runtime;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image;
  // Fixed room, since the array lives inside the arena; install_table_entry refuses a new entry
  // once it is full.
  EFI_CONFIGURATION_TABLE config[64];
  CHAR16 vendor[16];
};
// Rounded up, so the tables always get whole pages of their own.
constexpr uint64_t table_pages = (sizeof(firmware_tables) + page_size - 1) / page_size;

// Who may release a block: FreePages accepts `pages` blocks alone, FreePool goes by the `pools`
// map, and `firmware` blocks are never given back. The memory map shown to callers does not
// contain this distinction.
enum class origin { free_memory, firmware, pages, pool };

struct block {
  uint64_t start;
  uint64_t pages;
  uint32_t type;
  // Belongs to the memory and not to the allocation: take and give_back leave it as it is.
  uint64_t attribute;
  origin owner;
  uint64_t end() const { return start + pages * page_size; }
};

struct event_record {
  uint32_t type;
  bool key = false;  // ConIn's WaitForKey
  uint64_t deadline = never;
  // 0 for a one-shot timer, which goes back to `never` once a wait has reported it.
  uint64_t period = 0;
};

struct handle_record {
  std::vector<std::pair<EFI_GUID, void *>> protocols;
};

struct variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct key_arrival {
  EFI_INPUT_KEY key;
  uint64_t at;  // 100 ns units
};

// Makes calls number `first` to `last` of one service, counted from 1 and both included, return
// `status` without running.
struct fault {
  uint32_t first;
  uint32_t last;
  EFI_STATUS status;
};


}  // namespace


// UEFI services get no context argument, so the table functions reach their instance through this
// pointer. It is the reason why one firmware can live at a time.
static firmware::impl *state = nullptr;

struct firmware::impl {
  firmware *owner;
  config cfg;
  uint64_t base = 0;
  uint64_t size = 0;
  firmware_tables *tables = nullptr;

  std::vector<block> blocks;  // address order, covering the arena
  // Regions outside the arena. They appear in the memory map only; no memory stands behind them
  // and nothing is allocated from them.
  std::vector<EFI_MEMORY_DESCRIPTOR> extra;
  bool has_override = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> override_map;
  uint32_t override_descriptor_size = 0;
  // Keeps the byte size that was asked for, which the block list, counting whole pages, cannot
  // tell.
  std::map<uint64_t, allocation> pools;  // by address
  // Raised by take, give_back, add_descriptor and touch_map. A key obtained before any of these is
  // stale for ExitBootServices. Setting a map override does not change it.
  UINTN key = 1;

  // Held by pointer because the address of a record is its EFI_HANDLE and must not move when the
  // vector grows.
  std::vector<std::unique_ptr<handle_record>> handles;
  handle_record *image = nullptr;
  std::unique_ptr<uint8_t[]> load_options;

  std::vector<variable> variables;

  std::vector<std::u16string> output;

  // The address of a record is the EFI_EVENT the caller holds, hence the pointers here too.
  std::vector<std::unique_ptr<event_record>> events;
  event_record *key_event = nullptr;
  // Sorted by arrival time, so looking at the front is enough to know when the next key comes.
  std::deque<key_arrival> keys;
  uint64_t now = 0;  // 100 ns units
  uint64_t stalled = 0;
  // Set when WaitForEvent was asked to wait for events that can never fire.
  bool hang = false;

  uint32_t counts[static_cast<int>(service::count)] = {};
  std::vector<fault> faults[static_cast<int>(service::count)];
  std::vector<service> log;
  bool exited = false;
  // Set by the first ExitBootServices call even if it fails, whereas `exited` needs a successful
  // one.
  bool exit_attempted = false;
  bool virtual_mapped = false;

  // --- Call accounting ------------------------------------------------------
  // Counts the call and decides whether it runs: false with *status set when
  // a fault hits or boot services are gone.
  bool enter(service s, EFI_STATUS *status) {
    const int i = static_cast<int>(s);
    // The number of this call, from 1. Refused calls are counted and logged as well, so a fault on
    // call 2 leaves call 3 to run normally.
    const uint32_t n = ++counts[i];
    log.push_back(s);
    // A loader whose ExitBootServices failed has to fetch the map again and retry, so those two
    // calls are no misuse; the other two are runtime services.
    const bool boot_time_only = s != service::GetMemoryMap && s != service::ExitBootServices &&
                                s != service::GetVariable && s != service::SetVirtualAddressMap;
    // Only a record: between a failed attempt and a successful exit the call still runs.
    if (exit_attempted && boot_time_only) owner->calls_after_exit_attempt.push_back(s);
    if (exited && boot_time_only) {
      owner->calls_after_exit.push_back(s);
      *status = EFI_UNSUPPORTED;
      return false;
    }
    // Ranges may overlap; the one added first decides the status.
    for (const fault &f : faults[i]) {
      if (n >= f.first && n <= f.last) {
        *status = f.status;
        return false;
      }
    }
    return true;
  }

  // --- Memory ---------------------------------------------------------------
  bool in_arena(uint64_t start, uint64_t bytes) const {
    // Written with subtractions because start + bytes could wrap around for huge arguments and
    // then seem to fit.
    return start >= base && bytes <= size && start - base <= size - bytes;
  }

  // Makes a block boundary at address (inside the arena).
  void split_at(uint64_t address) {
    // An address that is already a boundary, or the very end of the arena, lies strictly inside no
    // block, so nothing changes.
    for (size_t i = 0; i < blocks.size(); ++i) {
      block &b = blocks[i];
      if (address > b.start && address < b.end()) {
        block upper = b;
        upper.start = address;
        // Computed before b shrinks, because b.end() depends on b.pages. A block of 8 pages at
        // 0x10000 split at 0x13000 gives 3 pages below and 5 above.
        upper.pages = (b.end() - address) / page_size;
        b.pages = (address - b.start) / page_size;
        blocks.insert(blocks.begin() + static_cast<long>(i) + 1, upper);
        // The insert may have moved the blocks, so `b` must not be used any more.
        return;
      }
    }
  }

  void merge() {
    // After a merge `i` stays put, since the grown block may also join the one that follows.
    for (size_t i = 1; i < blocks.size();) {
      block &a = blocks[i - 1];
      const block &b = blocks[i];
      // Pool blocks stay separate even when all else matches, so that each keeps the start address
      // by which free_pool_call finds it. Neighbouring page allocations of one type do melt
      // together; FreePages splits them again as needed.
      if (a.owner == b.owner && a.type == b.type && a.attribute == b.attribute && a.end() == b.start &&
          a.owner != origin::pool) {
        a.pages += b.pages;
        blocks.erase(blocks.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

  // True when [start, start + pages) is wholly free arena memory.
  bool is_free(uint64_t start, uint64_t pages) const {
    // The page count is bounded first, so that the multiplication by page_size cannot overflow.
    if (pages == 0 || pages > size / page_size || !in_arena(start, pages * page_size)) return false;
    const uint64_t end = start + pages * page_size;
    for (const block &b : blocks) {
      // Blocks that merely touch the range do not overlap it, as both ends are exclusive.
      if (b.end() <= start || b.start >= end) continue;
      if (b.owner != origin::free_memory) return false;
    }
    return true;
  }

  // The caller must have made sure that the range is free and inside the arena; nothing is checked
  // here. After the two splits each block lies wholly inside or wholly outside the range, so the
  // loop never changes part of a block.
  void take(uint64_t start, uint64_t pages, uint32_t type, origin owner_kind) {
    const uint64_t end = start + pages * page_size;
    split_at(start);
    split_at(end);
    for (block &b : blocks) {
      if (b.start >= start && b.end() <= end) {
        b.type = type;
        b.owner = owner_kind;
      }
    }
    merge();
    ++key;
  }

  // The reverse of take, under the same conditions: the caller has checked who owns the range.
  // Poisoning it again makes a later use of the freed memory show up under ASan.
  void give_back(uint64_t start, uint64_t pages) {
    const uint64_t end = start + pages * page_size;
    split_at(start);
    split_at(end);
    for (block &b : blocks) {
      if (b.start >= start && b.end() <= end) {
        b.type = EfiConventionalMemory;
        b.owner = origin::free_memory;
      }
    }
    merge();
    POISON(start, pages * page_size);
    ++key;
  }

  // Highest free place of `pages` pages whose last byte is at most `limit`.
  bool find_top_down(uint64_t pages, uint64_t limit, uint64_t *found) const {
    // From the last block down, so allocations without a fixed address come from the highest place
    // that fits.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      const block &b = *it;
      if (b.owner != origin::free_memory) continue;
      uint64_t top = b.end();
      if (limit != never) {
        if (limit < b.start) continue;
        // A limit of 0x12fff allows a top of 0x13000, while 0x12345 cuts into a page and gives
        // 0x12000. Adding 1 to the limit cannot wrap, as `never` was excluded above.
        const uint64_t limit_top = (limit - (limit + 1) % page_size) + 1;  // page boundary at or below limit + 1
        top = std::min(top, limit_top);
      }
      if (top < b.start || (top - b.start) / page_size < pages) continue;
      *found = top - pages * page_size;
      return true;
    }
    return false;
  }

  // The map as the firmware would report it. Neighbouring blocks of equal type and attribute
  // become one descriptor even if their owners differ, so a pool buffer next to pages of the same
  // type cannot be told apart, and an allocation need not change the number of descriptors.
  std::vector<EFI_MEMORY_DESCRIPTOR> real_map() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    for (const block &b : blocks) {
      if (!map.empty()) {
        EFI_MEMORY_DESCRIPTOR &last = map.back();
        if (last.Type == b.type && last.Attribute == b.attribute &&
            last.PhysicalStart + last.NumberOfPages * page_size == b.start) {
          last.NumberOfPages += b.pages;
          continue;
        }
      }
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = b.type;
      d.PhysicalStart = b.start;
      d.VirtualStart = 0;
      d.NumberOfPages = b.pages;
      d.Attribute = b.attribute;
      map.push_back(d);
    }
    // The extra regions may lie on either side of the arena, so the whole map is sorted
    // afterwards.
    map.insert(map.end(), extra.begin(), extra.end());
    std::sort(map.begin(), map.end(), [](const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b) {
      return a.PhysicalStart < b.PhysicalStart;
    });
    return map;
  }

  // Compares addresses and never follows the handle, so a made-up or stale value yields null
  // instead of a bad read.
  handle_record *find_handle(EFI_HANDLE h) const {
    for (const auto &r : handles)
      if (r.get() == h) return r.get();
    return nullptr;
  }

  // Like find_handle, this only compares, so an event that was closed is simply not found.
  event_record *find_event(EFI_EVENT e) const {
    for (const auto &r : events)
      if (r.get() == e) return r.get();
    return nullptr;
  }

  static void *protocol_of(const handle_record *h, const EFI_GUID &guid) {
    for (const auto &p : h->protocols)
      if (same_guid(p.first, guid)) return p.second;
    return nullptr;
  }

  // When the event is signalled, in 100 ns units (never: not at all).
  uint64_t signal_time(const event_record *e) const {
    // A waiting key keeps the event signalled until ReadKeyStroke removes it. A key that arrived
    // earlier counts as signalled now, not in the past.
    if (e->key) return keys.empty() ? never : std::max(now, keys.front().at);
    return e->deadline;
  }
};

// ============================================================================
// The services, plain functions reached through the tables.
namespace {

firmware::impl &fw() {
  assert(state != nullptr && "no fake firmware");
  return *state;
}

// Conventional memory means free memory and cannot be asked for. Of the rest, the types below
// EfiMaxMemoryType and those from 0x70000000 up are accepted.
bool valid_memory_type(uint32_t type) {
  return type != EfiConventionalMemory && (type < EfiMaxMemoryType || type >= 0x70000000u);
}

// Does the work for allocate_pages, which logs the outcome; its early returns therefore need no
// logging of their own.
EFI_STATUS allocate_pages_call(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::AllocatePages, &status)) return status;
  if (memory == nullptr || !valid_memory_type(memory_type) || type > AllocateAddress || pages == 0)
    return EFI_INVALID_PARAMETER;
  uint64_t start;
  if (type == AllocateAddress) {
    start = *memory;
    // A fixed address must be page aligned, and the whole range must be free; the request is not
    // moved elsewhere.
    if (start % page_size != 0 || !f.is_free(start, pages)) return EFI_NOT_FOUND;
  } else if (!f.find_top_down(pages, type == AllocateMaxAddress ? *memory : never, &start)) {
    // For AllocateMaxAddress, *memory is the highest address the last byte may have.
    // AllocateAnyPages does not read *memory at all.
    return EFI_OUT_OF_RESOURCES;
  }
  f.take(start, pages, memory_type, origin::pages);
  // Has to come before the memset, which would otherwise write to poisoned memory.
  UNPOISON(start, pages * page_size);
  std::memset(reinterpret_cast<void *>(start), fill_byte, pages * page_size);
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  // *memory is both input and output, so the requested address is saved before the call overwrites
  // it.
  const uint64_t given = memory != nullptr ? *memory : 0;
  const EFI_STATUS status = allocate_pages_call(type, memory_type, pages, memory);
  // Calls that fail are recorded too, with 0 as the resulting address.
  fw().owner->memory_calls.push_back(firmware::memory_call{service::AllocatePages, type, memory_type, given, pages,
                                                           status, status == EFI_SUCCESS ? *memory : 0});
  return status;
}

EFI_STATUS free_pages_call(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::FreePages, &status)) return status;
  if (memory % page_size != 0 || pages == 0) return EFI_INVALID_PARAMETER;
  // The page count is checked before the multiplication, which could otherwise wrap to a small
  // size that fits.
  if (pages > f.size / page_size || !f.in_arena(memory, pages * page_size)) return EFI_NOT_FOUND;
  const uint64_t end = memory + pages * page_size;
  // Every block the range touches must come from AllocatePages. Freeing part of an allocation, or
  // several adjacent ones at once, is accepted; touching free, pool or firmware memory is not.
  for (const block &b : f.blocks) {
    if (b.end() <= memory || b.start >= end) continue;
    if (b.owner != origin::pages) return EFI_NOT_FOUND;
  }
  f.give_back(memory, pages);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  const EFI_STATUS status = free_pages_call(memory, pages);
  // Written after the call, so refused and failed frees appear with their status.
  fw().owner->memory_calls.push_back(firmware::memory_call{service::FreePages, 0, 0, memory, pages, status, 0});
  return status;
}

EFI_STATUS EFIAPI get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                 UINTN *descriptor_size, UINT32 *descriptor_version) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::GetMemoryMap, &status)) return status;
  if (map_size == nullptr) return EFI_INVALID_PARAMETER;
  // An override replaces only what is reported; allocations go on using the real blocks.
  const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = f.has_override ? f.override_map : f.real_map();
  const uint32_t stride = f.has_override ? f.override_descriptor_size : f.cfg.descriptor_size;
  const UINTN needed = descriptors.size() * stride;
  // Stride and version are filled in even if the buffer turns out too small, so the caller can
  // work out how much spare room to add.
  if (descriptor_size != nullptr) *descriptor_size = stride;
  if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Tested before the null check on `map`, so the customary first call with size 0 and no buffer
  // learns the size it needs.
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(map);
  for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
    // The stride may be larger than the struct; the extra bytes are zero. With 40-byte descriptors
    // and a stride of 48, each entry ends in 8 zero bytes, and a caller that steps by sizeof reads
    // garbage.
    std::memset(out, 0, stride);
    std::memcpy(out, &d, std::min<size_t>(sizeof d, stride));
    out += stride;
  }
  *map_size = needed;
  // The key is given only along with a complete map, not with a too small buffer.
  if (map_key != nullptr) *map_key = f.key;
  return EFI_SUCCESS;
}

EFI_STATUS allocate_pool_call(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::AllocatePool, &status)) return status;
  if (buffer == nullptr || !valid_memory_type(type)) return EFI_INVALID_PARAMETER;
  // Rounds up, with one page at least: 0 and 1 byte take one page, 4097 bytes take two. A size so
  // large that the sum wraps is refused by the comparison with the arena size below.
  const uint64_t pages = std::max<uint64_t>(1, (static_cast<uint64_t>(size) + page_size - 1) / page_size);
  uint64_t start;
  if (size > f.size || !f.find_top_down(pages, never, &start)) return EFI_OUT_OF_RESOURCES;
  f.take(start, pages, type, origin::pool);
  // Only the bytes asked for are accessible: the rest of the page stays
  // poisoned, so running past a pool buffer is caught.
  UNPOISON(start, size);
  std::memset(reinterpret_cast<void *>(start), fill_byte, size);
  // free_pool_call needs the exact start and size from here to release the same pages.
  f.pools[start] = allocation{allocation::pool, start, size, type};
  *buffer = reinterpret_cast<void *>(start);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  // Logging reads *buffer only on success, when the call has already found `buffer` to be
  // non-null.
  const EFI_STATUS status = allocate_pool_call(type, size, buffer);
  fw().owner->memory_calls.push_back(firmware::memory_call{
      service::AllocatePool, 0, type, 0, size, status, status == EFI_SUCCESS ? reinterpret_cast<uint64_t>(*buffer) : 0});
  return status;
}

EFI_STATUS free_pool_call(VOID *buffer) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::FreePool, &status)) return status;
  // Only an address that AllocatePool returned and that is still live is found. A pointer into the
  // middle of a buffer or a second free gives EFI_INVALID_PARAMETER.
  const auto it = f.pools.find(reinterpret_cast<uint64_t>(buffer));
  if (buffer == nullptr || it == f.pools.end()) return EFI_INVALID_PARAMETER;
  // Must round exactly as allocate_pool_call does, or too few or too many pages would be released.
  const uint64_t pages = std::max<uint64_t>(1, (it->second.size + page_size - 1) / page_size);
  // Copied out, since the erase below destroys the entry `it` refers to.
  const uint64_t start = it->first;
  f.pools.erase(it);
  for (block &b : f.blocks)
    if (b.start == start) b.owner = origin::pages;  // so that give_back may merge it
  f.give_back(start, pages);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID *buffer) {
  const EFI_STATUS status = free_pool_call(buffer);
  fw().owner->memory_calls.push_back(
      firmware::memory_call{service::FreePool, 0, 0, reinterpret_cast<uint64_t>(buffer), 0, status, 0});
  return status;
}

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, VOID *, EFI_EVENT *event) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::CreateEvent, &status)) return status;
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing here ever calls a notify function, so events that want one are refused instead of
  // staying silent.
  if (notify != nullptr || (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0) return EFI_UNSUPPORTED;
  f.events.push_back(std::make_unique<event_record>());
  f.events.back()->type = type;
  *event = f.events.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::SetTimer, &status)) return status;
  event_record *e = f.find_event(event);
  // The ConIn key event has type 0, without EVT_TIMER, so no timer can be set on it.
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) return EFI_INVALID_PARAMETER;
  if (type == TimerCancel) {
    e->deadline = never;
  } else {
    // The trigger is relative to the simulated clock, in 100 ns units. A trigger of 0 is due at
    // once.
    e->deadline = f.now + trigger;
    e->period = type == TimerPeriodic ? trigger : 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::WaitForEvent, &status)) return status;
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  // Works in two passes: the first validates the events and finds the earliest signal time, the
  // second reports an event that is due after the clock has been moved there. No real waiting
  // takes place.
  uint64_t earliest = never;
  for (UINTN i = 0; i < count; ++i) {
    const event_record *e = f.find_event(events[i]);
    if (e == nullptr) return EFI_INVALID_PARAMETER;
    earliest = std::min(earliest, f.signal_time(e));
  }
  // Real firmware would block forever here. The fake notes it for wait_would_hang and returns, so
  // the test can finish and fail properly.
  if (earliest == never) {
    f.hang = true;
    return EFI_UNSUPPORTED;
  }
  // A deadline may already lie in the past because Stall went beyond it; the clock must not run
  // backwards.
  f.now = std::max(f.now, earliest);
  for (UINTN i = 0; i < count; ++i) {
    event_record *e = f.find_event(events[i]);
    // If several events are due, the one with the lowest index is reported and the others stay
    // signalled for the next wait.
    if (f.signal_time(e) <= f.now) {
      // A periodic timer moves on from its old deadline, not from now, so missed ticks arrive one
      // per wait. With period 100, deadline 100 and the clock at 350, three waits return at once
      // and the fourth moves the clock to 400.
      if (!e->key) e->deadline = e->period != 0 ? e->deadline + e->period : never;
      *index = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;  // not reached
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::CloseEvent, &status)) return status;
  for (auto it = f.events.begin(); it != f.events.end(); ++it) {
    // The key event belongs to ConIn and not to the caller, so closing it is refused.
    if (it->get() == event && !(*it)->key) {
      f.events.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI stall(UINTN microseconds) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::Stall, &status)) return status;
  // Microseconds to 100 ns units. The clock moves without any delay, and timers and keys that fall
  // due are noticed at the next wait or read.
  f.now += static_cast<uint64_t>(microseconds) * 10;
  f.stalled += microseconds;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::HandleProtocol, &status)) return status;
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  // An unknown handle gives EFI_INVALID_PARAMETER, a known one without the protocol
  // EFI_UNSUPPORTED.
  const handle_record *h = f.find_handle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &p : h->protocols) {
    if (same_guid(p.first, *protocol)) {
      *interface = p.second;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *, UINTN *size,
                                EFI_HANDLE *buffer) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::LocateHandle, &status)) return status;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (type == ByRegisterNotify) return EFI_UNSUPPORTED;
  if (type != AllHandles && (type != ByProtocol || protocol == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  for (const auto &h : f.handles)
    if (type == AllHandles || firmware::impl::protocol_of(h.get(), *protocol) != nullptr) found.push_back(h.get());
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Comes before the null check, so a caller may ask for the size with size 0 and no buffer.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// Bytes of a device path before its end node; 0 for a malformed one.
size_t device_path_length(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t length = 0;
  for (;;) {
    // The node length is stored low byte first, after the type and subtype bytes, and includes
    // this 4-byte header.
    const uint16_t node = static_cast<uint16_t>(p[length + 2] | p[length + 3] << 8);
    if (p[length] == DEVICE_PATH_TYPE_END) return length;
    // A length below the header size could not lead to the next node, and 0 would loop forever.
    if (node < 4) return 0;
    length += node;
  }
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::LocateDevicePath, &status)) return status;
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  const auto *wanted = reinterpret_cast<const uint8_t *>(*path);
  const size_t wanted_length = device_path_length(*path);
  handle_record *best = nullptr;
  size_t best_length = 0;
  for (const auto &h : f.handles) {
    if (firmware::impl::protocol_of(h.get(), *protocol) == nullptr) continue;
    const auto *own =
        static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(firmware::impl::protocol_of(h.get(), EFI_DEVICE_PATH_PROTOCOL_GUID));
    // Only handles that carry both the protocol and a device path are candidates.
    if (own == nullptr) continue;
    const size_t length = device_path_length(own);
    // The handle's nodes, without its end node, must be a prefix of the wanted path. A path of
    // only an end node has length 0 and matches anything, as the weakest candidate.
    if (length > wanted_length || std::memcmp(own, wanted, length) != 0) continue;
    // The match must end on a node boundary of the wanted path.
    size_t boundary = 0;
    while (boundary < length) boundary += static_cast<uint16_t>(wanted[boundary + 2] | wanted[boundary + 3] << 8);
    if (boundary != length) continue;
    // The longest prefix wins, so the closest parent device is chosen; among equals the handle
    // created first stays.
    if (best == nullptr || length > best_length) {
      best = h.get();
      best_length = length;
    }
  }
  // On success *path is moved past the matched nodes, to the remaining ones or to the end node for
  // an exact match. On failure it is left unchanged.
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(wanted + best_length));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *protocol, VOID *, VOID **interface) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::LocateProtocol, &status)) return status;
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  // Handles are searched in the order of their creation, so the oldest one with the protocol wins.
  for (const auto &h : f.handles) {
    if (void *p = firmware::impl::protocol_of(h.get(), *protocol)) {
      *interface = p;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

// Adds, replaces or, with a null table, removes the entry for a GUID. It takes the state as an
// argument and skips impl::enter, so that firmware::install_table can use it without counting as a
// service call.
EFI_STATUS install_table_entry(firmware::impl &f, const EFI_GUID &guid, void *table) {
  EFI_SYSTEM_TABLE &st = f.tables->system;
  EFI_CONFIGURATION_TABLE *entries = f.tables->config;
  for (UINTN i = 0; i < st.NumberOfTableEntries; ++i) {
    if (!same_guid(entries[i].VendorGuid, guid)) continue;
    if (table != nullptr) {
      entries[i].VendorTable = table;
    } else {
      // Closes the gap and keeps the order. Removing entry 1 of 4 moves two entries down.
      std::memmove(&entries[i], &entries[i + 1], (st.NumberOfTableEntries - i - 1) * sizeof entries[0]);
      --st.NumberOfTableEntries;
    }
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  // Checked only for a new GUID: replacing an entry works in a full table too.
  if (st.NumberOfTableEntries == std::size(f.tables->config)) return EFI_OUT_OF_RESOURCES;
  entries[st.NumberOfTableEntries].VendorGuid = guid;
  entries[st.NumberOfTableEntries].VendorTable = table;
  ++st.NumberOfTableEntries;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, VOID *table) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::InstallConfigurationTable, &status)) return status;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return install_table_entry(f, *guid, table);
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::DisconnectController, &status)) return status;
  if (f.find_handle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing is really disconnected: the handle is recorded for the test, which also chooses the
  // status to return.
  f.owner->disconnected.push_back(controller);
  return f.owner->disconnect_status;
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN map_key) {
  auto &f = fw();
  EFI_STATUS status;
  const bool runs = f.enter(service::ExitBootServices, &status);
  // Set even when a fault stops the call, because from a first attempt on, other boot services
  // count as misuse.
  f.exit_attempted = true;
  if (!runs) return status;
  // A key that is out of date fails without setting `exited`, so the caller can get a new map and
  // try again.
  if (image != f.image || map_key != f.key) return EFI_INVALID_PARAMETER;
  // From here on impl::enter refuses the boot-time calls, the console included.
  f.exited = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                               VOID *data) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::GetVariable, &status)) return status;
  if (name == nullptr || guid == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string wanted(name);
  for (const variable &v : f.variables) {
    // Name and GUID must both match, and the name is compared exactly, including case.
    if (v.name != wanted || !same_guid(v.guid, *guid)) continue;
    // Asking with size 0 gives the size of a variable that has data; the attributes are not filled
    // in then.
    if (*data_size < v.data.size()) {
      *data_size = v.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *data_size = v.data.size();
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR *map) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::SetVirtualAddressMap, &status)) return status;
  // Valid after a successful exit and until it has succeeded once. Calls refused here appear in
  // the call log but not in virtual_map_calls.
  if (!f.exited || f.virtual_mapped) return EFI_UNSUPPORTED;
  firmware::virtual_map_call call{map_size, descriptor_size, version, {}};
  const auto *bytes = reinterpret_cast<const uint8_t *>(map);
  // Kept as raw bytes because the caller's descriptor_size may differ from the size of the struct.
  if (map != nullptr) call.map.assign(bytes, bytes + map_size);
  f.owner->virtual_map_calls.push_back(std::move(call));
  if (f.owner->virtual_map_status == EFI_SUCCESS) f.virtual_mapped = true;
  return f.owner->virtual_map_status;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::OutputString, &status)) return status;
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  // One entry per call, so a test can see how the text was split up; output() joins them.
  f.output.emplace_back(text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  auto &f = fw();
  EFI_STATUS status;
  if (!f.enter(service::ReadKeyStroke, &status)) return status;
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // Reading does not move the clock. A key due later is not delivered until a wait or Stall has
  // reached its time.
  if (f.keys.empty() || f.keys.front().at > f.now) return EFI_NOT_READY;
  *key = f.keys.front().key;
  f.keys.pop_front();
  return EFI_SUCCESS;
}

// Tries the preferred address first and otherwise takes any free low range, so tests must ask
// arena_base() where the arena really is. MAP_NORESERVE keeps a large arena that is hardly used
// cheap.
void *map_arena(uint64_t preferred, uint64_t bytes) {
  void *p = mmap(reinterpret_cast<void *>(preferred), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a mere hint, so the result
  // must be compared.
  if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) == preferred) return p;
  if (p != MAP_FAILED) munmap(p, bytes);
  // MAP_32BIT keeps the fallback at low addresses, where it fits into 32 bits.
  p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("fake firmware: cannot map an arena below 4 GiB");
    std::abort();
  }
  return p;
}

}  // namespace

// ============================================================================
// The firmware object.

const char *service_name(service s) {
  // Indexed by the value of the enum, so the order must be that of `service`. The assertion below
  // catches a wrong count but not two names swapped.
  static const char *const names[] = {
      "AllocatePages", "FreePages",    "GetMemoryMap",     "AllocatePool",     "FreePool",
      "CreateEvent",   "SetTimer",     "WaitForEvent",     "CloseEvent",       "Stall",
      "HandleProtocol", "LocateHandle", "LocateDevicePath", "LocateProtocol",  "InstallConfigurationTable",
      "DisconnectController", "ExitBootServices", "GetVariable", "SetVirtualAddressMap", "OutputString",
      "ReadKeyStroke"};
  static_assert(std::size(names) == static_cast<size_t>(service::count));
  return names[static_cast<int>(s)];
}

firmware::firmware(const config &cfg) : impl_(std::make_unique<impl>()) {
  assert(state == nullptr && "one fake firmware at a time");
  assert(cfg.descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR));
  impl &f = *impl_;
  // Must be set before any table function runs, since they all go through fw().
  state = &f;
  f.owner = this;
  f.cfg = cfg;
  f.size = cfg.arena_pages * page_size;
  f.base = reinterpret_cast<uint64_t>(map_arena(cfg.arena_base, f.size));
  // All of it starts out forbidden; the firmware regions and the tables are opened up one by one
  // below.
  POISON(f.base, f.size);

  // Layout: the configured regions, conventional memory, the tables.
  uint64_t layout_pages = 0;
  for (const region &r : cfg.layout) layout_pages += r.pages;
  assert(layout_pages + table_pages <= cfg.arena_pages && "layout larger than the arena");
  uint64_t at = f.base;
  for (const region &r : cfg.layout) {
    // An empty region would become a block without pages, so it is left out.
    if (r.pages == 0) continue;
    // Conventional regions can be allocated from. All others belong to the firmware: readable at
    // once, but not to be freed by a caller.
    const bool free = r.type == EfiConventionalMemory;
    f.blocks.push_back(block{at, r.pages, r.type, r.attribute, free ? origin::free_memory : origin::firmware});
    if (!free) UNPOISON(at, r.pages * page_size);
    at += r.pages * page_size;
  }
  const uint64_t tables_at = f.base + f.size - table_pages * page_size;
  // What lies between the regions and the tables becomes free memory, so the blocks cover the
  // arena without a gap. A layout that fills the space exactly adds no block.
  if (tables_at > at)
    f.blocks.push_back(block{at, (tables_at - at) / page_size, EfiConventionalMemory, EFI_MEMORY_WB,
                             origin::free_memory});
  f.blocks.push_back(block{tables_at, table_pages, EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME,
                           origin::firmware});
  f.merge();
  // Must come before the tables are constructed in place, which writes to these pages.
  UNPOISON(tables_at, table_pages * page_size);
  f.tables = new (reinterpret_cast<void *>(tables_at)) firmware_tables{};
  firmware_tables &t = *f.tables;

  std::memcpy(t.vendor, u"Tovir test", sizeof u"Tovir test");
  // The revision holds the major version in the upper half and ten times the minor version in the
  // lower, here 2.7. The checksum is left at 0.
  t.system.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 70u, sizeof t.system, 0, 0};
  t.system.FirmwareVendor = t.vendor;
  t.system.FirmwareRevision = 0x10000;
  t.system.ConOut = &t.con_out;
  // Both streams share one object, so error output lands in the same list as normal output.
  t.system.StdErr = &t.con_out;
  // Without console input ConIn is null, and the caller has to cope with that.
  t.system.ConIn = cfg.console_input ? &t.con_in : nullptr;
  t.system.RuntimeServices = &t.runtime;
  t.system.BootServices = &t.boot;
  t.system.NumberOfTableEntries = 0;
  t.system.ConfigurationTable = t.config;

  t.boot.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 70u, sizeof t.boot, 0, 0};
  // Services not assigned here stay null from the initialization above, so calling one crashes at
  // once instead of seeming to work.
  t.boot.AllocatePages = allocate_pages;
  t.boot.FreePages = free_pages;
  t.boot.GetMemoryMap = get_memory_map;
  t.boot.AllocatePool = allocate_pool;
  t.boot.FreePool = free_pool;
  t.boot.CreateEvent = create_event;
  t.boot.SetTimer = set_timer;
  t.boot.WaitForEvent = wait_for_event;
  t.boot.CloseEvent = close_event;
  t.boot.HandleProtocol = handle_protocol;
  t.boot.LocateHandle = locate_handle;
  t.boot.LocateDevicePath = locate_device_path;
  t.boot.InstallConfigurationTable = install_configuration_table;
  t.boot.ExitBootServices = exit_boot_services;
  t.boot.Stall = stall;
  t.boot.DisconnectController = disconnect_controller;
  t.boot.LocateProtocol = locate_protocol;

  t.runtime.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 70u, sizeof t.runtime, 0, 0};
  t.runtime.GetVariable = get_variable;
  t.runtime.SetVirtualAddressMap = set_virtual_address_map;

  t.con_out.OutputString = output_string;
  t.con_out.Mode = &t.con_out_mode;
  t.con_in.ReadKeyStroke = read_key_stroke;
  // Stored with the other events so that WaitForEvent finds it. The `key` flag keeps it from being
  // closed and out of the leak report.
  f.events.push_back(std::make_unique<event_record>());
  f.key_event = f.events.back().get();
  f.key_event->key = true;
  t.con_in.WaitForKey = f.key_event;

  f.handles.push_back(std::make_unique<handle_record>());
  // This handle stands for the running program and is the one ExitBootServices expects.
  f.image = f.handles.back().get();
  t.loaded_image.Revision = 0x1000;
  t.loaded_image.SystemTable = &t.system;
  t.loaded_image.ImageCodeType = EfiLoaderCode;
  t.loaded_image.ImageDataType = EfiLoaderData;
  f.image->protocols.emplace_back(EFI_LOADED_IMAGE_PROTOCOL_GUID, &t.loaded_image);
}

firmware::~firmware() {
  // Cleared only if it still points to this instance's tables, which are about to be unmapped.
  if (efi::system_table == &impl_->tables->system) efi::system_table = nullptr;
  // Poison marks would outlive the mapping and hit whatever is mapped at the same addresses next,
  // such as the arena of the next test.
  UNPOISON(impl_->base, impl_->size);
  munmap(reinterpret_cast<void *>(impl_->base), impl_->size);
  state = nullptr;
}

EFI_SYSTEM_TABLE *firmware::system_table() { return &impl_->tables->system; }
EFI_HANDLE firmware::image_handle() { return impl_->image; }
EFI_LOADED_IMAGE_PROTOCOL *firmware::loaded_image() { return &impl_->tables->loaded_image; }
void firmware::install() { efi::system_table = system_table(); }

void firmware::set_load_options(std::u16string_view text, bool terminate) {
  // The buffer starts out zeroed, so the terminator needs no writing. Two characters make 6 bytes
  // with it and 4 without.
  std::vector<uint8_t> bytes((text.size() + (terminate ? 1 : 0)) * 2, 0);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * 2);
  set_load_options_bytes(bytes);
}

void firmware::set_load_options_bytes(const std::vector<uint8_t> &bytes) {
  impl &f = *impl_;
  // A heap block of just the right size, so that ASan catches a read past the options. It replaces
  // the previous block, so earlier LoadOptions pointers become invalid.
  f.load_options = std::make_unique<uint8_t[]>(bytes.size() == 0 ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(f.load_options.get(), bytes.data(), bytes.size());
  f.tables->loaded_image.LoadOptions = bytes.empty() ? nullptr : f.load_options.get();
  f.tables->loaded_image.LoadOptionsSize = static_cast<UINT32>(bytes.size());
}

uint64_t firmware::arena_base() const { return impl_->base; }
uint64_t firmware::arena_size() const { return impl_->size; }

void firmware::add_descriptor(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages, uint64_t attribute) {
  assert(type != EfiConventionalMemory && "conventional memory must lie in the arena");
  // The region may touch the arena but not overlap it, or the map would describe the same memory
  // twice.
  assert((start + pages * page_size <= impl_->base || start >= impl_->base + impl_->size) && "overlaps the arena");
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  d.Attribute = attribute;
  impl_->extra.push_back(d);
  ++impl_->key;
}

std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const {
  // Gives a test the same descriptors as GetMemoryMap without counting as a call, so set faults
  // are not used up.
  return impl_->has_override ? impl_->override_map : impl_->real_map();
}
UINTN firmware::map_key() const { return impl_->key; }
// Makes keys handed out so far stale without changing the map, which forces the caller into its
// ExitBootServices retry.
void firmware::touch_map() { ++impl_->key; }

void firmware::set_map_override(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint32_t descriptor_size) {
  assert(descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR));
  impl_->has_override = true;
  impl_->override_map = map;
  impl_->override_descriptor_size = descriptor_size;
}

// Pool buffers are listed with the size asked for, page allocations by block. Adjacent page
// allocations of the same type and attribute have been merged and appear as one entry.
std::vector<allocation> firmware::live_allocations() const {
  std::vector<allocation> live;
  for (const auto &p : impl_->pools) live.push_back(p.second);
  for (const block &b : impl_->blocks)
    if (b.owner == origin::pages) live.push_back(allocation{allocation::pages, b.start, b.pages * page_size, b.type});
  std::sort(live.begin(), live.end(), [](const allocation &a, const allocation &b) { return a.address < b.address; });
  return live;
}

std::string firmware::leak_report() const {
  // Stays empty if nothing is left over, so a test can simply compare it with an empty string.
  std::string report;
  char line[128];
  for (const allocation &a : live_allocations()) {
    std::snprintf(line, sizeof line, "%s at 0x%llx, %llu bytes, memory type %u\n",
                  a.kind == allocation::pool ? "pool" : "pages", static_cast<unsigned long long>(a.address),
                  static_cast<unsigned long long>(a.size), a.memory_type);
    report += line;
  }
  for (const auto &e : impl_->events) {
    if (e->key) continue;
    std::snprintf(line, sizeof line, "event %p of type 0x%x still open\n", static_cast<void *>(e.get()), e->type);
    report += line;
  }
  return report;
}

std::vector<EFI_CONFIGURATION_TABLE> firmware::config_tables() const {
  const EFI_SYSTEM_TABLE &st = impl_->tables->system;
  return std::vector<EFI_CONFIGURATION_TABLE>(st.ConfigurationTable, st.ConfigurationTable + st.NumberOfTableEntries);
}

void *firmware::config_table(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &t : config_tables())
    if (same_guid(t.VendorGuid, guid)) return t.VendorTable;
  return nullptr;
}

void firmware::install_table(const EFI_GUID &guid, void *table) {
  // Does not pass through impl::enter, so it is neither counted nor subject to faults. A null
  // table removes the entry, which then has to exist.
  const EFI_STATUS status = install_table_entry(*impl_, guid, table);
  assert(status == EFI_SUCCESS);
  (void)status;
}

EFI_HANDLE firmware::create_handle() {
  impl_->handles.push_back(std::make_unique<handle_record>());
  return impl_->handles.back().get();
}

void firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  handle_record *h = impl_->find_handle(handle);
  assert(h != nullptr);
  // Removing first keeps at most one interface per GUID on a handle, so a second install replaces
  // the first.
  remove_protocol(handle, guid);
  h->protocols.emplace_back(guid, interface);
}

void firmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  handle_record *h = impl_->find_handle(handle);
  assert(h != nullptr);
  std::erase_if(h->protocols, [&](const auto &p) { return same_guid(p.first, guid); });
}

void firmware::set_variable(std::u16string_view name, const EFI_GUID &guid, uint32_t attributes,
                            const std::vector<uint8_t> &data) {
  auto &vars = impl_->variables;
  // Replaces a variable of the same name and GUID. Empty data does not delete it: the variable
  // then exists with size 0.
  std::erase_if(vars, [&](const variable &v) { return v.name == name && same_guid(v.guid, guid); });
  vars.push_back(variable{std::u16string(name), guid, attributes, data});
}

void firmware::clear_variables() { impl_->variables.clear(); }

const std::vector<std::u16string> &firmware::output_calls() const { return impl_->output; }

std::string firmware::output() const {
  std::u16string all;
  for (const auto &s : impl_->output) all += s;
  return utf16_to_utf8(all);
}

std::string firmware::plain_output() const {
  std::string text = output();
  std::string plain;
  // Drops a CR only directly before an LF; a CR on its own stays visible to the test.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

void firmware::clear_output() { impl_->output.clear(); }

void firmware::push_key(EFI_INPUT_KEY key, uint64_t at_microseconds) {
  auto &keys = impl_->keys;
  key_arrival k{key, at_microseconds * 10};
  // upper_bound puts a key behind those with the same arrival time, so keys pushed for one moment
  // are read in the order they were pushed.
  auto it = std::upper_bound(keys.begin(), keys.end(), k, [](const key_arrival &a, const key_arrival &b) {
    return a.at < b.at;
  });
  keys.insert(it, k);
}

uint64_t firmware::now_microseconds() const { return impl_->now / 10; }
uint64_t firmware::stalled_microseconds() const { return impl_->stalled; }
bool firmware::wait_would_hang() const { return impl_->hang; }

void firmware::fail(service s, uint32_t nth, EFI_STATUS status, uint32_t times) {
  assert(nth >= 1 && times >= 1);
  // The range includes both ends: nth 3 with times 2 covers calls 3 and 4, counted since the
  // firmware was created. The sum must fit in 32 bits, as a wrapped end would match no call.
  impl_->faults[static_cast<int>(s)].push_back(fault{nth, nth + times - 1, status});
}

uint32_t firmware::calls(service s) const { return impl_->counts[static_cast<int>(s)]; }
const std::vector<service> &firmware::call_log() const { return impl_->log; }
bool firmware::boot_services_exited() const { return impl_->exited; }

uint64_t firmware_table_pages() { return table_pages; }

// Puts the bit count in the lead byte and six bits in each byte after it. For example, 0x20ac
// takes the third branch and becomes e2 82 ac.
void append_utf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | c >> 18);
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      // Joins a surrogate pair, ten bits from each half, and steps over the second one. d83d de00
      // gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
      c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
    } else if (c >= 0xd800 && c <= 0xdfff) {
      // A surrogate without its partner has no UTF-8 form and becomes the replacement character.
      c = 0xfffd;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    // Expects well-formed UTF-8, as the lead byte alone sets the length n. A sequence cut off by
    // the end of the text is decoded from the bytes that are there, without reading further.
    const auto b = static_cast<uint8_t>(text[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) c = b, n = 1;
    else if ((b & 0xe0) == 0xc0) c = b & 0x1f, n = 2;
    else if ((b & 0xf0) == 0xe0) c = b & 0x0f, n = 3;
    else c = b & 0x07, n = 4;
    for (size_t k = 1; k < n && i + k < text.size(); ++k) c = c << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3f);
    i += n;
    if (c >= 0x10000) {
      // 0x1f600 becomes d83d de00. The low half can use c directly, because taking away 0x10000
      // does not alter the lowest ten bits.
      out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace fake

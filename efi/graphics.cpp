/*
 * Picks a graphics output device, applies the mode request held in graphics_request and records
 * the resulting framebuffer layout in a display_info_block. configure_graphics_output drives the
 * work: choose_device selects the device, a chooser turns the request into a mode number, and
 * describe_mode fills the block after any SetMode. The choosers compare modes as mode_facts, built
 * by facts_of from the current mode's record or from a QueryMode result. The block has to arrive
 * zeroed, as arm_alloc_display_info hands it out, because describe_mode ORs flags into it and
 * leaves its zero fields alone.
 */
#include "efi/graphics.h"

#include <string.h>

#include "efi/console.h"
#include "efi/firmware.h"
#include "efi/graphics_options.h"

namespace efi {

namespace {

// Ten seconds in microseconds, the unit of both wait_key_timeout and Stall, so the fallback pause
// lasts as long as the key wait it replaces.
constexpr uint32_t key_wait_microseconds = 10000000;

// PixelFormat is compared as a signed 32-bit value: anything above
// PixelBitMask (PixelBltOnly, or a format this code does not know) has no
// framebuffer that the kernel could draw into.
bool has_framebuffer(uint32_t pixel_format) { return static_cast<int32_t>(pixel_format) <= static_cast<int32_t>(PixelBitMask); }

// What the mode choice needs of one mode.
struct mode_facts {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  // Comes from pixel_depth: 32 for the fixed formats, the span of the masks for PixelBitMask.
  uint32_t depth;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  const EFI_PIXEL_BITMASK &m = info->PixelInformation;
  return mode_facts{info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
                    pixel_depth(info->PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask)};
}

// QueryMode, with the facts read out and the firmware's record freed at
// once.  A query that answers success without a record counts as failed.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode, mode_facts *facts,
                      EFI_PIXEL_BITMASK *masks = nullptr) {
  UINTN info_size = 0;
  // Starts as NULL so that a driver which reports success without setting it is caught below.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  EFI_STATUS status = gop->QueryMode(gop, mode, &info_size, &info);
  // On failure *facts stays unwritten, so callers must test the status before they read it.
  if (status != EFI_SUCCESS) return status;
  if (info == nullptr) return EFI_DEVICE_ERROR;
  *facts = facts_of(info);
  // The masks are copied before FreePool, since info points into the record being freed.
  if (masks != nullptr) *masks = info->PixelInformation;
  boot_services()->FreePool(info);
  return EFI_SUCCESS;
}

// The device's Mode record with its current mode's information, or NULL
// when the protocol has none (a broken driver).
const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode_record(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) return nullptr;
  return gop->Mode;
}

// Returns the first usable device whose handle also carries the console-out GUID; without one, the
// first usable device in handle order, or NULL when none is usable.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_device(const EFI_HANDLE *handles, UINTN count, const EFI_GUID *protocol) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    void *interface = nullptr;
    if (boot_services()->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS) continue;
    auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = mode_record(gop);
    // The choosers, list_modes and configure_graphics_output dereference gop->Mode and its Info
    // unchecked; they rely on this test having passed.
    if (mode == nullptr || !has_framebuffer(mode->Info->PixelFormat)) continue;
    void *console = nullptr;
    if (boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
      return gop;
    if (first_usable == nullptr) first_usable = gop;
  }
  return first_usable;
}

// Each rejected request logs an error and returns the current mode, so the caller then has no mode
// to set.
uint32_t choose_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  // The field does double duty: a mode number here, a width in matches_resolution.
  const uint32_t wanted = graphics_request.mode_or_width;
  if (wanted == current) return current;
  // Mode numbers run from 0 to MaxMode - 1, so with MaxMode 4 a request for 4 is already out of
  // range.
  if (wanted >= gop->Mode->MaxMode) {
    stub_log(STUB_ERROR "Requested mode is invalid\n");
    return current;
  }
  mode_facts facts;
  if (query_mode(gop, wanted, &facts) != EFI_SUCCESS) {
    stub_log(STUB_ERROR "Couldn't get mode information\n");
    return current;
  }
  if (!has_framebuffer(facts.pixel_format)) {
    stub_log(STUB_ERROR "Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

// Width and height must match exactly. A negative format accepts every pixel format and a depth of
// 0 accepts every depth.
bool matches_resolution(const mode_facts &m) {
  const graphics_request_record &r = graphics_request;
  return m.width == r.mode_or_width && m.height == r.height &&
         (r.format < 0 || static_cast<uint32_t>(r.format) == m.pixel_format) && (r.depth == 0 || r.depth == m.depth);
}

uint32_t choose_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  // The current mode is tried first, which avoids a needless SetMode when it already satisfies the
  // request, even if a lower-numbered mode would match too.
  if (matches_resolution(facts_of(gop->Mode->Info))) return current;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    if (mode == current) continue;
    mode_facts facts;
    if (query_mode(gop, mode, &facts) != EFI_SUCCESS || !has_framebuffer(facts.pixel_format)) continue;
    // The lowest-numbered match wins when several modes fit.
    if (matches_resolution(facts)) return mode;
  }
  stub_log(STUB_ERROR "Couldn't find requested mode\n");
  return current;
}

// The largest area; at equal area the greater depth; at a full tie the
// earlier best (the current mode first, then the lower number) stays.
uint32_t choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const mode_facts now = facts_of(gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = now.width * now.height;
  uint32_t best_depth = now.depth;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    if (mode == current) continue;
    mode_facts facts;
    if (query_mode(gop, mode, &facts) != EFI_SUCCESS || !has_framebuffer(facts.pixel_format)) continue;
    const uint32_t area = facts.width * facts.height;
    // With 1024x768 (786432 pixels) as the best so far, 1280x720 (921600 pixels) replaces it
    // whatever its depth; another 1024x768 mode does so only with a greater depth.
    if (area > best_area || (area == best_area && facts.depth > best_depth)) {
      best = mode;
      best_area = area;
      best_depth = facts.depth;
    }
  }
  return best;
}

const char *format_name(uint32_t pixel_format) {
  switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
  }
}

// Only prints and waits; the caller's target stays the current mode, so listing changes no mode.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const uint32_t max_mode = gop->Mode->MaxMode;
  stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    mode_facts facts;
    if (query_mode(gop, mode, &facts) != EFI_SUCCESS) continue;
    // The depth is shown for PixelBitMask alone. For other formats it becomes 0, which "%.0hhu"
    // prints as no digits at all, so a line ends in "1024x768-rgb" or, for a 16-bit mask mode,
    // "1024x768-16".
    const uint32_t depth = facts.pixel_format == PixelBitMask ? facts.depth : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
             has_framebuffer(facts.pixel_format) ? ' ' : '-', facts.width, facts.height,
             format_name(facts.pixel_format), depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = wait_key_timeout(key_wait_microseconds, &key);
  // A timeout is a normal end of the wait. Other failures may return at once, so the Stall keeps
  // the list on screen long enough to be read.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(STUB_ERROR "Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(key_wait_microseconds);
  }
}

void describe_mode(display_info_block *block, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
  const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
  const uint64_t base = mode->FrameBufferBase;
  const uint32_t ppsl = info->PixelsPerScanLine;

  block->video_type = display_video_type;
  block->mode_width = static_cast<uint16_t>(info->HorizontalResolution);
  block->mode_height = static_cast<uint16_t>(info->VerticalResolution);
  // The 64-bit base is split over two fields: 0x480000000 is stored as low 0x80000000 and high
  // 0x4, and the nonzero high half sets display_base_64bit.
  block->framebuffer_base_low = static_cast<uint32_t>(base);
  block->framebuffer_base_high = static_cast<uint32_t>(base >> 32);
  block->page_count = 1;
  if (block->framebuffer_base_high != 0) block->capability_flags |= display_base_64bit;

  // These defaults describe 8-bit channels with green at bit 8 and reserved at bit 24, which both
  // fixed formats share; red and blue have no default because each branch places them.
  uint8_t red_width = 8, red_position, green_width = 8, green_position = 8, blue_width = 8, blue_position;
  uint8_t reserved_width = 8, reserved_position = 24;
  uint16_t pixel_bits = 32;
  uint16_t line_bytes;
  if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
    red_position = 0;
    blue_position = 16;
    line_bytes = static_cast<uint16_t>(ppsl * 4);
  } else if (info->PixelFormat == PixelBitMask) {
    // For masks 0xf800, 0x7e0, 0x1f and 0 this gives red 5 bits at 11, green 6 at 5, blue 5 at 0
    // and no reserved bits, hence 16 pixel bits and 2048 line bytes at 1024 pixels per scan line.
    mask_position_and_width(masks.RedMask, &red_position, &red_width);
    mask_position_and_width(masks.GreenMask, &green_position, &green_width);
    mask_position_and_width(masks.BlueMask, &blue_position, &blue_width);
    mask_position_and_width(masks.ReservedMask, &reserved_position, &reserved_width);
    pixel_bits = static_cast<uint16_t>(red_width + green_width + blue_width + reserved_width);
    line_bytes = static_cast<uint16_t>((ppsl * pixel_bits) / 8);
  } else {
    red_position = 16;
    blue_position = 0;
    line_bytes = static_cast<uint16_t>(ppsl * 4);
  }
  block->red_width = red_width;
  block->red_position = red_position;
  block->green_width = green_width;
  block->green_position = green_position;
  block->blue_width = blue_width;
  block->blue_position = blue_position;
  block->reserved_width = reserved_width;
  block->reserved_position = reserved_position;
  block->pixel_bits = pixel_bits;
  block->line_bytes = line_bytes;
  block->framebuffer_bytes = static_cast<uint32_t>(line_bytes) * block->mode_height;
  block->capability_flags |= display_base_valid;
}

}  // namespace

void mask_position_and_width(uint32_t mask, uint8_t *position, uint8_t *width) {
  // Handled apart because __builtin_ctz and __builtin_clz are undefined for 0.
  if (mask == 0) {
    *position = 0;
    *width = 0;
    return;
  }
  // For 0x7e0 the lowest set bit is 5 and the highest 31 - 21 = 10, so the position is 5 and the
  // width 10 + 1 - 5 = 6.
  const uint32_t low = static_cast<uint32_t>(__builtin_ctz(mask));
  const uint32_t high = 31u - static_cast<uint32_t>(__builtin_clz(mask));
  *position = static_cast<uint8_t>(low);
  *width = static_cast<uint8_t>(high + 1 - low);
}

uint32_t pixel_depth(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                     uint32_t reserved_mask) {
  if (pixel_format != PixelBitMask) return 32;
  uint8_t position, width;
  // The masks are merged before measuring: 0xf800, 0x7e0 and 0x1f join to 0xffff, a depth of 16.
  mask_position_and_width(red_mask | green_mask | blue_mask | reserved_mask, &position, &width);
  return width;
}

EFI_STATUS configure_graphics_output(display_info_block *block, const EFI_GUID *protocol, UINTN handles_size) {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *list = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handles_size, &list);
  if (status != EFI_SUCCESS) return status;
  auto *handles = static_cast<EFI_HANDLE *>(list);
  // LocateHandle takes the buffer size in and passes the size used back through the same variable,
  // so handles_size is kept separate as the upper bound.
  UINTN size = handles_size;
  status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    bs->FreePool(list);
    return status;
  }
  // LocateHandle may report fewer bytes than were offered, never more.
  if (size > handles_size) size = handles_size;

  // The size is in bytes: 24 bytes of 8-byte handles make 3 entries.
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_device(handles, size / sizeof(EFI_HANDLE), protocol);
  if (gop == nullptr) {
    bs->FreePool(list);
    return EFI_NOT_FOUND;
  }

  // Each chooser falls back to this value, so an unmet request leaves target equal to the current
  // mode and SetMode is skipped.
  const uint32_t current = gop->Mode->Mode;
  uint32_t target = current;
  switch (graphics_request.option) {
    case graphics_mode: target = choose_by_number(gop, current); break;
    case graphics_resolution: target = choose_by_resolution(gop, current); break;
    case graphics_auto: target = choose_largest(gop, current); break;
    case graphics_list: list_modes(gop, current); break;
    default: break;
  }

  if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
    stub_log(STUB_ERROR "Failed to set requested mode\n");

  // A driver that lost its mode record or mode information in SetMode has
  // no mode left to describe: no usable device, so the caller withdraws
  // the block rather than hand the kernel an empty one.
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = mode_record(gop);
  if (mode != nullptr) describe_mode(block, mode);
  // Frees just the handle array; mode points to the driver's own record, not into this list.
  bs->FreePool(list);
  return mode != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS wait_key_timeout(uint32_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = system_table->ConIn;
  if (con_in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_EVENT timer = nullptr;
  // Type EVT_TIMER without a notify function: the event is simply waited on, and once created it
  // must reach CloseEvent on every path.
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  // Relative trigger time in 100 ns units.
  status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
  if (status == EFI_SUCCESS) {
    // The order gives index its meaning: 0 is the key, 1 the timer.
    EFI_EVENT events[2] = {con_in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS) status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
  }
  bs->CloseEvent(timer);
  return status;
}

display_info_block *arm_alloc_display_info() {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *memory = nullptr;
  // Runtime-services memory stays reserved after boot services end, so the kernel can still read
  // the block through the configuration table.
  if (bs->AllocatePool(EfiRuntimeServicesData, sizeof(display_info_block), &memory) != EFI_SUCCESS) return nullptr;
  memset(memory, 0, sizeof(display_info_block));
  if (bs->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, memory) != EFI_SUCCESS) {
    bs->FreePool(memory);
    return nullptr;
  }
  return static_cast<display_info_block *>(memory);
}

void arm_free_display_info(display_info_block *block) {
  if (block == nullptr) return;
  EFI_BOOT_SERVICES *bs = boot_services();
  // Installing NULL under the GUID removes the entry. It comes before FreePool so that the table
  // list does not point to freed memory.
  bs->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, nullptr);
  bs->FreePool(block);
}

}  // namespace efi

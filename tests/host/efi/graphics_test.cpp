// Graphics output: device choice, the mode requests, the mode list with its
// key wait, and the display-information block and table.
#include "efi/graphics.h"

#include <cstring>
#include <memory>
#include <vector>

#include "efi/firmware.h"
#include "efi/graphics_options.h"
#include "tests/host/efi/stub_fixture.h"
#include "tests/host/fake_firmware/fake_gop.h"

namespace {

using fake::gop_mode;
using fake::service;

constexpr uint32_t rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t bitmask = PixelBitMask;
constexpr uint32_t blt = PixelBltOnly;

// Red has 5 bits from bit 11, green 6 from bit 5 and blue 5 from bit 0, with no reserved bits,
// which makes a depth of 16.
constexpr EFI_PIXEL_BITMASK rgb565 = {0xf800, 0x07e0, 0x001f, 0};

TEST(graphics_mask_position_and_width_test, SpanFromLowestToHighestBit) {
  struct {
    uint32_t mask;
    uint8_t position, width;
  } cases[] = {
      {0, 0, 0},          {0x000000ff, 0, 8},  {0x00ff0000, 16, 8}, {0xff000000, 24, 8},
      {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x00f00f00, 8, 16},  // the gap counts
      {0x00000001, 0, 1},
  };
  for (const auto &c : cases) {
    // Both outputs start at a value that no case expects, so the empty mask passes only if it
    // really writes 0 to each. For 0x00f00f00 the lowest bit is 8 and the highest 23, hence width
    // 16.
    uint8_t position = 0xee, width = 0xee;
    efi::mask_position_and_width(c.mask, &position, &width);
    EXPECT_EQ(position, c.position) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }
}

TEST(graphics_pixel_depth_test, ThirtyTwoUnlessBitMask) {
  EXPECT_EQ(efi::pixel_depth(rgb, 0, 0, 0, 0), 32u);
  // The masks passed here would give 16, so 32 shows that they are ignored unless the format is
  // the bit-mask one.
  EXPECT_EQ(efi::pixel_depth(bgr, 0xf800, 0x07e0, 0x001f, 0), 32u);
  EXPECT_EQ(efi::pixel_depth(blt, 0, 0, 0, 0), 32u);
  EXPECT_EQ(efi::pixel_depth(bitmask, 0xf800, 0x07e0, 0x001f, 0), 16u);
  EXPECT_EQ(efi::pixel_depth(bitmask, 0xff0000, 0xff00, 0xff, 0), 24u);
  EXPECT_EQ(efi::pixel_depth(bitmask, 0x3ff00000, 0xffc00, 0x3ff, 0xc0000000), 32u);
  EXPECT_EQ(efi::pixel_depth(bitmask, 0, 0, 0, 0), 0u);
  // The span of the union, not the sum of the channel widths.
  EXPECT_EQ(efi::pixel_depth(bitmask, 0x0f00, 0, 0x000f, 0), 12u);
}

// A test adds its devices, sets a request if it wants one, runs configure() and then reads the
// block, the console text and the calls each device recorded. At least one device must exist
// first, because configure() expects its probe to find a handle.
class graphics_test : public stub_test {
 protected:
  // Adds a device; its handle is created after the earlier ones', so
  // LocateHandle lists it after them.
  fake::gop_device &device(std::vector<gop_mode> modes, uint32_t current, bool console_out = false) {
    // Held through a pointer so that references returned earlier stay valid when the vector grows
    // with the next device.
    devices.push_back(std::make_unique<fake::gop_device>(fw, std::move(modes), current, console_out));
    return *devices.back();
  }

  // The graphics step's probe, then configure_graphics_output into `block`.
  EFI_STATUS configure() {
    // Asking with a size of 0 fails with EFI_BUFFER_TOO_SMALL and stores the number of bytes the
    // handle list needs. That size is then passed on to configure_graphics_output.
    UINTN size = 0;
    const EFI_STATUS probe = efi::boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                                nullptr, &size, nullptr);
    EXPECT_EQ(probe, EFI_BUFFER_TOO_SMALL);
    // Clears what an earlier run left, so a test can tell a block that was not filled from one
    // filled with old values.
    std::memset(&block, 0, sizeof block);
    const EFI_STATUS status = efi::configure_graphics_output(&block, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    EXPECT_EQ(fw.leak_report(), "") << "handle list and mode records are freed";
    return status;
  }

  // The defaults for format and depth, -1 and 0, set no filter: a resolution request then accepts
  // any usable mode of that size.
  void request(uint32_t option, uint32_t mode_or_width = 0, uint32_t height = 0, int32_t format = -1,
               uint8_t depth = 0) {
    efi::graphics_request = {option, mode_or_width, height, format, depth};
  }

  std::string out() const { return fw.plain_output(); }

  // Loops clear this list before adding a row's device, so that handles from the row before do not
  // take part in the choice.
  std::vector<std::unique_ptr<fake::gop_device>> devices;
  efi::display_info_block block;
};

// The three modes of edk2's ramfb driver.
const std::vector<gop_mode> ramfb = {{640, 480}, {800, 600}, {1024, 768}};

TEST_F(graphics_test, NoRequestDescribesTheCurrentModeByteForByte) {
  fake::gop_device &gop = device(ramfb, 1);
  gop.framebuffer_base = 0x5c000000;
  gop.select(1);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  // The select above is not recorded as a SetMode call, so an empty list means that configure()
  // left the mode alone.
  EXPECT_TRUE(gop.set_mode_calls.empty());
  EXPECT_EQ(out(), "");

  // The expected bytes are written out by offset rather than through the struct, so a field that
  // moves or changes size fails here. Numbers are little-endian: 800 is 0x0320 and is stored as 20
  // 03.
  uint8_t expected[64] = {};
  expected[0x0f] = 0x70;
  expected[0x12] = 0x20, expected[0x13] = 0x03;  // 800
  expected[0x14] = 0x58, expected[0x15] = 0x02;  // 600
  expected[0x16] = 32;
  expected[0x18] = 0x00, expected[0x19] = 0x00, expected[0x1a] = 0x00, expected[0x1b] = 0x5c;
  // 3200 bytes per line * 600 lines = 1920000 = 0x1d4c00
  expected[0x1c] = 0x00, expected[0x1d] = 0x4c, expected[0x1e] = 0x1d;
  expected[0x24] = 0x80, expected[0x25] = 0x0c;  // 3200
  // Each channel is a pair of width and then position, in the order red, green, blue, reserved.
  const uint8_t channels[8] = {8, 16, 8, 8, 8, 0, 8, 24};  // BGR: red at 16, blue at 0
  std::memcpy(expected + 0x26, channels, 8);
  expected[0x32] = 1;
  expected[0x36] = 1;
  EXPECT_EQ(0, std::memcmp(&block, expected, 64));
}

// The line length comes from the pixels per scan line, not the visible width: 832 pixels of 32
// bits make 3328 bytes although the mode is 800 wide, and 641 pixels of 24 bits make 1923.
TEST_F(graphics_test, ColourLayouts) {
  struct {
    gop_mode mode;
    uint8_t channels[8];  // red w/p, green w/p, blue w/p, reserved w/p
    uint16_t pixel_bits, line_bytes;
  } cases[] = {
      {{800, 600, rgb, {}, 832}, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 3328},
      {{800, 600, bgr, {}, 800}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200},
      {{800, 600, bitmask, rgb565, 1000}, {5, 11, 6, 5, 5, 0, 0, 0}, 16, 2000},
      // Gaps count in a channel's width, and the widths add up.
      {{640, 480, bitmask, {0x00f00f00, 0xff, 0, 0xff000000}, 640}, {16, 8, 8, 0, 0, 0, 8, 24}, 32, 2560},
      {{640, 480, bitmask, {0xff0000, 0xff00, 0xff, 0}, 641}, {8, 16, 8, 8, 8, 0, 0, 0}, 24, 1923},
      // A format value this code does not know is laid out as BGR.
      {{640, 480, 0x80000000u, {}, 640}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 2560},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode.pixel_format);
    devices.clear();
    device({c.mode}, 0);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    // Compares eight consecutive bytes starting at red_width, so the four width and position pairs
    // must stay adjacent in the block.
    EXPECT_EQ(0, std::memcmp(&block.red_width, c.channels, 8));
    EXPECT_EQ(block.pixel_bits, c.pixel_bits);
    EXPECT_EQ(block.line_bytes, c.line_bytes);
    EXPECT_EQ(block.framebuffer_bytes, uint32_t{c.line_bytes} * c.mode.height);
  }
}

TEST_F(graphics_test, FramebufferAboveFourGiBSetsTheSecondCapability) {
  fake::gop_device &gop = device(ramfb, 0);
  gop.framebuffer_base = 0x0000000812345000ull;
  gop.select(0);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  // The 64-bit base 0x812345000 is split into 0x12345000 and 0x8. The flags are 1 for a base below
  // 4 GiB and gain the value 2 when the high half is in use.
  EXPECT_EQ(block.framebuffer_base_low, 0x12345000u);
  EXPECT_EQ(block.framebuffer_base_high, 0x8u);
  EXPECT_EQ(block.capability_flags, 3u);
}

TEST_F(graphics_test, WideModesKeepTheirLow16Bits) {
  // 70000 pixels wide: stored 4464; line bytes 280000 stored 17856.
  device({{70000, 65537, rgb}}, 0);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(block.mode_width, 70000u & 0xffff);
  EXPECT_EQ(block.mode_height, 1u);
  EXPECT_EQ(block.line_bytes, (70000u * 4) & 0xffff);
  // The size is the product of the stored, already shortened fields, 17856 * 1, and not of the
  // device's own 280000 and 65537.
  EXPECT_EQ(block.framebuffer_bytes, ((70000u * 4) & 0xffff) * 1u);
}

TEST_F(graphics_test, ConsoleDisplayIsPreferredElseTheFirstUsable) {
  // Told apart by their current resolution.
  {
    device({{640, 480}}, 0);
    device({{800, 600}}, 0, /*console_out=*/true);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    // The console display was added second, so 800 shows that it wins over an earlier device that
    // is usable too.
    EXPECT_EQ(block.mode_width, 800);
  }
  devices.clear();
  {
    // A console handle whose current mode has no framebuffer does not count.
    device({{320, 200, blt}}, 0, true);
    device({{640, 480}}, 0);
    device({{800, 600}}, 0);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(block.mode_width, 640);
  }
}

TEST_F(graphics_test, HandleThatRefusesItsProtocolIsSkipped) {
  // This device is the console display and would be chosen if its protocol could be opened. A
  // width of 800 therefore proves that the search went on to the next handle.
  device({{640, 480}}, 0, true);
  device({{800, 600}}, 0);
  // The probe is not a HandleProtocol call; the first one is the first device's.
  fw.fail(service::HandleProtocol, 1, EFI_UNSUPPORTED);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(block.mode_width, 800);
}

TEST_F(graphics_test, NoUsableDeviceIsNotFound) {
  device({{640, 480, blt}}, 0);
  // Format 7 rules a device out just as blt-only does, unlike the value 0x80000000 in
  // ColourLayouts, which is accepted and laid out as BGR.
  device({{800, 600, 7}}, 0);
  EXPECT_EQ(configure(), EFI_NOT_FOUND);
  uint8_t zero[64] = {};
  EXPECT_EQ(0, std::memcmp(&block, zero, 64));
}

TEST_F(graphics_test, HandleListFailuresReturnTheirStatus) {
  device(ramfb, 0);
  // The failed allocation ends the first run before it asks for the handle list, so that run makes
  // a single LocateHandle call, the probe. This is why the failure set next counts to 3.
  fw.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(configure(), EFI_OUT_OF_RESOURCES);
  fw.fail(service::LocateHandle, 3, EFI_DEVICE_ERROR);  // configure's own call, after two probes
  EXPECT_EQ(configure(), EFI_DEVICE_ERROR);
  EXPECT_EQ(out(), "");
}

TEST_F(graphics_test, HandleAddedAfterTheProbeMakesTheListTooSmall) {
  device(ramfb, 0);
  UINTN size = 0;
  // The size is measured while one device exists, so the list buffer is one handle short once the
  // second is added. The test calls configure_graphics_output directly because configure() would
  // measure again.
  efi::boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
  device(ramfb, 1);
  EXPECT_EQ(efi::configure_graphics_output(&block, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(graphics_test, ModeByNumber) {
  struct {
    uint32_t wanted;
    const char *error;  // nullptr: mode set
  } cases[] = {
      {1, nullptr},
      {2, nullptr},
      {3, "EFI stub: ERROR: Requested mode is invalid\n"},
      {0xffffffff, "EFI stub: ERROR: Requested mode is invalid\n"},
      {4, "EFI stub: ERROR: Couldn't get mode information\n"},
      {5, "EFI stub: ERROR: Invalid PixelFormat\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wanted);
    devices.clear();
    fw.clear_output();
    fake::gop_device &gop =
        device({{640, 480}, {800, 600}, {1024, 768, rgb}, {1280, 720}, {1280, 1024}, {1920, 1080, blt}}, 0);
    // MaxMode is 6; mode 3 is made out of reach below.
    gop.protocol()->Mode->MaxMode = c.wanted == 3 ? 3 : 6;
    // Mode 4 is within range but its query fails, and mode 5 can be queried but has no
    // framebuffer, so each reaches a different error message.
    gop.failing_queries = {4};
    request(efi::graphics_mode, c.wanted);
    // A request that cannot be met is reported on the console but is not a failure: the block is
    // still filled from the mode in use.
    ASSERT_EQ(configure(), EFI_SUCCESS);
    if (c.error == nullptr) {
      EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{c.wanted});
      EXPECT_EQ(out(), "");
    } else {
      EXPECT_TRUE(gop.set_mode_calls.empty());
      EXPECT_EQ(out(), c.error);
    }
    // Compares with the device's mode after the call: the requested one when it was set, and mode
    // 0 as before when the request was refused.
    EXPECT_EQ(block.mode_width, gop.protocol()->Mode->Info->HorizontalResolution);
  }
}

TEST_F(graphics_test, ModeByNumberThatIsCurrentDoesNothing) {
  fake::gop_device &gop = device(ramfb, 2);
  request(efi::graphics_mode, 2);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_TRUE(gop.set_mode_calls.empty());
  // A request for the current mode is recognised from its number alone, before any mode is
  // queried.
  EXPECT_TRUE(gop.query_calls.empty());
}

TEST_F(graphics_test, FailedSetModeStillDescribesTheCurrentMode) {
  fake::gop_device &gop = device(ramfb, 1);
  gop.set_mode_status = EFI_DEVICE_ERROR;
  request(efi::graphics_mode, 2);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{2});
  EXPECT_EQ(out(), "EFI stub: ERROR: Failed to set requested mode\n");
  // The width is that of mode 1, not the 1024 of the requested mode 2, so the block follows what
  // the device really shows.
  EXPECT_EQ(block.mode_width, 800);
  EXPECT_EQ(block.capability_flags, 1u);
}

// A driver whose SetMode succeeds but leaves no mode record or mode
// information: there is no mode to describe, so the device counts as not
// usable and the caller withdraws the block.
TEST_F(graphics_test, SetModeThatLosesTheModeLeavesNoUsableDevice) {
  for (const auto loss : {fake::gop_device::loss::mode_record, fake::gop_device::loss::mode_information}) {
    SCOPED_TRACE(static_cast<int>(loss));
    devices.clear();
    fake::gop_device &gop = device(ramfb, 1);
    gop.set_mode_loses = loss;
    request(efi::graphics_mode, 2);
    EXPECT_EQ(configure(), EFI_NOT_FOUND);
    // The mode was accepted before it was lost, so EFI_NOT_FOUND comes from looking at the device
    // again after SetMode, and no error text is printed.
    EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{2});
    EXPECT_EQ(out(), "");
  }
}

TEST_F(graphics_test, ModeByResolution) {
  const std::vector<gop_mode> modes = {
      {1024, 768, rgb},                       // 0
      {800, 600, bgr},                        // 1
      {1024, 768, bgr},                       // 2
      {1024, 768, bitmask, rgb565},           // 3: depth 16
      {1024, 768, bitmask, {0xff0000, 0xff00, 0xff, 0}},  // 4: depth 24
      {1280, 720, blt},                       // 5: never chosen
  };
  struct {
    uint32_t width, height;
    int32_t format;
    uint8_t depth;
    uint32_t current;
    int32_t expected;  // -1: not found
  } cases[] = {
      {1024, 768, -1, 0, 1, 0},   // first match
      {1024, 768, 1, 0, 1, 2},    // format filter
      {1024, 768, -1, 16, 1, 3},  // depth of a bit-mask mode
      {1024, 768, -1, 24, 1, 4},
      {1024, 768, -1, 32, 1, 0},
      {1024, 768, 0, 24, 1, -1},  // RGB is 32 bits deep
      {1024, 768, -1, 0, 2, 2},   // the current mode wins over a lower match
      {1280, 720, -1, 0, 1, -1},  // only a blt-only mode
      {800, 601, -1, 0, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format << " depth "
                                    << int{c.depth} << " current " << c.current);
    devices.clear();
    fw.clear_output();
    fake::gop_device &gop = device(modes, c.current);
    request(efi::graphics_resolution, c.width, c.height, c.format, c.depth);
    // Rows that find no mode succeed as well: the display keeps its current mode and the message
    // is the sole sign of the miss.
    ASSERT_EQ(configure(), EFI_SUCCESS);
    if (c.expected < 0) {
      EXPECT_EQ(out(), "EFI stub: ERROR: Couldn't find requested mode\n");
      EXPECT_TRUE(gop.set_mode_calls.empty());
    } else if (static_cast<uint32_t>(c.expected) == c.current) {
      EXPECT_TRUE(gop.set_mode_calls.empty());
      EXPECT_TRUE(gop.query_calls.empty()) << "the current mode is tested from its own record";
    } else {
      EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{static_cast<uint32_t>(c.expected)});
      EXPECT_EQ(out(), "");
    }
    for (uint32_t q : gop.query_calls) EXPECT_NE(q, c.current) << "the scan skips the current mode";
  }
}

TEST_F(graphics_test, ResolutionScanSkipsModesThatCannotBeQueried) {
  fake::gop_device &gop = device({{640, 480}, {800, 600}, {800, 600, rgb}}, 0);
  // Mode 1 has the wanted size too and would win by its lower number. A failed query passes over
  // that mode without a message and does not end the scan.
  gop.failing_queries = {1};
  request(efi::graphics_resolution, 800, 600);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{2});
  EXPECT_EQ(out(), "");
}

// Area is compared first, then depth: 1280x720 has 921600 pixels and beats 786432 for 1024x768
// despite 16 bits against 32. In the third row each mode has 480000 pixels, so the current mode
// stays.
TEST_F(graphics_test, AutoTakesTheLargestArea) {
  struct {
    std::vector<gop_mode> modes;
    uint32_t current;
    uint32_t expected;
  } cases[] = {
      // A larger area wins even with a smaller depth.
      {{{1024, 768, rgb}, {1280, 720, bitmask, rgb565}}, 0, 1},
      // Equal area: the greater depth.
      {{{1024, 768, bitmask, rgb565}, {768, 1024, bgr}}, 0, 1},
      // Equal area and depth: the current mode beats every tie ...
      {{{800, 600}, {600, 800}, {480, 1000}}, 1, 1},
      // ... and between other modes the lower number wins.
      {{{320, 200}, {800, 600}, {600, 800}}, 0, 1},
      // Modes without a framebuffer, or that cannot be queried, are out.
      {{{640, 480}, {4096, 2160, blt}, {1920, 1080}}, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    devices.clear();
    fake::gop_device &gop = device(cases[i].modes, cases[i].current);
    // Just the last row has a failing query. Its 1920x1080 mode drops out along with the blt-only
    // one, which leaves the current 640x480.
    if (i == 4) gop.failing_queries = {2};
    request(efi::graphics_auto);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(gop.current_mode(), cases[i].expected);
    if (cases[i].expected == cases[i].current) {
      EXPECT_TRUE(gop.set_mode_calls.empty());
    }
  }
}

TEST_F(graphics_test, ListShowsEveryModeAndWaitsForAKey) {
  fake::gop_device &gop = device(
      {{640, 480, rgb}, {800, 600, bgr}, {1024, 768, bitmask, rgb565}, {1280, 720, blt}, {1920, 1080, 9},
       {320, 200, bgr}},
      1);
  // Mode 5 still counts in the "0-5" of the heading but gets no line of its own, because its query
  // fails.
  gop.failing_queries = {5};
  fw.push_key(EFI_INPUT_KEY{0, u'x'}, 2500000);
  request(efi::graphics_list, 3);
  efi::stub_loglevel = 4;  // "quiet" does not hide the list
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(out(),
            "Available graphics modes are 0-5\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "Mode   0   : Resolution 640x480-rgb\n"
            "Mode   1 * : Resolution 800x600-bgr\n"
            "Mode   2   : Resolution 1024x768-16\n"
            "Mode   3  -: Resolution 1280x720-blt\n"
            "Mode   4  -: Resolution 1920x1080-xxx\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  // The key arrives after 2.5 seconds, and the clock stands there instead of at the 10 seconds of
  // the full wait.
  EXPECT_EQ(fw.now_microseconds(), 2500000u) << "a key ends the wait";
  EXPECT_EQ(fw.calls(service::ReadKeyStroke), 1u);
  EXPECT_TRUE(gop.set_mode_calls.empty());
  EXPECT_EQ(block.mode_width, 800);
}

TEST_F(graphics_test, ListWithoutAKeyGoesOnAfterTenSeconds) {
  device(ramfb, 0);
  request(efi::graphics_list);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(fw.now_microseconds(), 10000000u);
  // The ten seconds pass in the wait for an event and not in Stall. A timeout is the normal end of
  // the list, so no key is read and no error is printed.
  EXPECT_EQ(fw.stalled_microseconds(), 0u);
  EXPECT_EQ(fw.calls(service::ReadKeyStroke), 0u);
  EXPECT_EQ(out().find("ERROR"), std::string::npos);
}

TEST_F(graphics_test, ListWhoseKeyWaitFailsStallsTenSeconds) {
  device(ramfb, 0);
  fw.fail(service::WaitForEvent, 1, EFI_DEVICE_ERROR);
  request(efi::graphics_list);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  const std::string text = out();
  // The match includes the end of the prompt, so the error must follow it directly. A wait that
  // fails, unlike one that times out, falls back to a fixed stall so that the list can still be
  // read.
  EXPECT_NE(text.find("(or wait 10 seconds)\nEFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(fw.stalled_microseconds(), 10000000u);
}

class graphics_no_console_input_test : public stub_test {
 protected:
  // The configuration goes in through the base constructor, so the firmware has no console input
  // from the start. config() is static because it runs before the object's base is built.
  graphics_no_console_input_test() : stub_test(config()) {}
  static fake::config config() {
    fake::config cfg;
    cfg.console_input = false;
    return cfg;
  }
};

TEST_F(graphics_no_console_input_test, ListStallsInstead) {
  fake::gop_device gop(fw, ramfb, 0);
  efi::graphics_request = {efi::graphics_list, 0, 0, -1, 0};
  // With a single device the list holds one handle, so its size is known without a probe.
  UINTN size = sizeof(EFI_HANDLE);
  efi::display_info_block block{};
  ASSERT_EQ(efi::configure_graphics_output(&block, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_SUCCESS);
  EXPECT_NE(fw.plain_output().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"),
            std::string::npos);
  EXPECT_EQ(fw.stalled_microseconds(), 10000000u);
  // Missing console input is noticed before the timer event is created, so there is no event to
  // close either.
  EXPECT_EQ(fw.calls(service::CreateEvent), 0u);
  EXPECT_EQ(fw.leak_report(), "");
}

class graphics_wait_key_test : public stub_test {};

TEST_F(graphics_wait_key_test, KeyOrTimeout) {
  EFI_INPUT_KEY key{};
  fw.push_key(EFI_INPUT_KEY{0x17, u'q'}, 300);
  EXPECT_EQ(efi::wait_key_timeout(1000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(key.UnicodeChar, u'q');
  EXPECT_EQ(fw.now_microseconds(), 300u);
  // The first call consumed the key, so this one runs its full 1000 microseconds from 300 and ends
  // at 1300.
  EXPECT_EQ(efi::wait_key_timeout(1000, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw.now_microseconds(), 1300u);
  EXPECT_EQ(fw.leak_report(), "") << "the timer event is closed";
}

TEST_F(graphics_wait_key_test, FailingServices) {
  EFI_INPUT_KEY key{};
  fw.fail(service::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi::wait_key_timeout(1000, &key), EFI_OUT_OF_RESOURCES);
  // Without an event there is nothing to close. The later failures in this test happen after
  // creation and must each close theirs.
  EXPECT_EQ(fw.calls(service::CloseEvent), 0u);

  fw.fail(service::SetTimer, 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi::wait_key_timeout(1000, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.calls(service::WaitForEvent), 0u);

  fw.fail(service::WaitForEvent, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi::wait_key_timeout(1000, &key), EFI_DEVICE_ERROR);

  // The key is ready at once, so the wait succeeds and the call gets as far as the failing read.
  fw.push_key(EFI_INPUT_KEY{0, u'a'}, 0);
  fw.fail(service::ReadKeyStroke, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi::wait_key_timeout(1000, &key), EFI_DEVICE_ERROR);

  // Four calls were made and three of them created an event: those that failed in SetTimer,
  // WaitForEvent and ReadKeyStroke.
  EXPECT_EQ(fw.calls(service::CloseEvent), 3u);
  EXPECT_EQ(fw.leak_report(), "");
}

class graphics_display_info_test : public stub_test {};

TEST_F(graphics_display_info_test, AllocatedZeroedAndInstalledThenWithdrawn) {
  efi::display_info_block *block = efi::arm_alloc_display_info();
  ASSERT_NE(block, nullptr);
  uint8_t zero[64] = {};
  EXPECT_EQ(0, std::memcmp(block, zero, 64));
  EXPECT_EQ(fw.config_table(efi::DISPLAY_INFO_TABLE_GUID), block);
  const auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  // Runtime services data stays reserved after boot services end, so the operating system can
  // still read the block through the configuration table.
  EXPECT_EQ(live[0].memory_type, EfiRuntimeServicesData);
  EXPECT_EQ(live[0].size, 64u);

  // Freeing has two effects, and both are checked: the table entry is withdrawn and the memory is
  // returned. An entry left behind would point at freed memory.
  efi::arm_free_display_info(block);
  EXPECT_EQ(fw.config_table(efi::DISPLAY_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.leak_report(), "");

  const uint32_t calls = fw.call_log().size();
  efi::arm_free_display_info(nullptr);
  // An equal length of the call log shows that a null block causes no firmware call at all, so a
  // caller may pass on a failed allocation.
  EXPECT_EQ(fw.call_log().size(), calls);
}

TEST_F(graphics_display_info_test, FailuresLeaveNothingBehind) {
  fw.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi::arm_alloc_display_info(), nullptr);
  // The call above stopped at its allocation, so this is the first attempt to install the table.
  // When it fails, the block already allocated must be freed, which the leak report below
  // confirms.
  fw.fail(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi::arm_alloc_display_info(), nullptr);
  EXPECT_EQ(fw.config_table(efi::DISPLAY_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.leak_report(), "");
  EXPECT_EQ(fw.plain_output(), "");
}

}  // namespace

// PCI DMA quiescing: which devices lose their drivers, which bridges stop
// bus mastering, in which order, and the failure paths.
#include "efi/pci.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/host/efi/stub_fixture.h"
#include "tests/host/fake_firmware/fake_pci.h"

namespace {

using fake::service;

// Runs efi::quiesce_pci_dma on fake PCI devices and checks the two passes it makes over the handle
// list: the first disconnects drivers, the second clears bus mastering on bridges. A test creates
// its devices, sets the fault it wants on fw or on a device, makes the call, then reads the traces
// left behind. fw keeps the disconnected handles, the call log and the printed text, while a
// device keeps its own config space and writes. Creation order matters, because the expected
// disconnections and the numbered service failures are written in that order.
constexpr uint16_t host_bridge = 0x0600;
constexpr uint16_t p2p_bridge = 0x0604;
constexpr uint16_t ethernet = 0x0200;
// Same base class 0x03 as the next constant, other subclass. A 0x0300 device is expected to keep
// its driver and a 0x0380 one to lose it, so a test on the base class alone would be wrong.
constexpr uint16_t vga = 0x0300;
constexpr uint16_t other_display = 0x0380;

class pci_test : public stub_test {
 protected:
  // The default command word 0x0007 has I/O, memory and bus mastering enabled (bits 0 to 2); with
  // bit 2 cleared it reads 0x0003. The device sits behind a unique_ptr so that the returned
  // reference stays valid when the vector grows.
  fake::pci_device &device(uint32_t bus, uint32_t dev, uint16_t class_word, uint16_t command = 0x0007) {
    devices.push_back(std::make_unique<fake::pci_device>(fw, bus, dev, class_word, command));
    return *devices.back();
  }

  std::vector<EFI_HANDLE> handles(std::initializer_list<const fake::pci_device *> list) {
    std::vector<EFI_HANDLE> out;
    for (const fake::pci_device *d : list) out.push_back(d->handle());
    return out;
  }

  std::vector<std::unique_ptr<fake::pci_device>> devices;
};

TEST_F(pci_test, NoPciDevicesNoOutputNoAllocation) {
  efi::quiesce_pci_dma();
  EXPECT_EQ(fw.calls(service::LocateHandle), 1u);
  EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
  EXPECT_EQ(fw.plain_output(), "");
}

TEST_F(pci_test, DevicesOffBusZeroLoseTheirDriversAndBridgesStopBusMastering) {
  // The machine that edk2 shows with a pci-bridge and a NIC behind it, plus
  // display controllers and a second bridge behind the first.
  fake::pci_device &host = device(0, 0, host_bridge);
  fake::pci_device &bridge = device(0, 1, p2p_bridge);
  fake::pci_device &nic = device(1, 1, ethernet);
  fake::pci_device &vga_display = device(1, 2, vga);
  fake::pci_device &display = device(1, 3, other_display);
  fake::pci_device &inner_bridge = device(1, 4, p2p_bridge, 0x0003);  // bus mastering already off
  fake::pci_device &bus0_nic = device(0, 2, ethernet);

  efi::quiesce_pci_dma();

  // bus0_nic and host are absent because they sit on bus 0, vga_display because of its class. The
  // comparison covers the order too.
  EXPECT_EQ(fw.disconnected, handles({&nic, &display, &inner_bridge}));
  ASSERT_EQ(bridge.writes.size(), 1u);
  EXPECT_EQ(bridge.writes[0].offset, 0x04u);
  EXPECT_EQ(bridge.writes[0].value, 0x0003);
  EXPECT_EQ(bridge.config16(0x04), 0x0003);
  for (const fake::pci_device *d : {&host, &nic, &vga_display, &display, &inner_bridge, &bus0_nic}) {
    EXPECT_TRUE(d->writes.empty());
    EXPECT_EQ(d->config16(0x04), d == &inner_bridge ? 0x0003 : 0x0007);
  }
  // Every disconnection comes before the first bridge write.
  const auto &log = fw.call_log();
  // base() of a reverse iterator points one past the element found, so this is the index after the
  // last disconnection: 10 if that was entry 9, and 0 if there was none.
  const size_t last_disconnect =
      std::find(log.rbegin(), log.rend(), service::DisconnectController).base() - log.begin();
  EXPECT_LE(last_disconnect, bridge.write_log_positions[0]);
  EXPECT_EQ(fw.plain_output(), "");
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(pci_test, OnlyBusMasterEnableChanges) {
  fake::pci_device &bridge = device(0, 1, p2p_bridge, 0xffff);
  efi::quiesce_pci_dma();
  // 0xffff without bit 2 (0x0004): the other fifteen bits must come back as read.
  EXPECT_EQ(bridge.config16(0x04), 0xfffb);
}

TEST_F(pci_test, DevicesThatCannotBeReadAreSkippedSilently) {
  fake::pci_device &no_location = device(1, 1, ethernet);
  no_location.location_status = EFI_DEVICE_ERROR;
  fake::pci_device &no_class = device(1, 2, ethernet);
  no_class.failing_reads = {0x0a};
  fake::pci_device &bridge_no_class = device(0, 3, p2p_bridge);
  bridge_no_class.failing_reads = {0x0a};
  fake::pci_device &bridge_no_command = device(0, 4, p2p_bridge);
  // Without the old command word there is no value to clear the bit in, so no write may follow.
  bridge_no_command.failing_reads = {0x04};
  fake::pci_device &fine = device(2, 1, ethernet);
  fake::pci_device &fine_bridge = device(0, 5, p2p_bridge);
  // The failing location does not stop pass 2: a bridge whose location
  // cannot be read still has bus mastering cleared.
  fake::pci_device &bridge_no_location = device(0, 6, p2p_bridge);
  bridge_no_location.location_status = EFI_UNSUPPORTED;

  efi::quiesce_pci_dma();
  EXPECT_EQ(fw.disconnected, handles({&fine}));
  EXPECT_TRUE(bridge_no_class.writes.empty());
  EXPECT_TRUE(bridge_no_command.writes.empty());
  EXPECT_EQ(fine_bridge.config16(0x04), 0x0003);
  EXPECT_EQ(bridge_no_location.config16(0x04), 0x0003);
  EXPECT_EQ(fw.plain_output(), "");
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(pci_test, HandleWithoutTheProtocolIsSkippedInBothPasses) {
  fake::pci_device &nic = device(1, 1, ethernet);
  fake::pci_device &bridge = device(0, 1, p2p_bridge);
  // HandleProtocol calls: pass 1 nic, bridge; pass 2 nic, bridge.
  fw.fail(service::HandleProtocol, 1, EFI_UNSUPPORTED);
  fw.fail(service::HandleProtocol, 4, EFI_UNSUPPORTED);
  efi::quiesce_pci_dma();
  // Call 1 hides the nic from pass 1 and call 4 the bridge from pass 2. The nic is still seen in
  // pass 2, but it is no bridge.
  EXPECT_TRUE(fw.disconnected.empty());
  EXPECT_TRUE(bridge.writes.empty());
  EXPECT_TRUE(nic.writes.empty());
}

TEST_F(pci_test, FailedDisconnectionsAndBridgeWritesDoNotStopTheWalk) {
  fake::pci_device &nic1 = device(1, 1, ethernet);
  fake::pci_device &bridge1 = device(0, 1, p2p_bridge);
  fake::pci_device &bridge2 = device(0, 2, p2p_bridge);
  fake::pci_device &bridge3 = device(0, 3, p2p_bridge);
  fake::pci_device &nic2 = device(2, 1, ethernet);
  fw.disconnect_status = EFI_DEVICE_ERROR;
  bridge1.write_status = EFI_DEVICE_ERROR;
  bridge2.write_status = EFI_UNSUPPORTED;
  efi::quiesce_pci_dma();
  EXPECT_EQ(fw.disconnected, handles({&nic1, &nic2}));
  EXPECT_EQ(bridge1.writes.size(), 1u);
  EXPECT_EQ(bridge2.writes.size(), 1u);
  EXPECT_EQ(bridge3.config16(0x04), 0x0003);
  // Two lines for the two failed bridge writes; the failed disconnections print nothing.
  EXPECT_EQ(fw.plain_output(),
            "EFI stub: ERROR: Failed to disable PCI busmastering\n"
            "EFI stub: ERROR: Failed to disable PCI busmastering\n");
  EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(pci_test, HandleListFailures) {
  fake::pci_device &bridge = device(0, 1, p2p_bridge);
  struct {
    service s;
    uint32_t nth;  // counted within one call of quiesce_pci_dma
    const char *line;
  } cases[] = {
      {service::LocateHandle, 1, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
      {service::AllocatePool, 1, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
      {service::LocateHandle, 2, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(fake::service_name(c.s));
    fw.clear_output();
    // The fake counts calls over its whole life, so the position is made relative to now. In the
    // third case LocateHandle has already run twice, once per earlier case, so call 4 fails: the
    // one that fetches the handles.
    fw.fail(c.s, fw.calls(c.s) + c.nth, EFI_DEVICE_ERROR);
    efi::quiesce_pci_dma();
    EXPECT_EQ(fw.plain_output(), c.line);
    EXPECT_TRUE(bridge.writes.empty());
    EXPECT_EQ(fw.leak_report(), "");
  }
}

}  // namespace

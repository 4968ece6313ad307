// The bridge of this run's path (uhid or usbhid) seen from user space through the kernel's hidraw
// driver and hidapi, with a scripted responder: what hidapi sends must reach the responder byte for
// byte, what the responder answers must come back byte for byte, and a refusal or an unplug must
// fail the transfer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/vm/guest_support.h"
#include "tests/vm/virtual_device.h"

namespace qx14::vm {
namespace {

using Report = std::array<uint8_t, 19>;

struct Script {
  std::vector<std::vector<uint8_t>> received;  // SET_REPORT payloads
  Report answer{};                             // GET_REPORT reply
  bool refuse = false;
  int get_size = 0;                            // size the bridge asked for
};

FeatureResponder ScriptedResponder(Script* s) {
  return {
      [s](const uint8_t* r, int size) {
        if (s->refuse) return false;
        s->received.emplace_back(r, r + size);
        return true;
      },
      [s](uint8_t* r, int size) {
        if (s->refuse) return false;
        s->get_size = size;
        std::copy(s->answer.begin(), s->answer.begin() + std::min<int>(size, 19), r);
        return true;
      },
  };
}

std::string WaitForNode(uint16_t vendor, uint16_t product, bool present) {
  return WaitForHidraw(vendor, product, present);
}

class HidrawBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hid_init(), 0);
    std::string error;
    ASSERT_TRUE(device->Create(&error)) << error;
    path = WaitForNode(0xFF4D, 0xF538, true);
    ASSERT_FALSE(path.empty()) << "no hidraw node for the " << PathName(CurrentPath()) << " device";
    hid = hid_open_path(path.c_str());
    ASSERT_NE(hid, nullptr) << path;
  }
  void TearDown() override {
    if (hid) hid_close(hid);
    device->Destroy();
  }

  Script script;
  std::unique_ptr<VirtualDevice> device = MakeVirtualDevice(CurrentPath(), PlugIdentity{}, ScriptedResponder(&script));
  std::string path;
  hid_device* hid = nullptr;
};

TEST_F(HidrawBridge, EnumeratesWithItsIdsAndName) {
  hid_device_info* list = hid_enumerate(0xFF4D, 0xF538);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr) << "one instrument, one entry";
  EXPECT_EQ(list->vendor_id, 0xFF4D);
  EXPECT_EQ(list->product_id, 0xF538);
  // uhid: no USB parent, hidapi takes the HID name; usbhid: the USB device's product string.
  ASSERT_NE(list->product_string, nullptr);
  EXPECT_EQ(std::wstring(list->product_string), L"QX-14 tweezers");
  EXPECT_EQ(std::string(list->path).rfind("/dev/hidraw", 0), 0u) << list->path;
  hid_free_enumeration(list);
  const auto c = device->counters();
  EXPECT_EQ(c.get_reports + c.set_reports, 0) << "no report asked for or sent at plug-in";
}

TEST_F(HidrawBridge, KernelParsesTheReportDescriptorWeGave) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int size = 0;
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
  hidraw_report_descriptor desc{};
  desc.size = static_cast<uint32_t>(size);
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, &desc), 0);
  close(fd);
  EXPECT_EQ(std::vector<uint8_t>(desc.value, desc.value + desc.size), InstrumentReportDescriptor());
}

TEST_F(HidrawBridge, SetFeatureArrivesWithReportNumberFirst) {
  Report out{};
  std::iota(out.begin() + 1, out.end(), uint8_t{0xA1});  // report number 0, then 18 bytes
  ASSERT_EQ(hid_send_feature_report(hid, out.data(), out.size()), 19) << hid_error(hid);
  {
    auto lock = device->Hold();
    ASSERT_EQ(script.received.size(), 1u);
    EXPECT_EQ(script.received[0], std::vector<uint8_t>(out.begin(), out.end()));
  }
  // On the wire: uhid passes the report number along; usbhid leaves it out of the 18 data bytes
  // of SET_REPORT and names it in wValue.
  const auto c = device->counters();
  EXPECT_EQ(c.set_wire_length, CurrentPath() == Path::Uhid ? 19 : 18);
  EXPECT_EQ(c.report_number, 0);
}

TEST_F(HidrawBridge, GetFeatureReturnsTheResponderAnswer) {
  {
    auto lock = device->Hold();
    std::iota(script.answer.begin() + 1, script.answer.end(), uint8_t{0x30});
    script.answer[18] = 0;  // status: finished
  }
  Report in{};
  in.fill(0xEE);
  in[0] = 0;
  ASSERT_EQ(hid_get_feature_report(hid, in.data(), in.size()), 19) << hid_error(hid);
  {
    auto lock = device->Hold();
    EXPECT_EQ(in, script.answer);
    EXPECT_EQ(script.get_size, 19);
  }
  // uhid's reply carries the report number; over usbhid the device sends 18 bytes and the kernel
  // puts the number in front.
  const auto c = device->counters();
  EXPECT_EQ(c.get_wire_length, CurrentPath() == Path::Uhid ? 19 : 18);
  EXPECT_EQ(c.report_number, 0);
}

TEST_F(HidrawBridge, RefusedReportsFailTheTransfer) {
  {
    auto lock = device->Hold();
    script.refuse = true;
  }
  Report buf{};
  EXPECT_LT(hid_send_feature_report(hid, buf.data(), buf.size()), 0);
  EXPECT_LT(hid_get_feature_report(hid, buf.data(), buf.size()), 0);
  EXPECT_EQ(device->counters().failed_replies, 2);
}

TEST_F(HidrawBridge, UnplugFailsTransfersAndReplugShowsTheDeviceAgain) {
  device->Destroy();
  EXPECT_TRUE(WaitForNode(0xFF4D, 0xF538, false).empty()) << "still enumerated after destroy";
  Report buf{};
  EXPECT_LT(hid_send_feature_report(hid, buf.data(), buf.size()), 0);
  EXPECT_LT(hid_get_feature_report(hid, buf.data(), buf.size()), 0);
  hid_close(hid);
  hid = nullptr;

  std::string error;
  ASSERT_TRUE(device->Create(&error)) << error;
  path = WaitForNode(0xFF4D, 0xF538, true);
  ASSERT_FALSE(path.empty());
  hid = hid_open_path(path.c_str());
  ASSERT_NE(hid, nullptr);
  EXPECT_EQ(hid_send_feature_report(hid, buf.data(), buf.size()), 19) << hid_error(hid);
}

TEST(HidrawBridgeUnplug, ResponderMayUnplugInTheMiddleOfATransfer) {
  // The instrument vanishes while the kernel waits for its answer: the pending transfer fails,
  // the node goes away, and the same bridge can plug the device in again.
  ASSERT_EQ(hid_init(), 0);
  std::unique_ptr<VirtualDevice> device;
  bool vanish = true;
  device = MakeVirtualDevice(
      CurrentPath(), PlugIdentity{}, FeatureResponder{[](const uint8_t*, int) { return true; },
                                       [&](uint8_t* r, int size) {
                                         if (vanish) device->Destroy();
                                         std::fill(r + 1, r + size, 0);
                                         return true;
                                       }});
  std::string error;
  ASSERT_TRUE(device->Create(&error)) << error;
  std::string path = WaitForNode(0xFF4D, 0xF538, true);
  ASSERT_FALSE(path.empty());
  hid_device* hid = hid_open_path(path.c_str());
  ASSERT_NE(hid, nullptr);
  Report buf{};
  EXPECT_LT(hid_get_feature_report(hid, buf.data(), buf.size()), 0);
  EXPECT_FALSE(device->Created());
  EXPECT_TRUE(WaitForNode(0xFF4D, 0xF538, false).empty());
  hid_close(hid);

  {
    auto lock = device->Hold();
    vanish = false;
  }
  ASSERT_TRUE(device->Create(&error)) << error;
  path = WaitForNode(0xFF4D, 0xF538, true);
  ASSERT_FALSE(path.empty());
  hid = hid_open_path(path.c_str());
  ASSERT_NE(hid, nullptr);
  EXPECT_EQ(hid_get_feature_report(hid, buf.data(), buf.size()), 19) << hid_error(hid);
  hid_close(hid);
  device->Destroy();
}

}  // namespace
}  // namespace qx14::vm

// The simulated backend: plugging, unplugging, the device list, links and notices.

#include "sim/sim_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "device/commands.h"

namespace qx14::sim {
namespace {

// Builds a report that is zero except for the command code in its last byte, index 18. The code
// travels at the very end, so the whole report has to be sent for the command to arrive.
std::array<uint8_t, kSimReportSize> PollStart() {
  std::array<uint8_t, kSimReportSize> r{};
  r[18] = cmdPollStart;
  return r;
}

TEST(SimBackend, ScanListsPluggedDevicesInPlugOrderAndNotifiesAtOnce) {
  SimBackend backend;
  int notices = 0;
  // The handler counts into a local by reference, and the count is checked right after each call,
  // so a notice has to be delivered inside the call that causes it, not later or from a queue.
  backend.SetNoticeHandler([&] { ++notices; });
  Instrument a, b;
  const auto ka = backend.Plug(&a);
  EXPECT_EQ(notices, 1);
  const auto mouse = backend.Plug(nullptr, 0x046D, 0xC077);
  const auto broken = backend.PlugUnidentifiable("HidD_GetAttributes: device not functioning");
  const auto kb = backend.Plug(&b);
  EXPECT_EQ(notices, 4);

  // Four plugs gave four notices and four entries. The device that cannot be identified keeps its
  // place in the list and carries its error text instead of being left out.
  auto present = backend.Scan();
  ASSERT_EQ(present.size(), 4u);
  EXPECT_EQ(present[0].key, ka);
  EXPECT_EQ(present[0].vendor_id, kInstrumentVendorId);
  EXPECT_EQ(present[0].product_id, kInstrumentProductId);
  EXPECT_TRUE(present[0].identified);
  EXPECT_EQ(present[1].key, mouse);
  EXPECT_EQ(present[1].vendor_id, 0x046D);
  EXPECT_EQ(present[2].key, broken);
  EXPECT_FALSE(present[2].identified);
  EXPECT_EQ(present[2].error, "HidD_GetAttributes: device not functioning");
  EXPECT_EQ(present[3].key, kb);
  EXPECT_NE(ka, kb);

  backend.Unplug(ka);
  EXPECT_EQ(notices, 5);
  EXPECT_FALSE(backend.IsPlugged(ka));
  EXPECT_TRUE(backend.IsPlugged(kb));
  present = backend.Scan();
  ASSERT_EQ(present.size(), 3u);
  // The remaining devices close up in plug order, so the mouse moves from index 1 to index 0. A
  // position in the list is therefore no lasting name for a device; the key is.
  EXPECT_EQ(present[0].key, mouse);

  backend.Unplug(ka);  // already gone: no notice
  EXPECT_EQ(notices, 5);
  backend.UnplugAll();
  EXPECT_TRUE(backend.Scan().empty());
  // Three devices were still plugged, yet the count goes only from 5 to 6: UnplugAll sends one
  // notice for the whole batch.
  EXPECT_EQ(notices, 6);
  EXPECT_FALSE(backend.Physical());
}

TEST(SimBackend, LinkReachesTheInstrumentUntilUnplugged) {
  SimBackend backend;
  Instrument inst;
  const auto key = backend.Plug(&inst);
  auto link = backend.Connect(backend.Scan()[0]);
  std::string error;
  EXPECT_EQ(link->Open(&error), OpenStatus::Ok);
  EXPECT_EQ(link->FeatureReportByteLength(), 19);
  auto report = PollStart();
  EXPECT_TRUE(link->SetFeature(report.data(), 19));
  EXPECT_TRUE(link->GetFeature(report.data(), 19));
  // One send and one read leave the count at 1, because only commands are counted, while the
  // traffic log holds both transfers.
  EXPECT_EQ(inst.CommandsReceived(), 1);

  backend.Unplug(key);
  EXPECT_EQ(link->FeatureReportByteLength(), 0);
  EXPECT_FALSE(link->SetFeature(report.data(), 19));
  EXPECT_FALSE(link->GetFeature(report.data(), 19));
  EXPECT_EQ(link->Open(&error), OpenStatus::Failed);
  EXPECT_NE(error.find("open"), std::string::npos);
  EXPECT_EQ(inst.CommandsReceived(), 1);
  EXPECT_EQ(inst.Traffic().size(), 2u);  // nothing after the unplug reached it

  // Plugged in again: a new key and a new link; the old link stays dead.
  const auto again = backend.Plug(&inst);
  EXPECT_NE(again, key);
  EXPECT_EQ(link->FeatureReportByteLength(), 0);
  auto fresh = backend.Connect(backend.Scan()[0]);
  EXPECT_EQ(fresh->FeatureReportByteLength(), 19);
}

// Without the udev rule every open is refused for lack of permission, with the reason; the rule's
// "change" notice reaches the handler, and then the same device opens.
TEST(SimBackend, DeniedAccessRefusesOpensUntilAllowed) {
  SimBackend backend;
  int notices = 0;
  backend.SetNoticeHandler([&] { ++notices; });
  Instrument instrument;
  backend.Plug(&instrument);
  // The entry is taken before access is denied, so Connect gets a normal device and still returns
  // a link. The refusal comes from Open.
  const HidPresentDevice present = backend.Scan().front();

  backend.SetAccessible(false);
  auto link = backend.Connect(present);
  std::string error;
  EXPECT_EQ(link->Open(&error), OpenStatus::AccessDenied);
  EXPECT_EQ(error, "open " + present.key + ": Permission denied");

  // The plug has already raised a notice, so the count is compared with a baseline. Allowing
  // access and sending the change notice together add exactly one.
  const int before = notices;
  backend.SetAccessible(true);
  backend.ChangeNotice();
  EXPECT_EQ(notices, before + 1);
  // The link made while access was denied now opens, so permission has to be looked up at each
  // Open and not fixed when the link is created.
  EXPECT_EQ(link->Open(&error), OpenStatus::Ok);
}

TEST(SimBackend, DevicesWithoutAnInstrumentHaveNoFeatureReports) {
  SimBackend backend;
  backend.Plug(nullptr, 0x046D, 0xC077);
  backend.PlugUnidentifiable("open: Permission denied");
  for (const auto& d : backend.Scan()) {
    auto link = backend.Connect(d);
    uint8_t report[19] = {};
    EXPECT_EQ(link->FeatureReportByteLength(), 0);
    EXPECT_FALSE(link->SetFeature(report, 19));
    EXPECT_FALSE(link->GetFeature(report, 19));
  }
  // A key that is no longer (or never was) present gives an unplugged link.
  HidPresentDevice stale;
  // Only the key is filled in, because Connect must cope with a key that matches no plugged device
  // by returning a link whose Open fails, not a null pointer.
  stale.key = "sim-999";
  std::string error;
  EXPECT_EQ(backend.Connect(stale)->Open(&error), OpenStatus::Failed);
}

TEST(SimBackend, VanishFaultUnplugsTheInstrumentsSlot) {
  SimBackend backend;
  int notices = 0;
  backend.SetNoticeHandler([&] { ++notices; });
  Instrument inst, other;
  const auto key = backend.Plug(&inst);
  const auto other_key = backend.Plug(&other);
  auto link = backend.Connect(backend.Scan()[0]);
  // With 1 armed, one more command is still received before the instrument goes, which is why the
  // send below succeeds and the read after it fails.
  inst.faults.vanish_after = 1;
  auto report = PollStart();
  EXPECT_TRUE(link->SetFeature(report.data(), 19));  // received, then gone
  EXPECT_FALSE(backend.IsPlugged(key));
  EXPECT_TRUE(backend.IsPlugged(other_key));
  // Two plugs and the vanishing make three: a fault raises the same notice as an unplug by hand.
  EXPECT_EQ(notices, 3);
  EXPECT_FALSE(link->GetFeature(report.data(), 19));
  EXPECT_EQ(link->FeatureReportByteLength(), 0);
}

TEST(SimBackend, LinksAndInstrumentsOutliveTheBackendSafely) {
  Instrument inst;
  // Declared outside the block so that the link is still held when the backend is destroyed at the
  // closing brace.
  std::unique_ptr<HidLink> link;
  {
    SimBackend backend;
    backend.Plug(&inst);
    link = backend.Connect(backend.Scan()[0]);
  }
  auto report = PollStart();
  EXPECT_EQ(link->FeatureReportByteLength(), 0);
  EXPECT_FALSE(link->SetFeature(report.data(), 19));
  // The callback stays installed on the instrument after the backend is gone, so whatever it
  // refers to must not depend on the backend still existing.
  ASSERT_TRUE(inst.on_vanish);
  inst.on_vanish();  // nobody left to unplug: harmless
  EXPECT_EQ(inst.CommandsReceived(), 0);
}

}  // namespace
}  // namespace qx14::sim

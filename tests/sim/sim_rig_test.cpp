// The rig of qx14ctl --sim and the demo: every instrument gets the settings, the backend takes
// the ones that concern it, and plugging may be left to the caller.

#include "sim/sim_rig.h"

#include <gtest/gtest.h>

#include <set>

#include "device/commands.h"

namespace qx14::sim {
namespace {

TEST(SimRig, EveryInstrumentAndTheBackendFollowTheSettings) {
  SimSettings settings;
  settings.instruments = 3;
  settings.low_battery = true;
  settings.latency_us = 7;
  settings.fault = "silent";
  settings.physical = true;
  settings.no_access = true;
  SimRig rig(settings);
  ASSERT_EQ(rig.InstrumentCount(), 3u);

  std::set<uint8_t> last_identity_bytes;
  for (size_t i = 0; i < rig.InstrumentCount(); ++i) {
    SCOPED_TRACE(i);
    Instrument& inst = rig.InstrumentAt(i);
    EXPECT_EQ(inst.battery_reading, Instrument::kLowBatteryReading);
    EXPECT_EQ(inst.latency_us, 7);
    uint8_t reply[kSimReportSize] = {};
    EXPECT_FALSE(inst.GetFeature(reply, kSimReportSize));
    last_identity_bytes.insert(inst.id_bank_b[5]);
  }
  EXPECT_EQ(last_identity_bytes.size(), 3u) << "identities must differ";

  const auto backend = rig.MakeBackend();
  EXPECT_TRUE(backend->Physical());
  EXPECT_FALSE(backend->Accessible());
  const auto present = backend->Scan();
  ASSERT_EQ(present.size(), 3u);
  EXPECT_EQ(present[0].key, "sim-1");
  EXPECT_EQ(present[2].key, "sim-3");
}

TEST(SimRig, DefaultsMakeOneOrdinaryInstrumentOnAnOrdinaryBackend) {
  SimRig rig(SimSettings{});
  ASSERT_EQ(rig.InstrumentCount(), 1u);
  EXPECT_FALSE(rig.InstrumentAt(0).faults.Pending());
  const auto backend = rig.MakeBackend();
  EXPECT_FALSE(backend->Physical());
  EXPECT_TRUE(backend->Accessible());
  EXPECT_EQ(backend->Scan().size(), 1u);
}

// The demo plugs its instrument from the simulator window, a moment after start.
TEST(SimRig, PluggingMayBeLeftToTheCaller) {
  SimRig rig(SimSettings{});
  const auto backend = rig.MakeBackend(SimRig::Plugged::None);
  EXPECT_TRUE(backend->Scan().empty());
  const std::string key = backend->Plug(&rig.InstrumentAt(0));
  EXPECT_TRUE(backend->IsPlugged(key));
}

}  // namespace
}  // namespace qx14::sim

#pragma once
// A link to a simulated instrument, with the desktop stand-in for its log, pauses and boxes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"
#include "tests/support/fake_port.h"

namespace qx14::testing {

class InstrumentRig : public ::testing::Test {
 protected:
  void SetUp() override {
    key = backend.Plug(&inst);
    const HidPresentDevice present = backend.Scan().front();
    device = std::make_unique<HidDevice>(nullptr, present, backend.Connect(present), false);
    link.CurrentDevice = device.get();
  }
  void TearDown() override { link.CurrentDevice = nullptr; }

  // The traffic as letters: S/G a send/read that succeeded, s/g one that failed, ! one that threw.
  std::string Pattern() const {
    std::string out;
    for (const auto& t : inst.Traffic()) {
      if (!out.empty()) out += ' ';
      if (t.threw)
        out += '!';
      else if (t.kind == sim::Transfer::Set)
        out += t.ok ? 'S' : 's';
      else
        out += t.ok ? 'G' : 'g';
    }
    return out;
  }
  int Count(sim::Transfer::Kind kind) const {
    return static_cast<int>(std::count_if(inst.Traffic().begin(), inst.Traffic().end(),
                                          [kind](const sim::Transfer& t) { return t.kind == kind; }));
  }

  FakePort panel;
  InstrumentLink link{panel};  // after its desktop
  sim::Instrument inst;
  sim::Instrument::Subscription armed;  // a fault armed for an exact point of the traffic
  sim::SimBackend backend;
  std::string key;
  std::unique_ptr<HidDevice> device;
};

}  // namespace qx14::testing

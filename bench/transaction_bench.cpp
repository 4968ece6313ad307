// Round trips of the command transaction, a device-real read and a whole poll tick against the
// simulated instrument. The instrument answers at once (latency 0 unless given), so this measures
// the tool's own cost.

#include <benchmark/benchmark.h>

#include <QString>
#include <cstdio>
#include <memory>

#include "bench/rigs.h"
#include "device/commands.h"
#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "platform/port.h"
#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"

namespace {

using namespace qx14;

// The link's desktop without a window: log lines are dropped, the protocol's pauses are real
// (they are part of the cost), a box goes to standard error so that it is not missed.
class BenchDesktop : public Desktop {
 public:
  void LogLine(const QString&) override {}
  void MessageBox(const QString& text, const QString& caption, BoxIcon) override {
    std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
  }
  bool QuestionBox(const QString&) override { return false; }
};

// A link to one simulated instrument for the length of a benchmark.
class Attached {
 public:
  explicit Attached(int latency_us) {
    inst_.latency_us = latency_us;
    backend_.Plug(&inst_);
    const HidPresentDevice present = backend_.Scan().front();
    device_ = std::make_unique<HidDevice>(nullptr, present, backend_.Connect(present), false);
    link_.CurrentDevice = device_.get();
  }
  ~Attached() { link_.CurrentDevice = nullptr; }
  sim::Instrument& Instrument() { return inst_; }
  InstrumentLink& Link() { return link_; }

 private:
  sim::Instrument inst_;
  sim::SimBackend backend_;
  std::unique_ptr<HidDevice> device_;
  BenchDesktop desktop_;
  InstrumentLink link_{desktop_};
};

void BM_SendCommand(benchmark::State& state) {
  Attached rig(static_cast<int>(state.range(0)));
  const auto verify = static_cast<uint8_t>(state.range(1));
  const uint8_t code = verify ? cmdWriteCell : cmdReadCell;
  InstrumentLink& link = rig.Link();
  link.OutReport[1] = 0x01;
  link.OutReport[2] = 0x00;
  link.OutReport[3] = 0x5A;
  for (auto _ : state) {
    bool ok = link.SendCommand(code, verify);
    benchmark::DoNotOptimize(ok);
    // Keep the traffic log from growing without bound across millions of iterations.
    if (rig.Instrument().Traffic().size() > 4096) rig.Instrument().ClearTraffic();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendCommand)->ArgNames({"latency_us", "verify"})->Args({0, 0})->Args({0, 1})->Args({100, 0});

void BM_ReadCellReal(benchmark::State& state) {
  Attached rig(static_cast<int>(state.range(0)));
  InstrumentLink& link = rig.Link();
  for (auto _ : state) {
    double scale = link.ReadCellReal(cellBatteryScale);
    benchmark::DoNotOptimize(scale);
    if (rig.Instrument().Traffic().size() > 4096) rig.Instrument().ClearTraffic();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadCellReal)->ArgName("latency_us")->Arg(0)->Arg(100);

void BM_DecodeDeviceReal(benchmark::State& state) {
  uint8_t c0 = 0xDB, c1 = 0x0F, c2 = 0x49, c3 = 0x40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c0);
    double value = DecodeDeviceReal(c0, c1, c2, c3);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DecodeDeviceReal);

// One poll tick of the window with an instrument attached: every read the display needs.
void BM_PollTick(benchmark::State& state) {
  bench::WindowRig rig(0);
  const std::string not_ready = rig.NotReady();
  if (!not_ready.empty()) {
    state.SkipWithError(not_ready.c_str());
    return;
  }
  for (auto _ : state) {
    rig.Form().Timer1Timer();
    if (rig.Instrument().Traffic().size() > 4096) rig.Instrument().ClearTraffic();
  }
  if (!rig.Box().empty()) state.SkipWithError(("message box: " + rig.Box()).c_str());
}
BENCHMARK(BM_PollTick)->Unit(benchmark::kMicrosecond);

}  // namespace

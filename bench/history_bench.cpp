// The history's pending entry, as a run that writes makes it before the instrument's "not valid"
// mark: opened, written with synchronous=FULL, closed. Into a temporary folder of its own, never
// the developer's history.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <string>

#include "app/history_store.h"

namespace {

using namespace qx14;

HistoryStart BenchStart() {
  HistoryStart s;
  s.started = HistoryTime(std::chrono::system_clock::now());
  s.program = HistoryProgram::Qx14ctl;
  s.program_version = "1.0.0";
  s.image_version = "D1.45";
  s.device = "/dev/hidraw3";
  s.identity = "A0123456789ABCDEF0123456789ABCDEF01D1.44";
  s.version_before = "D1.44";
  s.backup = "/home/u/Documents/qx14/A0123456789ABCDEF0123456789ABCDEF01D1.44_1405_010325.hex";
  return s;
}

// A store in a temporary folder of its own, and one update's entry; a warning ends the benchmark.
struct BenchHistory {
  explicit BenchHistory(benchmark::State& state)
      : store(Location(dir), [&state](const std::string& line) { state.SkipWithError(line.c_str()); }) {
    finish.ended = start.started;
    finish.pages = 226;
  }
  static HistoryLocation Location(const QTemporaryDir& dir) {
    HistoryLocation location;
    location.file = dir.path().toStdString() + "/history.sqlite";
    return location;
  }
  QTemporaryDir dir;
  HistoryStore store;
  const HistoryStart start = BenchStart();
  HistoryFinish finish;
};

// Each begun run is ended again outside the timing, as a run does, so that the log is checkpointed
// between two pending entries as it is between two runs.
void BM_HistoryPendingWrite(benchmark::State& state) {
  BenchHistory h(state);
  h.store.RecordEnded(h.start, h.finish);  // the database exists, as after the first run
  for (auto _ : state) {
    const std::optional<int64_t> id = h.store.RunBegins(h.start);
    state.PauseTiming();
    h.store.RunEnds(id, h.finish);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HistoryPendingWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The completion after the run's end, for comparison.
void BM_HistoryCompletion(benchmark::State& state) {
  BenchHistory h(state);
  for (auto _ : state) {
    state.PauseTiming();
    const std::optional<int64_t> id = h.store.RunBegins(h.start);
    state.ResumeTiming();
    h.store.RunEnds(id, h.finish);
  }
}
BENCHMARK(BM_HistoryCompletion)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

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

// Each begun run is ended again outside the timing, as a run does, so that the log is checkpointed
// between two pending entries as it is between two runs.
void BM_HistoryPendingWrite(benchmark::State& state) {
  QTemporaryDir dir;
  HistoryLocation location;
  location.file = dir.path().toStdString() + "/history.sqlite";
  HistoryStore store(location, [&state](const std::string& line) { state.SkipWithError(line.c_str()); });
  const HistoryStart start = BenchStart();
  HistoryFinish finish;
  finish.ended = start.started;
  finish.pages = 226;
  store.RecordEnded(start, finish);  // the database exists, as after the first run
  for (auto _ : state) {
    const std::optional<int64_t> id = store.RunBegins(start);
    state.PauseTiming();
    store.RunEnds(id, finish);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HistoryPendingWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The completion after the run's end, for comparison.
void BM_HistoryCompletion(benchmark::State& state) {
  QTemporaryDir dir;
  HistoryLocation location;
  location.file = dir.path().toStdString() + "/history.sqlite";
  HistoryStore store(location, [&state](const std::string& line) { state.SkipWithError(line.c_str()); });
  const HistoryStart start = BenchStart();
  HistoryFinish finish;
  finish.ended = start.started;
  finish.pages = 226;
  for (auto _ : state) {
    state.PauseTiming();
    const std::optional<int64_t> id = store.RunBegins(start);
    state.ResumeTiming();
    store.RunEnds(id, finish);
  }
}
BENCHMARK(BM_HistoryCompletion)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

// qx14_bench: the small figures with Google Benchmark, then whole update runs and backups beside
// a bare event loop, then start-up and idle memory of the tool. Ends with one `name: value` line
// per figure. Timings on a shared machine are for reading, never for pass/fail.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/cli_all_run.h"
#include "bench/median.h"
#include "bench/startup_probe.h"
#include "bench/update_run.h"
#include "platform/precise_timer.h"

namespace {

using namespace qx14::bench;

// The lat500 and backup runs use this value. The figure name `update_overhead_lat500us` and the
// run kind `lat500` spell the number out as text, so a new value means renaming both.
constexpr int kLatencyUs = 500;
constexpr double kLegacyTickMs = 15.6;

// The kinds of whole runs, for --runs.
constexpr const char* kRunKinds[] = {"lat0", "cli", "all", "lat500", "backup"};

// The defaults select every kind of whole run. Only the start-up probe has to be asked for,
// through a non-empty `app`.
struct Options {
  std::string app;                   // the tool's executable; empty: no start-up figures
  std::string ctl = QX14_BENCH_CTL;  // qx14ctl, spawned for the --all figures
  int reps = 3;                      // whole runs of each kind; the median counts
  // The kinds of whole runs to make.
  std::set<std::string> runs{std::begin(kRunKinds), std::end(kRunKinds)};
  int startup_runs = 5;
  // No flag sets this one, so the probe gets 2000 unless the default is changed here.
  int idle_ms = 2000;
};

void Usage() {
  std::fprintf(stderr,
               "usage: qx14_bench [--app=PATH] [--reps=N] [--startup-runs=N] [--runs=LIST] [--no-runs] "
               "[--benchmark_...]\n"
               "  --app=PATH        measure start-up and idle memory of this qx14flash\n"
               "  --ctl=PATH        the qx14ctl spawned for the update --all figures (default: the built one)\n"
               "  --reps=N          whole update runs of each kind (default 3), the median counts\n"
               "  --runs=LIST       only these whole runs, comma-separated: lat0, cli, all, lat500, backup\n"
               "  --no-runs         only the Google Benchmark figures (and start-up with --app)\n");
}

// Takes our own flags out of argv; Google Benchmark and Qt get the rest.
bool ParseOptions(int& argc, char** argv, Options& o) {
  // `out` is the next free slot in argv. Foreign arguments slide down over the ones taken here and
  // keep their order, and argv[0] stays put. With `--reps=5 --benchmark_filter=X`, the filter
  // moves from slot 2 to slot 1 and argc drops from 3 to 2.
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&a](const char* name) { return a.substr(std::strlen(name)); };
    if (a.rfind("--app=", 0) == 0) {
      o.app = value("--app=");
    } else if (a.rfind("--ctl=", 0) == 0) {
      o.ctl = value("--ctl=");
    } else if (a.rfind("--reps=", 0) == 0) {
      // atoi turns text without a number into 0, and the lower bound lifts that to 1. Median needs
      // at least one value, so a count of 0 must not reach the pair functions.
      o.reps = std::max(1, std::atoi(value("--reps=").c_str()));
    } else if (a.rfind("--startup-runs=", 0) == 0) {
      o.startup_runs = std::max(1, std::atoi(value("--startup-runs=").c_str()));
    } else if (a.rfind("--runs=", 0) == 0) {
      o.runs.clear();
      // The added comma closes the last name, so the loop finds one comma per name: "lat0,cli"
      // becomes "lat0,cli," and takes two turns. Empty pieces are skipped, which makes a bare
      // `--runs=` select nothing, as `--no-runs` does.
      std::string list = value("--runs=") + ",";
      for (size_t comma; (comma = list.find(',')) != std::string::npos; list.erase(0, comma + 1)) {
        const std::string kind = list.substr(0, comma);
        if (kind.empty()) continue;
        // An unknown name stops the program with the usage text, so that a misspelt kind is not
        // silently left out of the figures.
        if (std::find(std::begin(kRunKinds), std::end(kRunKinds), kind) == std::end(kRunKinds)) return false;
        o.runs.insert(kind);
      }
    } else if (a == "--no-runs") {
      o.runs.clear();
    } else if (a == "--help" || a == "-h") {
      return false;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  // Keeps the C convention that argv ends in a null pointer. `out` never exceeds the old argc, so
  // the slot exists.
  argv[argc] = nullptr;
  return true;
}

// Keeps every result beside the usual console table.
class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A run that ended in an error has no usable times. It stays out of `results_`, so Find
      // reports it as absent, and main turns its message into a failure.
      if (run.error_occurred) {
        errors_.push_back(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      // The multiplier is the number of units in a second, and the adjusted times are per
      // iteration in the run's own unit. A time of 250 in microseconds is divided by 1e6 and
      // stored as 0.00025 s.
      const double per_second = benchmark::GetTimeUnitMultiplier(run.time_unit);
      // Repetitions share one name, so each overwrites the one before and the last stays.
      // Aggregates carry a suffix such as `_median` and get entries of their own.
      results_[run.benchmark_name()] = {run.GetAdjustedCPUTime() / per_second, run.GetAdjustedRealTime() / per_second};
    }
  }
  struct Times {
    // A negative time means that no such benchmark ran. Callers test for it before they add a
    // figure.
    double cpu_s = -1;
    double real_s = -1;
  };
  // The median over repetitions when there were any.
  Times Find(const std::string& name) const {
    // The order matters: with repetitions the plain name holds just the last one, so the median
    // has to be looked up first.
    for (const std::string& key : {name + "_median", name}) {
      const auto it = results_.find(key);
      if (it != results_.end()) return it->second;
    }
    return {};
  }
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  std::map<std::string, Times> results_;
  std::vector<std::string> errors_;
};

struct Figure {
  // The pointer is kept, not the text, so the name must outlive the report. The callers pass
  // string literals.
  const char* name;
  double value;
  int decimals;
};

// Failures are collected instead of ending the program, so one broken run still leaves the other
// figures to be printed. A single failure is enough to make the exit code 1.
class Report {
 public:
  void Add(const char* name, double value, int decimals) { figures_.push_back({name, value, decimals}); }
  void Fail(const std::string& what) { failures_.push_back(what); }
  int Print() const {
    for (const std::string& f : failures_) std::printf("failed: %s\n", f.c_str());
    std::printf("\n");
    for (const Figure& f : figures_) std::printf("%s: %.*f\n", f.name, f.decimals, f.value);
    return failures_.empty() ? 0 : 1;
  }

 private:
  std::vector<Figure> figures_;
  std::vector<std::string> failures_;
};

// The process's CPU time over a run divided by the run's wall time.
double CpuShare(const Measured& m) { return m.seconds > 0 ? m.process_cpu_seconds / m.seconds : 0; }

// Progress goes to standard error, apart from the figures that Report prints on standard output.
// The arguments pass straight into a C variadic call, so strings must come as `const char*`.
void Say(const char* format, auto... args) {
  std::fprintf(stderr, format, args...);
  std::fflush(stderr);
}

void PrintRun(const char* what, const Measured& m) {
  Say("  %-12s %8.3f s (cpu %6.3f s, process %6.3f s = %5.2f %%)  ticks %4d, period mean %.3f ms, max %.3f ms\n", what,
      m.seconds, m.cpu_seconds, m.process_cpu_seconds, 100 * CpuShare(m), m.ticks, m.tick_period_mean_ms,
      m.tick_period_max_ms);
}

// Tool and loop take turns, so that a busy spell of the machine hits both alike.
struct Pair {
  double tool_s = 0;
  double loop_s = 0;
  double tool_cpu_share = 0;
};

// `median` is written only after every repetition has succeeded. On a failure the caller's zeros
// remain, and main relies on that when it tests `lat0.tool_s`.
bool UpdatePairs(int latency_us, int reps, Report& report, Pair& median) {
  std::vector<double> tool, loop, share;
  for (int r = 0; r < reps; ++r) {
    const Measured t = ToolUpdate(latency_us);
    if (!t.ok) {
      report.Fail("update run at " + std::to_string(latency_us) + " us: " + t.error);
      return false;
    }
    PrintRun("tool update", t);
    // With latency the loop replays the transfers of the tool run just made, so both pay for the
    // same traffic. At latency 0 it gets an empty list and makes the waits alone.
    const Measured l = LoopUpdate(latency_us, latency_us > 0 ? t.traffic : std::vector<qx14::sim::Transfer>{});
    if (!l.ok) {
      report.Fail("bare loop at " + std::to_string(latency_us) + " us: " + l.error);
      return false;
    }
    PrintRun("bare loop", l);
    tool.push_back(t.seconds);
    loop.push_back(l.seconds);
    share.push_back(CpuShare(t));
  }
  // Each median is taken on its own, so the three values may come from different repetitions.
  median = {Median(tool), Median(loop), Median(share)};
  return true;
}

struct CliPair {
  double window_s = 0;
  double cli_s = 0;
  double cli_cpu_share = 0;
};

// The command line's update and the window's, taking turns.
bool CliPairs(int reps, Report& report, CliPair& median) {
  std::vector<double> window, cli, share;
  for (int r = 0; r < reps; ++r) {
    // The window is measured again here instead of reusing the lat0 figures, so that it shares the
    // machine's state with the command line's runs.
    const Measured w = ToolUpdate(0);
    if (!w.ok) {
      report.Fail("update run: " + w.error);
      return false;
    }
    PrintRun("window", w);
    const Measured c = CliUpdate();
    if (!c.ok) {
      report.Fail("qx14ctl update: " + c.error);
      return false;
    }
    PrintRun("qx14ctl", c);
    window.push_back(w.seconds);
    cli.push_back(c.seconds);
    share.push_back(CpuShare(c));
  }
  median = {Median(window), Median(cli), Median(share)};
  return true;
}

struct AllPair {
  double single_s = 0, all_s = 0;
  double single_cpu_s = 0, all_cpu_s = 0;
};

// One instrument's update and kAllInstruments' with --all, spawned, taking turns.
bool CliAllPairs(const std::string& ctl, int reps, Report& report, AllPair& median) {
  std::vector<double> single, all, single_cpu, all_cpu;
  for (int r = 0; r < reps; ++r) {
    const SpawnedRun s = CliSingleUpdate(ctl);
    if (!s.ok) {
      report.Fail("qx14ctl update: " + s.error);
      return false;
    }
    const SpawnedRun a = CliAllUpdate(ctl);
    if (!a.ok) {
      report.Fail("qx14ctl update --all: " + a.error);
      return false;
    }
    Say("  one instrument %8.3f s (cpu %6.3f s), %d with --all %8.3f s (cpu %6.3f s)\n", s.seconds, s.cpu_seconds,
        kAllInstruments, a.seconds, a.cpu_seconds);
    single.push_back(s.seconds);
    all.push_back(a.seconds);
    single_cpu.push_back(s.cpu_seconds);
    all_cpu.push_back(a.cpu_seconds);
  }
  median = {Median(single), Median(all), Median(single_cpu), Median(all_cpu)};
  return true;
}

bool BackupPairs(int latency_us, int reps, Report& report, Pair& median) {
  std::vector<double> tool, loop;
  for (int r = 0; r < reps; ++r) {
    const Measured t = ToolBackup(latency_us);
    if (!t.ok) {
      report.Fail("backup: " + t.error);
      return false;
    }
    const Measured l = LoopTransfers(latency_us, t.traffic);
    Say("  backup %8.3f s, the same %zu transfers back to back %8.3f s\n", t.seconds, t.traffic.size(), l.seconds);
    tool.push_back(t.seconds);
    loop.push_back(l.seconds);
  }
  // The CPU share is not collected for backups and stays 0.
  median = {Median(tool), Median(loop)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // As the tool does; the bare loops run with it too.
  qx14::TightenTimerSlack();
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }

  // Backups go to a private home; the windows are drawn offscreen.
  QTemporaryDir home;
  if (!home.isValid()) {
    std::fprintf(stderr, "qx14_bench: no temporary folder\n");
    return 1;
  }
  const std::string home_path = home.path().toStdString();
  // The environment has to be set before QApplication exists and before any store or child process
  // looks up its folders. `home` lives until main returns, and its destructor removes the folder.
  setenv("HOME", home_path.c_str(), 1);
  // qx14ctl's instrument lock, too, stays in the private folder.
  setenv("XDG_RUNTIME_DIR", home_path.c_str(), 1);
  // A value inherited from the user would take precedence over HOME and lead configuration out of
  // the private folder.
  unsetenv("XDG_CONFIG_HOME");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  // The flags are peeled off in three stages: ParseOptions, QApplication, then this call. Whatever
  // is left in argv belongs to nobody and is refused below.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    Usage();
    return 2;
  }

  Report report;
  Capture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  for (const std::string& e : capture.Errors()) report.Fail(e);
  // The key must match the registered name, argument names and values included. If it does not, or
  // a filter left the benchmark out, the figure is missing without a failure.
  const auto send = capture.Find("BM_SendCommand/latency_us:0/verify:1");
  if (send.cpu_s >= 0) report.Add("transaction_cpu_us", send.cpu_s * 1e6, 3);
  const auto poll = capture.Find("BM_PollTick");
  if (poll.real_s >= 0) report.Add("poll_tick_ms", poll.real_s * 1e3, 4);
  // `repeats:5` and `real_time` come from Repetitions(5) and UseRealTime() at the registration, so
  // a change there has to be made here too.
  const auto pending = capture.Find("BM_HistoryPendingWrite/repeats:5/real_time");
  if (pending.real_s >= 0) report.Add("history_pending_write_ms", pending.real_s * 1e3, 3);

  const double floor_s = UpdateFloorSeconds();
  report.Add("update_floor_s", floor_s, 3);
  const auto runs = [&options](const char* kind) { return options.runs.count(kind) > 0; };
  // Declared outside the block because the legacy comparison further down needs it. It stays zero
  // when lat0 was not chosen or failed.
  Pair lat0;
  if (runs("lat0")) {
    Say("\nwhole update runs, instant instrument (%d each)\n", options.reps);
    if (UpdatePairs(0, options.reps, report, lat0)) {
      // With a floor of 10 s, a loop of 10.2 s and a tool run of 10.3 s, the two ratios are 1.03
      // and 1.02, and the overhead is 10.3 / 10.2, about 1.0098.
      report.Add("update_ratio_lat0", lat0.tool_s / floor_s, 4);
      report.Add("loop_ratio_lat0", lat0.loop_s / floor_s, 4);
      report.Add("update_overhead_lat0", lat0.tool_s / lat0.loop_s, 4);
      report.Add("update_cpu_share", lat0.tool_cpu_share, 4);
      Say("  (bare loop: QTimer, precise type, and QThread::msleep on the window's thread, timer slack %d ns)\n",
          prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    }
  }
  if (runs("cli")) {
    Say("\nwhole update runs through the window and through qx14ctl, instant instrument (%d each)\n", options.reps);
    CliPair cli;
    if (CliPairs(options.reps, report, cli)) {
      Say("  window ratio in the same turns: %.4f; qx14ctl's process CPU share: %.4f\n", cli.window_s / floor_s,
          cli.cli_cpu_share);
      report.Add("cli_update_ratio_lat0", cli.cli_s / floor_s, 4);
    }
  }
  if (runs("all")) {
    Say("\nqx14ctl update spawned: one instrument, then %d with --all, instant instruments (%d each)\n",
        kAllInstruments, options.reps);
    AllPair all;
    if (CliAllPairs(options.ctl, options.reps, report, all)) {
      report.Add("cli_update_all_ratio", all.all_s / all.single_s, 4);
      // CPU time is compared per instrument. If one update takes 0.20 s and four together take
      // 0.88 s, the figure is 0.22 / 0.20 = 1.1.
      report.Add("cli_update_all_cpu_ratio", all.all_cpu_s / kAllInstruments / all.single_cpu_s, 4);
    }
  }
  if (runs("lat500")) {
    Say("\nwhole update runs, %d us per transfer (%d each)\n", kLatencyUs, options.reps);
    Pair lat500;
    if (UpdatePairs(kLatencyUs, options.reps, report, lat500))
      report.Add("update_overhead_lat500us", lat500.tool_s / lat500.loop_s, 4);
  }
  if (runs("backup")) {
    Say("\nsettings backups, %d us per transfer (%d each)\n", kLatencyUs, options.reps);
    Pair backup;
    if (BackupPairs(kLatencyUs, options.reps, report, backup))
      report.Add("backup_overhead", backup.tool_s / backup.loop_s, 4);
  }
  // Guards the division as well: without a successful lat0 run there is no time to compare with.
  if (lat0.tool_s > 0) {
    const double legacy_s = CoarseTimerModelSeconds(kLegacyTickMs);
    Say("\nthe same run with %.1f ms timer ticks: %.3f s\n", kLegacyTickMs, legacy_s);
    report.Add("legacy_speedup", legacy_s / lat0.tool_s, 2);
  }

  if (!options.app.empty()) {
    const StartupFigures s = ProbeStartup(options.app, options.startup_runs, options.idle_ms);
    if (s.ok) {
      Say("\nstart-up of %s on %s, median of %d\n", options.app.c_str(), s.platform.c_str(), options.startup_runs);
      report.Add("idle_rss_mb", s.idle_rss_mb, 1);
      report.Add("startup_ms", s.startup_ms, 1);
    } else {
      report.Fail("start-up: " + s.error);
    }
  }
  // Gives 0 or 1; 2 is kept for a command line that was not understood.
  return report.Print();
}

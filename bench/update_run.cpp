/*
 * Times a firmware update and a settings backup through the tool's own code, and the same work in
 * bare loops as baselines. The tool runs record the instrument's traffic; MakeScript cuts such a
 * recording into ticks and commands, and LoopUpdate replays it with equal timers and pauses but no
 * window or controller. UpdateShape counts the waits in one update, from which the floor and the
 * coarse-timer model are calculated. Each run returns a Measured whose figures count only when ok
 * is set.
 */
#include "bench/update_run.h"

#include <time.h>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "bench/rigs.h"
#include "ctl/ctl.h"
#include "device/commands.h"
#include "firmware/image_store.h"
#include "service/backup.h"
#include "service/update.h"
#include "ui/tmform.h"

namespace qx14::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRunTimeoutMs = 300'000;
constexpr int kVersionPauses = kVersionTextLength;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// CPU time at one instant: of the running thread and of the whole process.
struct Cpu {
  double thread = 0;
  double process = 0;
  // Work done on other threads appears only in the process figure, so a gap between the two shows
  // it.
  static Cpu Now() { return {CpuSeconds(CLOCK_THREAD_CPUTIME_ID), CpuSeconds(CLOCK_PROCESS_CPUTIME_ID)}; }
};

void SetCpu(const Cpu& from, const Cpu& to, Measured& m) {
  m.cpu_seconds = to.thread - from.thread;
  m.process_cpu_seconds = to.process - from.process;
}

struct Range {
  size_t begin = 0;
  size_t end = 0;
};

// A tool run's traffic cut where the tool's own run waits: what B1 sends, each streaming tick
// (a chunk and, every 16th, a commit followed by a pause), and the finishing tick.
struct Script {
  Range start;
  struct Tick {
    Range sends;
    bool commit = false;
  };
  std::vector<Tick> ticks;
  std::vector<Range> finish;  // one command each
};

// Commands in the order sent: each Set with the Gets that follow it.
std::vector<std::pair<Range, uint8_t>> Commands(const std::vector<sim::Transfer>& traffic) {
  std::vector<std::pair<Range, uint8_t>> out;
  for (size_t i = 0; i < traffic.size(); ++i) {
    // A recording that begins with a Get still opens an entry, so back() is never called on an
    // empty list. Set, Get, Get, Set, Get becomes the ranges [0, 3) and [3, 5).
    if (traffic[i].kind == sim::Transfer::Set || out.empty()) {
      out.push_back({{i, i + 1}, traffic[i].bytes[18]});
    } else {
      out.back().first.end = i + 1;
    }
  }
  return out;
}

Script MakeScript(const std::vector<sim::Transfer>& traffic) {
  Script script;
  // Without a recording the script keeps the full number of ticks and commits but has empty
  // ranges, so a replay consists of the timers and pauses alone.
  if (traffic.empty()) {
    const int ticks = kPageCount * (kPageSize / kChunkSize);
    for (int i = 1; i <= ticks; ++i) script.ticks.push_back({{}, i % (kPageSize / kChunkSize) == 0});
    return script;
  }
  const auto commands = Commands(traffic);
  size_t c = 0;
  while (c < commands.size() && commands[c].second != cmdLoadChunk) ++c;
  // Everything before the first chunk belongs to the start; if there is no chunk at all, that is
  // the whole recording.
  script.start = {0, c < commands.size() ? commands[c].first.begin : traffic.size()};
  while (c < commands.size() && commands[c].second == cmdLoadChunk) {
    Script::Tick tick{commands[c].first, false};
    ++c;
    if (c < commands.size() && commands[c].second == cmdCommitPage) {
      // The commit directly follows its chunk, so stretching the range covers both: a chunk at
      // [40, 42) and a commit at [42, 44) replay as [40, 44).
      tick.sends.end = commands[c].first.end;
      tick.commit = true;
      ++c;
    }
    script.ticks.push_back(tick);
  }
  for (; c < commands.size(); ++c) script.finish.push_back(commands[c].first);
  return script;
}

void PlainSleep(int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }

// The bare loop's timer: Qt's own, of its most precise type.
QTimer* QtPreciseTimer(QObject* owner, int interval_ms) {
  auto* timer = new QTimer(owner);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(interval_ms);
  return timer;
}

void Spread(const std::vector<Clock::time_point>& stamps, Measured& m) {
  m.ticks = static_cast<int>(stamps.size());
  // One stamp has no period, so the mean and maximum keep their defaults. Stamps at 0, 2 and 5 ms
  // give a mean of 2.5 and a maximum of 3.
  if (stamps.size() < 2) return;
  double max_ms = 0;
  for (size_t i = 1; i < stamps.size(); ++i)
    max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(stamps[i] - stamps[i - 1]).count());
  m.tick_period_mean_ms =
      std::chrono::duration<double, std::milli>(stamps.back() - stamps.front()).count() / double(stamps.size() - 1);
  m.tick_period_max_ms = max_ms;
}

}  // namespace

RunShape UpdateShape() {
  RunShape shape;
  // One wait per chunk, plus the last one, which finds nothing left to send and hands over to the
  // finishing timer.
  shape.timer_waits_2ms = kPageCount * (kPageSize / kChunkSize) + 1;
  shape.timer_waits_1ms = 1;
  // One pause after each page's commit and one in the finishing tick.
  shape.pauses_10ms = kPageCount + 1;
  shape.pauses_20ms = kVersionPauses;
  return shape;
}

double UpdateFloorSeconds() {
  const RunShape s = UpdateShape();
  // The handover wait and the 1 ms wait are left out, as is the cost of the transfers, which keeps
  // this a lower bound: 100 chunks count as 200 ms of timer time.
  return ((s.timer_waits_2ms - 1) * 2 + s.pauses_10ms * 10 + s.pauses_20ms * 20) / 1000.0;
}

double CoarseTimerModelSeconds(double tick_ms) {
  const RunShape s = UpdateShape();
  // A sleep lasts until the first tick at or after its end, so with 15.6 ms ticks 10 becomes 15.6
  // and 20 becomes 31.2. Timer waits are taken as one tick each, which fits only ticks no shorter
  // than their intervals; tick_ms must be above zero.
  const auto round_up = [tick_ms](double ms) { return std::ceil(ms / tick_ms) * tick_ms; };
  const double ms = (s.timer_waits_2ms + s.timer_waits_1ms) * tick_ms + s.pauses_10ms * round_up(10) +
                    s.pauses_20ms * round_up(20);
  return ms / 1000.0;
}

Measured ToolUpdate(int latency_us) {
  Measured m;
  WindowRig rig(latency_us);
  m.error = rig.NotReady();
  if (!m.error.empty()) return m;
  TMForm& form = rig.Form();

  std::vector<Clock::time_point> stamps;
  stamps.reserve(4096);
  QObject::connect(form.Timer2, &PreciseTimer::timeout, &form, [&stamps] { stamps.push_back(Clock::now()); });

  QEventLoop loop;
  Clock::time_point t0, t1;
  Cpu cpu0, cpu1;
  bool finished = false;
  const QString success = QString::fromUtf8(kTextSuccess);
  // The success line in the list is the end of the measurement; the clocks are read in the
  // handler, before the loop unwinds.
  QObject::connect(form.LB->model(), &QAbstractItemModel::rowsInserted, &loop, [&](const QModelIndex&, int, int last) {
    if (form.LB->item(last)->text() == success) {
      t1 = Clock::now();
      cpu1 = Cpu::Now();
      finished = true;
      loop.quit();
    }
  });
  // The run also ends (unfinished) once the window is back to its poll without success.
  QObject::connect(form.Timer1, &PreciseTimer::timeout, &loop, [&] {
    if (!form.Timer2->isActive() && !form.Timer3->isActive()) loop.quit();
  });
  QTimer::singleShot(kRunTimeoutMs, &loop, &QEventLoop::quit);
  // The click waits for the loop to run, because a quit issued before exec would be lost; the
  // start clocks then exclude setting up the rig.
  QTimer::singleShot(0, &loop, [&] {
    t0 = Clock::now();
    cpu0 = Cpu::Now();
    form.B1->click();
  });
  loop.exec();

  sim::Instrument& inst = rig.Instrument();
  if (!finished) {
    m.error = "no success line" + (rig.Box().empty() ? std::string() : " (box: " + rig.Box() + ")");
    return m;
  }
  // A success line alone is not enough: the instrument's own checksum and valid mark must agree,
  // or the time is discarded.
  if (inst.ImageChecksum() != ExpectedImageChecksum || inst.Cell(cellFirmwareValid) != kFirmwareValid) {
    m.error = "the instrument does not hold the image after the run";
    return m;
  }
  m.ok = true;
  m.seconds = Seconds(t1 - t0);
  SetCpu(cpu0, cpu1, m);
  Spread(stamps, m);
  m.traffic = inst.Traffic();
  return m;
}

Measured CliUpdate() {
  Measured m;
  Clock::time_point t0, t1;
  Cpu cpu0, cpu1;
  bool started = false, ended = false;
  ctl::Environment env;
  env.make_backend = [] { return std::unique_ptr<HidBackend>(); };  // --sim only
  // Any event other than the start counts as the end, and a later one overwrites it. The thread
  // CPU figure needs both events on the same thread.
  env.trace = [&](const char* event) {
    if (std::string(event) == "update-start") {
      t0 = Clock::now();
      cpu0 = Cpu::Now();
      started = true;
    } else {
      t1 = Clock::now();
      cpu1 = Cpu::Now();
      ended = true;
    }
  };
  const int code = ctl::RunCtl({QStringLiteral("--sim"), QStringLiteral("-q"), QStringLiteral("update"),
                                QStringLiteral("--yes")},
                               env);
  if (code != ctl::kExitOk || !started || !ended) {
    m.error = "qx14ctl update ended with " + std::to_string(code);
    return m;
  }
  m.ok = true;
  m.seconds = Seconds(t1 - t0);
  SetCpu(cpu0, cpu1, m);
  return m;
}

Measured LoopUpdate(int latency_us, const std::vector<sim::Transfer>& traffic) {
  Measured m;
  const Script script = MakeScript(traffic);
  BareLink link(latency_us);
  QObject owner;
  QTimer* streaming = QtPreciseTimer(&owner, 2);
  QTimer* finishing = QtPreciseTimer(&owner, 1);
  QEventLoop loop;
  std::vector<Clock::time_point> stamps;
  stamps.reserve(4096);
  size_t next = 0;
  Clock::time_point t0, t1;
  Cpu cpu0, cpu1;

  QObject::connect(streaming, &QTimer::timeout, &owner, [&] {
    // Stopping here and restarting after the work makes the 2 ms count from the end of a tick, so
    // a tick with a commit adds its 10 ms to the period rather than overlapping it.
    streaming->stop();
    // With 3 scripted ticks this is the fourth timeout: it sends nothing but is stamped, so the
    // tick count is one more than the chunks.
    if (next == script.ticks.size()) {
      finishing->start();
      stamps.push_back(Clock::now());
      return;
    }
    const Script::Tick& tick = script.ticks[next++];
    link.Replay(traffic, tick.sends.begin, tick.sends.end);
    if (tick.commit) PlainSleep(10);
    streaming->start();
    stamps.push_back(Clock::now());
  });
  QObject::connect(finishing, &QTimer::timeout, &owner, [&] {
    finishing->stop();
    const auto send = [&](size_t i) {
      // Indexes past the recorded commands send nothing, yet the pauses around them still happen;
      // a script without traffic depends on this.
      if (i < script.finish.size()) link.Replay(traffic, script.finish[i].begin, script.finish[i].end);
    };
    size_t i = 0;
    // The first finishing commands are sent one at a time, each followed by its 20 ms pause.
    for (; i < static_cast<size_t>(kVersionPauses); ++i) {
      send(i);
      PlainSleep(20);
    }
    send(i++);  // the post-update cell
    send(i++);  // the image checksum
    PlainSleep(10);
    for (; i < script.finish.size(); ++i) send(i);
    t1 = Clock::now();
    cpu1 = Cpu::Now();
    loop.quit();
  });
  QTimer::singleShot(0, &loop, [&] {
    t0 = Clock::now();
    cpu0 = Cpu::Now();
    link.Replay(traffic, script.start.begin, script.start.end);
    streaming->start();
  });
  QTimer::singleShot(kRunTimeoutMs, &loop, &QEventLoop::quit);
  loop.exec();

  // A timeout while streaming leaves ticks unsent; one after that leaves t1 at the clock's epoch,
  // before t0. Either way the run is rejected.
  if (next != script.ticks.size() || t1 < t0) {
    m.error = "the loop did not finish";
    return m;
  }
  m.ok = true;
  m.seconds = Seconds(t1 - t0);
  SetCpu(cpu0, cpu1, m);
  Spread(stamps, m);
  return m;
}

Measured ToolBackup(int latency_us) {
  Measured m;
  WindowRig rig(latency_us);
  m.error = rig.NotReady();
  if (!m.error.empty()) return m;
  const Clock::time_point t0 = Clock::now();
  // The save runs to its end within this call, so no event loop is needed. CPU figures are not
  // taken and keep their defaults.
  const bool saved = rig.Form().Session().SaveSettingsBackup().saved;
  const Clock::time_point t1 = Clock::now();
  if (!saved) {
    m.error = "the backup was not saved";
    return m;
  }
  m.ok = true;
  m.seconds = Seconds(t1 - t0);
  // The rig cleared the log after its first poll, so this holds the backup's transfers without
  // those of attaching, ready for replay by LoopTransfers.
  m.traffic = rig.Instrument().Traffic();
  return m;
}

Measured LoopTransfers(int latency_us, const std::vector<sim::Transfer>& traffic) {
  Measured m;
  BareLink link(latency_us);
  const Clock::time_point t0 = Clock::now();
  // The transfers go back to back with no timers or pauses, and the link is opened before the
  // clock starts, so only the link and the instrument's latency are timed.
  link.Replay(traffic, 0, traffic.size());
  const Clock::time_point t1 = Clock::now();
  m.ok = true;
  m.seconds = Seconds(t1 - t0);
  return m;
}

}  // namespace qx14::bench

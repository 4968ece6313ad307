// The window's timers and the protocol's pause: never early, stopped means no tick, and the
// QTimer behaviour the handlers rely on (restart, ticks inside a nested event loop, interval 0).
// Only lower bounds on time are checked: the machine may always be later, never earlier.

#include "platform/precise_timer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <vector>

#include "platform/port.h"

namespace qx14 {
namespace {

constexpr int64_t kMs = 1'000'000;

// Runs the event loop until `done` or for at most `limit_ms`.
void RunFor(int limit_ms, const std::function<bool()>& done = [] { return false; }) {
  const int64_t end = MonotonicNs() + limit_ms * kMs;
  while (!done() && MonotonicNs() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

TEST(PreciseTimer, TicksRepeatAndNeverBeforeTheirInterval) {
  for (int interval : {1, 2, 10}) {
    SCOPED_TRACE(interval);
    PreciseTimer timer;
    timer.setInterval(interval);
    std::vector<int64_t> ticks;
    QObject::connect(&timer, &PreciseTimer::timeout, [&] { ticks.push_back(MonotonicNs()); });
    const int64_t started = MonotonicNs();
    timer.start();
    EXPECT_TRUE(timer.isActive());
    RunFor(2000, [&] { return ticks.size() >= 5; });
    timer.stop();
    ASSERT_GE(ticks.size(), 5u);
    // Each tick comes at least n intervals after the start: the period is kept, never shortened.
    for (size_t n = 0; n < ticks.size(); ++n) EXPECT_GE(ticks[n] - started, int64_t(n + 1) * interval * kMs) << n;
  }
}

// The streaming pattern: stop at the start of the tick, start at its end; the gap counts from
// the start, whatever the loop does afterwards.
TEST(PreciseTimer, RestartFromWithinATickCountsTheGapFromTheRestart) {
  PreciseTimer timer;
  timer.setInterval(2);
  std::vector<int64_t> gaps;
  int64_t restarted = 0;
  QObject::connect(&timer, &PreciseTimer::timeout, [&] {
    const int64_t now = MonotonicNs();
    timer.stop();
    if (restarted) gaps.push_back(now - restarted);
    if (gaps.size() == 20) return;
    restarted = MonotonicNs();
    timer.start();
  });
  restarted = MonotonicNs();
  timer.start();
  RunFor(2000, [&] { return gaps.size() == 20; });
  ASSERT_EQ(gaps.size(), 20u);
  for (int64_t gap : gaps) EXPECT_GE(gap, 2 * kMs);
  EXPECT_FALSE(timer.isActive());
}

TEST(PreciseTimer, StoppedTimerDoesNotTickEvenWhenAlreadyDue) {
  PreciseTimer timer;
  timer.setInterval(1);
  int ticks = 0;
  QObject::connect(&timer, &PreciseTimer::timeout, [&] { ++ticks; });
  timer.start();
  // Let the deadline pass without running the loop, so the expiry is pending when it stops.
  WaitUntil(MonotonicNs() + 5 * kMs);
  timer.stop();
  EXPECT_FALSE(timer.isActive());
  RunFor(30);
  EXPECT_EQ(ticks, 0);

  // Started again, it ticks again.
  timer.start();
  RunFor(1000, [&] { return ticks > 0; });
  EXPECT_GT(ticks, 0);
}

TEST(PreciseTimer, StartingAnActiveTimerMovesItsDeadline) {
  PreciseTimer timer;
  timer.setInterval(20);
  int64_t tick = 0;
  QObject::connect(&timer, &PreciseTimer::timeout, [&] {
    if (!tick) tick = MonotonicNs();
  });
  timer.start();
  WaitUntil(MonotonicNs() + 10 * kMs);
  const int64_t restarted = MonotonicNs();
  timer.start();
  RunFor(2000, [&] { return tick != 0; });
  ASSERT_NE(tick, 0);
  EXPECT_GE(tick - restarted, 20 * kMs);
}

// A handler that opens a message box runs a nested event loop; the timers keep ticking there.
TEST(PreciseTimer, KeepsTickingInsideANestedEventLoopOfItsHandler) {
  PreciseTimer timer;
  timer.setInterval(2);
  int ticks = 0;
  int nested_ticks = 0;
  bool in_handler = false;
  QObject::connect(&timer, &PreciseTimer::timeout, [&] {
    ++ticks;
    if (in_handler) {
      ++nested_ticks;
      return;
    }
    in_handler = true;
    QEventLoop box;
    QTimer::singleShot(50, &box, &QEventLoop::quit);
    box.exec();
    in_handler = false;
  });
  timer.start();
  RunFor(2000, [&] { return ticks >= 1 && !in_handler; });
  timer.stop();
  EXPECT_GE(nested_ticks, 3);
}

TEST(PreciseTimer, IntervalZeroTicksOnEveryPassOfTheLoop) {
  PreciseTimer timer;
  timer.setInterval(0);
  int ticks = 0;
  QObject::connect(&timer, &PreciseTimer::timeout, [&] { ++ticks; });
  timer.start();
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  timer.stop();
  EXPECT_GE(ticks, 5);
}

TEST(ProtocolPause, NeverEndsEarly) {
  for (int ms : {0, 1, 2, 10, 20}) {
    SCOPED_TRACE(ms);
    const int64_t before = MonotonicNs();
    PreciseSleep(ms);
    EXPECT_GE(MonotonicNs() - before, ms * kMs);
  }
}

}  // namespace
}  // namespace qx14

// The window's timers and the protocol's pause: never early, stopped means no tick, and the
// QTimer behaviour the handlers rely on (restart, ticks inside a nested event loop, interval 0).
// Only lower bounds on time are checked: the machine may always be later, never earlier. How early
// the waits wake up is learnt; that learning is checked on made-up wake-ups, not on the clock.

#include "platform/precise_timer.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <thread>
#include <vector>

#include "platform/port.h"

namespace qx14 {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kUs = 1'000;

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

// Deadlines closer than any wake-ahead, around it and beyond it, some already past; repeated, so
// that the thread learns between them and each comes with another wake-ahead.
TEST(ProtocolPause, WaitUntilNeverEndsBeforeItsDeadline) {
  const int64_t offsets[] = {-1 * kMs, 0, 1 * kUs, 20 * kUs, 60 * kUs, 150 * kUs, 250 * kUs, 1 * kMs, 2 * kMs};
  for (int round = 0; round < 40; ++round) {
    for (int64_t offset : offsets) {
      const int64_t deadline = MonotonicNs() + offset;
      WaitUntil(deadline);
      const int64_t now = MonotonicNs();
      EXPECT_GE(now, deadline) << "offset " << offset << " ns, round " << round;
    }
  }
}

// Waits on another thread learn there and end on time there too.
TEST(ProtocolPause, NeverEndsEarlyOnAnotherThread) {
  std::vector<int64_t> early;
  std::thread worker([&early] {
    for (int i = 0; i < 50; ++i) {
      const int64_t deadline = MonotonicNs() + 1 * kMs;
      WaitUntil(deadline);
      const int64_t now = MonotonicNs();
      if (now < deadline) early.push_back(deadline - now);
    }
  });
  worker.join();
  EXPECT_TRUE(early.empty()) << early.size() << " waits ended early, the first by " << early.front() << " ns";
}

// The streaming tick with a page commit: stop, a protocol pause inside the handler, start again.
// Neither the pause nor the next tick comes before its time.
TEST(PreciseTimer, PausesInsideTheTickEndOnTimeAndTheTickStillWaitsItsGap) {
  PreciseTimer timer;
  timer.setInterval(2);
  std::vector<int64_t> pauses, gaps;
  int64_t restarted = 0;
  int tick = 0;
  QObject::connect(&timer, &PreciseTimer::timeout, [&] {
    const int64_t now = MonotonicNs();
    timer.stop();
    gaps.push_back(now - restarted);
    if (++tick % 4 == 0) {
      const int64_t before = MonotonicNs();
      PreciseSleep(10);
      pauses.push_back(MonotonicNs() - before);
    }
    if (tick == 40) return;
    restarted = MonotonicNs();
    timer.start();
  });
  restarted = MonotonicNs();
  timer.start();
  RunFor(5000, [&] { return tick == 40; });
  ASSERT_EQ(tick, 40);
  for (int64_t gap : gaps) EXPECT_GE(gap, 2 * kMs);
  ASSERT_EQ(pauses.size(), 10u);
  for (int64_t pause : pauses) EXPECT_GE(pause, 10 * kMs);
}

// The next deadline from the last one, the interval and the time the tick is handled.
TEST(NextDeadline, KeepsThePeriodAfterALateTickAndRestartsItAfterAnOverrun) {
  struct Case {
    const char* what;
    int64_t last, interval, now, next;
  };
  const Case cases[] = {
      {"on time", 10 * kMs, 10 * kMs, 10 * kMs, 20 * kMs},
      {"on time but for the spin's tail", 10 * kMs, 10 * kMs, 10 * kMs + 3 * kUs, 20 * kMs},
      {"late, less than an interval: one interval after the last deadline", 20 * kMs, 10 * kMs, 25 * kMs, 30 * kMs},
      {"late by just under an interval", 20 * kMs, 10 * kMs, 30 * kMs - 1, 30 * kMs},
      {"late by a whole interval: one interval from now", 20 * kMs, 10 * kMs, 30 * kMs, 40 * kMs},
      {"later than a whole interval: one interval from now", 20 * kMs, 10 * kMs, 37 * kMs, 47 * kMs},
      {"interval 0: due at once", 5 * kMs, 0, 7 * kMs, 7 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NextDeadlineNs(c.last, c.interval, c.now), c.next);
  }
}

// A 10 ms timer started at 0 whose handlers take the times given: when its ticks come. Each tick
// comes at its deadline or, when the thread is still busy then, as soon as the handler before it
// has ended; the next deadline is set as the tick begins, as the timer does.
TEST(NextDeadline, TicksOfATimerWithASlowHandler) {
  struct Case {
    const char* what;
    std::vector<int64_t> handler_ms;  // the first ticks' handlers; the others take no time
    std::vector<int64_t> ticks_ms;
  };
  const Case cases[] = {
      {"every handler quick", {}, {10, 20, 30, 40}},
      {"the first takes 15 ms: one late tick, then the period as before", {15}, {10, 25, 30, 40}},
      {"the first takes 27 ms: the missed ticks come as one, the period starts anew", {27}, {10, 37, 47, 57}},
      {"the first two take 12 ms: each late, none moved", {12, 12}, {10, 22, 34, 40}},
  };
  constexpr int64_t kInterval = 10 * kMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> ticks;
    int64_t deadline = kInterval;
    int64_t busy_until = 0;
    for (size_t n = 0; n < c.ticks_ms.size(); ++n) {
      const int64_t tick = std::max(deadline, busy_until);
      ticks.push_back(tick / kMs);
      deadline = NextDeadlineNs(deadline, kInterval, tick);
      busy_until = tick + (n < c.handler_ms.size() ? c.handler_ms[n] * kMs : 0);
    }
    EXPECT_EQ(ticks, c.ticks_ms);
  }
}

// Made-up wake-ups: how late each came after the time asked for.
struct LearnCase {
  const char* what;
  std::vector<int64_t> late_ns;  // fed in turn, `rounds` times over
  int rounds;
  int64_t at_least_ns;
  int64_t at_most_ns;
};

TEST(WakeAhead, FollowsTheUpperQuartileOfTheWakeUpsWithinItsBounds) {
  std::vector<int64_t> spread;  // 10, 20, ... 100 us: the upper quartile lies near 80 us
  for (int64_t us = 10; us <= 100; us += 10) spread.push_back(us * kUs);
  const LearnCase cases[] = {
      {"always on time: no wake-ahead, never below zero", {0}, 5000, 0, 0},
      {"always 30 us late: settles at 30 us",
       {30 * kUs},
       5000,
       30 * kUs - WakeAhead::kUpNs,
       30 * kUs + WakeAhead::kUpNs},
      {"spread from 10 to 100 us: near the upper quartile", spread, 500, 70 * kUs, 90 * kUs},
      {"milliseconds late: held at the bound", {5 * kMs}, 5000, WakeAhead::kMaxNs, WakeAhead::kMaxNs},
      {"mostly 20 us, one wake-up in ten 4 ms late: the late ones are not chased",
       {20 * kUs, 20 * kUs, 20 * kUs, 20 * kUs, 4 * kMs, 20 * kUs, 20 * kUs, 20 * kUs, 20 * kUs, 20 * kUs},
       500,
       20 * kUs - WakeAhead::kUpNs,
       20 * kUs + WakeAhead::kUpNs},
  };
  for (const LearnCase& c : cases) {
    SCOPED_TRACE(c.what);
    WakeAhead ahead;
    EXPECT_EQ(ahead.Ns(), WakeAhead::kInitialNs);
    int64_t low = ahead.Ns(), high = ahead.Ns();
    for (int r = 0; r < c.rounds; ++r) {
      for (int64_t late : c.late_ns) {
        ahead.Learn(late);
        low = std::min(low, ahead.Ns());
        high = std::max(high, ahead.Ns());
      }
    }
    EXPECT_GE(ahead.Ns(), c.at_least_ns);
    EXPECT_LE(ahead.Ns(), c.at_most_ns);
    EXPECT_GE(low, 0);
    EXPECT_LE(high, WakeAhead::kMaxNs);
  }
}

// One wake-up of a busy moment moves the estimate by one step only.
TEST(WakeAhead, OneLateWakeUpMovesItByOneStep) {
  WakeAhead ahead;
  for (int i = 0; i < 2000; ++i) ahead.Learn(40 * kUs);
  const int64_t settled = ahead.Ns();
  ahead.Learn(8 * kMs);
  EXPECT_LE(ahead.Ns(), settled + WakeAhead::kUpNs);
  EXPECT_GT(ahead.Ns(), settled);
}

TEST(TimerSlack, TightenedForThisThreadAndTheThreadsItStartsLater) {
  const int before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  TightenTimerSlack();
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
  int in_thread = -1;
  std::thread([&in_thread] { in_thread = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }).join();
  EXPECT_EQ(in_thread, 1);
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0UL, 0UL, 0UL);
}

}  // namespace
}  // namespace qx14

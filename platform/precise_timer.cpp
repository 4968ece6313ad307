#include "platform/precise_timer.h"

#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>

namespace qx14 {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerS = 1'000'000'000;

timespec ToTimespec(int64_t ns) { return {static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS)}; }

// What this thread's sleeps and its timers' expiries have taught: the two wake up through
// different paths (a system call returning; the event loop finding a descriptor ready).
thread_local WakeAhead t_sleep_ahead;
thread_local WakeAhead t_timer_ahead;

void SpinUntil(int64_t deadline_ns) {
  while (MonotonicNs() < deadline_ns) {
  }
}

}  // namespace

void TightenTimerSlack() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // 1 ns, the least (0 restores the default)
}

void WakeAhead::Learn(int64_t late_ns) {
  if (late_ns > ns_) {
    ns_ = ns_ + kUpNs < kMaxNs ? ns_ + kUpNs : kMaxNs;
  } else {
    ns_ = ns_ > kDownNs ? ns_ - kDownNs : 0;
  }
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerS + now.tv_nsec;
}

int64_t NextDeadlineNs(int64_t last_ns, int64_t interval_ns, int64_t now_ns) {
  const int64_t next = last_ns + interval_ns;
  return next > now_ns ? next : now_ns + interval_ns;
}

void WaitUntil(int64_t deadline_ns) {
  const int64_t wake_ns = deadline_ns - t_sleep_ahead.Ns();
  if (MonotonicNs() < wake_ns) {
    const timespec wake = ToTimespec(wake_ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    t_sleep_ahead.Learn(MonotonicNs() - wake_ns);
  }
  SpinUntil(deadline_ns);
}

PreciseTimer::PreciseTimer(QObject* parent) : QObject(parent) {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ >= 0) {
    // Always enabled: switching a notifier on or off wakes the event loop once more. An expiry
    // of a stopped timer is dropped in Expired.
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &PreciseTimer::Expired);
  } else {
    fallback_ = new QTimer(this);
    fallback_->setTimerType(Qt::PreciseTimer);
    connect(fallback_, &QTimer::timeout, this, &PreciseTimer::timeout);
  }
}

PreciseTimer::~PreciseTimer() {
  if (fd_ >= 0) {
    delete notifier_;
    close(fd_);
  }
}

void PreciseTimer::setInterval(int ms) {
  interval_ms_ = ms < 0 ? 0 : ms;
  if (fallback_) fallback_->setInterval(interval_ms_);
}

void PreciseTimer::start() {
  active_ = true;
  if (fallback_) {
    fallback_->start();
    return;
  }
  deadline_ns_ = MonotonicNs() + interval_ms_ * kNsPerMs;
  Arm();
}

// The descriptor stays armed: a tick that comes anyway is dropped in Expired. A stop and start
// from within a tick (the streaming's pattern) thus costs one system call, not two.
void PreciseTimer::stop() {
  active_ = false;
  if (fallback_) fallback_->stop();
}

void PreciseTimer::Arm() {
  wake_ns_ = deadline_ns_ - t_timer_ahead.Ns();
  wake_ahead_ = MonotonicNs() < wake_ns_;
  itimerspec spec{};
  // A wake-up time already past expires at once; zero would disarm instead.
  spec.it_value = ToTimespec(wake_ns_ > 0 ? wake_ns_ : 1);
  timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void PreciseTimer::Expired() {
  uint64_t expirations = 0;
  const ssize_t n = read(fd_, &expirations, sizeof expirations);
  // Stopped, or restarted after the loop saw the descriptor ready: nothing is due.
  if (n != static_cast<ssize_t>(sizeof expirations) || !active_) return;
  if (wake_ahead_) t_timer_ahead.Learn(MonotonicNs() - wake_ns_);
  SpinUntil(deadline_ns_);

  // Armed before the handler runs, so that the timer keeps ticking in the event loop of a
  // message box the handler opens, as a QTimer does.
  deadline_ns_ = NextDeadlineNs(deadline_ns_, interval_ms_ * kNsPerMs, MonotonicNs());
  Arm();
  emit timeout();
}

}  // namespace qx14

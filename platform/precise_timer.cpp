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

// The kernel may otherwise defer each wake-up of this thread by up to 50 us. The protocol's
// pauses run on the thread of the window's timers, so they profit too.
void TightenTimerSlack() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // 1 ns, the least (0 restores the default)
}

void SpinUntil(int64_t deadline_ns) {
  while (MonotonicNs() < deadline_ns) {
  }
}

}  // namespace

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerS + now.tv_nsec;
}

void WaitUntil(int64_t deadline_ns) {
  const timespec wake = ToTimespec(deadline_ns - kWakeAheadNs);
  // A wake-up time already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  SpinUntil(deadline_ns);
}

PreciseTimer::PreciseTimer(QObject* parent) : QObject(parent) {
  TightenTimerSlack();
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
  Arm(deadline_ns_ - kWakeAheadNs);
}

// The descriptor stays armed: a tick that comes anyway is dropped in Expired. A stop and start
// from within a tick (the streaming's pattern) thus costs one system call, not two.
void PreciseTimer::stop() {
  active_ = false;
  if (fallback_) fallback_->stop();
}

void PreciseTimer::Arm(int64_t wake_ns) {
  itimerspec spec{};
  // A wake-up time already past expires at once; zero would disarm instead.
  spec.it_value = ToTimespec(wake_ns > 0 ? wake_ns : 1);
  timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void PreciseTimer::Expired() {
  uint64_t expirations = 0;
  const ssize_t n = read(fd_, &expirations, sizeof expirations);
  // Stopped, or restarted after the loop saw the descriptor ready: nothing is due.
  if (n != static_cast<ssize_t>(sizeof expirations) || !active_) return;
  SpinUntil(deadline_ns_);

  // Armed before the handler runs, so that the timer keeps ticking in the event loop of a
  // message box the handler opens, as a QTimer does. The next tick keeps the period; after an
  // overrun it comes one interval from now.
  const int64_t interval_ns = interval_ms_ * kNsPerMs;
  const int64_t now = MonotonicNs();
  deadline_ns_ += interval_ns;
  if (deadline_ns_ <= now) deadline_ns_ = now + interval_ns;
  Arm(deadline_ns_ - kWakeAheadNs);
  emit timeout();
}

}  // namespace qx14

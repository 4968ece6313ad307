#pragma once
// Timed waits that end when due. The window's timers and the protocol's pauses set the pace of an
// update (~3,800 waits of 2 to 20 ms). A QTimer counts whole milliseconds from the moment the event
// loop goes to sleep, and the kernel wakes a sleeping thread some 50 us late; together that made
// an update 4 to 6 % longer than its waits. Here a wait counts from its start on the monotonic
// clock, the thread wakes shortly before the deadline and spins the rest of the way, and no wait
// ever ends early.

#include <QObject>
#include <cstdint>

class QSocketNotifier;
class QTimer;

namespace qx14 {

// How long before a deadline a timed wait wakes up to spin; covers the usual wake-up latency.
inline constexpr int64_t kWakeAheadNs = 200'000;

// Nanoseconds on the monotonic clock.
int64_t MonotonicNs();
// Blocks the calling thread until `deadline_ns` (monotonic) has passed.
void WaitUntil(int64_t deadline_ns);

// A repeating timer with QTimer's interface as the window uses it.
class PreciseTimer : public QObject {
  Q_OBJECT
 public:
  explicit PreciseTimer(QObject* parent = nullptr);
  ~PreciseTimer() override;
  PreciseTimer(const PreciseTimer&) = delete;
  PreciseTimer& operator=(const PreciseTimer&) = delete;

  // Takes effect at the next start. 0 ticks whenever the event loop is free, as a QTimer does.
  void setInterval(int ms);
  int interval() const { return interval_ms_; }
  bool isActive() const { return active_; }
  bool isSingleShot() const { return false; }
  Qt::TimerType timerType() const { return Qt::PreciseTimer; }

  // (Re)starts: the first tick one interval from now, then one every interval. Ticks missed while
  // the thread was busy come as one.
  void start();
  void stop();

 signals:
  void timeout();

 private:
  void Expired();
  void Arm(int64_t wake_ns);

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* fallback_ = nullptr;  // without a timerfd
  int interval_ms_ = 0;
  bool active_ = false;
  int64_t deadline_ns_ = 0;
};

}  // namespace qx14

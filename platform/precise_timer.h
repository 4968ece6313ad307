#pragma once
// Timed waits that end when due. The window's timers and the protocol's pauses set the pace of an
// update (~3,800 waits of 2 to 20 ms). A QTimer counts whole milliseconds from the moment the event
// loop goes to sleep, and the kernel wakes a sleeping thread some 50 us late; together that made
// an update 4 to 6 % longer than its waits. Here a wait counts from its start on the monotonic
// clock, the thread sleeps until shortly before the deadline and spins the rest of the way, and no
// wait ever ends early. How shortly before is learnt from how late the thread's wake-ups come:
// spinning a fixed 200 us on every wait cost an update 7 % of a core.

#include <QObject>
#include <cstdint>

class QSocketNotifier;
class QTimer;

namespace qx14 {

// Nanoseconds on the monotonic clock.
int64_t MonotonicNs();
// Blocks the calling thread until `deadline_ns` (monotonic) has passed.
void WaitUntil(int64_t deadline_ns);

// Lets the kernel wake this thread, and the threads it starts later, at the time asked for
// instead of up to 50 us after it. The programs call it first thing in main.
void TightenTimerSlack();

// How long before a deadline a wait asks to be woken: about the upper quartile of how late the
// wake-ups have come, so that most waits spin only the difference and the rest end a little late.
// A higher quantile buys little: above it lie the wake-ups of a busy machine, milliseconds late,
// which spinning cannot catch, while the spinning takes the processor from those who hold it up.
// Learnt per kind of wait and thread; a wait ends at its deadline whatever this says.
class WakeAhead {
 public:
  static constexpr int64_t kInitialNs = 50'000;
  // Wake-ups later than this are a busy machine's: spinning longer would not catch them up.
  static constexpr int64_t kMaxNs = 100'000;
  // Per wake-up later than the estimate it grows by kUpNs, per one not later it shrinks by a
  // third of that: in balance one wake-up in four comes later than the estimate.
  static constexpr int64_t kUpNs = 1'500;
  static constexpr int64_t kDownNs = kUpNs / 3;

  int64_t Ns() const { return ns_; }
  // A wake-up came `late_ns` after the time asked for.
  void Learn(int64_t late_ns);

 private:
  int64_t ns_ = kInitialNs;
};

// A repeating timer's next deadline after a tick whose deadline was `last_ns`, the tick handled at
// `now_ns`: one interval after the last deadline, so that a late tick does not move the ones after
// it; after an overrun of a whole interval or more, one interval from now (the missed ticks come
// as the one that is late).
int64_t NextDeadlineNs(int64_t last_ns, int64_t interval_ns, int64_t now_ns);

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
  void Arm();

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* fallback_ = nullptr;  // without a timerfd
  int interval_ms_ = 0;
  bool active_ = false;
  int64_t deadline_ns_ = 0;
  int64_t wake_ns_ = 0;      // when the descriptor is armed to expire
  bool wake_ahead_ = false;  // armed before wake_ns_ came: its expiry tells the wake-up latency
};

}  // namespace qx14

#pragma once
// The tests' ways to let the event loop run: what is queued now, until a condition holds (bounded,
// so that a fault fails the test instead of hanging it), or for a span of time where a test must
// see that something does not happen.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace qx14::testing {

// Delivers what is queued in the event loop, including what the deliveries queue in turn.
inline void Deliver() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Runs the event loop until `done` holds or `bound_ms` have passed; true if it held. `done` is
// asked after every pass of the loop, so that a state that lasts one timer's tick (the finish timer
// between the stream and idle) is seen, and at least every 5 ms, for a `done` that waits on another
// thread or process. Between the passes the loop sleeps until its next event: the program's own
// timers (a 2 ms stream tick) run as they would without the test. The answer that ends the wait is
// the one returned, so that `done` may take what it looks at.
inline bool SpinUntil(const std::function<bool()>& done, int bound_ms = 10'000) {
  QElapsedTimer clock;
  clock.start();
  QTimer wake;
  wake.start(5);
  for (;;) {
    if (done()) return true;
    if (clock.elapsed() > bound_ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Runs the event loop for `ms`.
inline void SpinFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace qx14::testing

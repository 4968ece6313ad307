#pragma once
// The tests' ways to let the event loop run: what is queued now, until a condition holds (bounded,
// so that a fault fails the test instead of hanging it), or for a span of time where a test must
// see that something does not happen.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace qx14::testing {

// Delivers what is queued in the event loop, including what the deliveries queue in turn.
inline void Deliver() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Runs the event loop until `done` holds or `bound_ms` have passed; true if it held. The loop
// sleeps between events and asks `done` every 5 ms, so that the program's own timers (a 2 ms
// stream tick) run as they would without the test. `done` is asked once a round and the answer
// that ends the wait is the one returned, so that it may consume what it looks at.
inline bool SpinUntil(const std::function<bool()>& done, int bound_ms = 10'000) {
  if (done()) return true;
  bool held = false;
  QEventLoop loop;
  const auto ask = [&] {
    if (!held) held = done();
    if (held) loop.quit();
  };
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, ask);
  check.start(5);
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, [&] {
    ask();
    loop.quit();
  });
  bound.start(bound_ms);
  loop.exec();
  return held;
}

// Runs the event loop for `ms`.
inline void SpinFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace qx14::testing

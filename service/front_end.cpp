/*
 * Funnels the ticks of three timers into one callback; a timer's array index, its interval and the
 * value passed to the callback are all the same number, so SessionTimer and
 * kSessionTimerIntervalMs must keep one order.
 */
#include "service/front_end.h"

#include <utility>

namespace qx14 {

PreciseSessionTimers::PreciseSessionTimers(std::function<void(SessionTimer)> on_tick, QObject* parent)
    : QObject(parent) {
  for (int i = 0; i < kSessionTimerCount; ++i) {
    auto* timer = new PreciseTimer(this);
    timer->setInterval(kSessionTimerIntervalMs[i]);
    connect(timer, &PreciseTimer::timeout, this, [on_tick, i] { on_tick(static_cast<SessionTimer>(i)); });
    timers_[i] = timer;
  }
  // Index 0 is SessionTimer::Poll, at 1000 ms; the other two wait for Start.
  timers_[0]->start();
}

void PreciseSessionTimers::Start(SessionTimer timer) {
  PreciseTimer* t = timers_[static_cast<int>(timer)];
  // InstrumentRemoved starts the poll timer without asking whether it already runs.
  if (!t->isActive()) t->start();
}

void PreciseSessionTimers::Stop(SessionTimer timer) { timers_[static_cast<int>(timer)]->stop(); }

bool PreciseSessionTimers::Running(SessionTimer timer) const { return timers_[static_cast<int>(timer)]->isActive(); }

}  // namespace qx14

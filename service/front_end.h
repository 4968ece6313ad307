#pragma once
// What an instrument session is given by its front end (the window, the command line, a test):
// the three timers that carry its states, and a view of what a window shows. The session runs
// its operations when its front end says a timer ticked; nothing here draws widgets, so the
// service links QtCore only.

#include <QObject>
#include <QString>
#include <array>
#include <functional>

#include "platform/precise_timer.h"

namespace qx14 {

enum class Option;
enum class RunOutcome;

// Idle: the poll timer runs. Streaming: the stream timer. Finishing: the finish timer. A run that
// halted leaves all three stopped.
enum class SessionTimer { Poll, Stream, Finish };
inline constexpr int kSessionTimerCount = 3;
// Kept on purpose: the pacing of the poll and of an update, as the instrument has always seen it.
inline constexpr std::array<int, kSessionTimerCount> kSessionTimerIntervalMs = {1000, 2, 1};

class SessionTimers {
 public:
  virtual ~SessionTimers() = default;
  // Starting a running timer leaves its phase alone.
  virtual void Start(SessionTimer timer) = 0;
  virtual void Stop(SessionTimer timer) = 0;
  virtual bool Running(SessionTimer timer) const = 0;
};

// Three precise timers at the intervals above; each tick calls `on_tick` with its timer. The poll
// timer runs from the start, as the window's does.
class PreciseSessionTimers : public QObject, public SessionTimers {
  Q_OBJECT
 public:
  explicit PreciseSessionTimers(std::function<void(SessionTimer)> on_tick, QObject* parent = nullptr);
  void Start(SessionTimer timer) override;
  void Stop(SessionTimer timer) override;
  bool Running(SessionTimer timer) const override;

 private:
  std::array<PreciseTimer*, kSessionTimerCount> timers_{};
};

// What a window shows of the session. Every call is optional: a front end without a window keeps
// the defaults, which show nothing.
class SessionView {
 public:
  virtual ~SessionView() = default;
  virtual void ClearLog() {}
  virtual void SetCaption(const QString& /*text*/) {}
  virtual void SetStatusText(const QString& /*text*/) {}
  virtual void SetUpdateEnabled(bool /*on*/) {}
  virtual void SetOptionsEnabled(bool /*on*/) {}
  // Shows an option's state as the instrument holds it. The window's box may raise its own
  // change handler; the session writes nothing back while it sets the boxes.
  virtual void SetOptionChecked(Option /*option*/, bool /*on*/) {}
  // The progress: the settings backup's line (0..127), then the update's committed pages.
  virtual void SetProgressMaximum(int /*max*/) {}
  virtual void SetProgressPosition(int /*pos*/) {}
  // The update start is about to write the "not valid" mark, its first write to the instrument:
  // from here a run that ends early leaves the instrument marked not valid.
  virtual void MarkingNotValid() {}
  // An update run ended, once per run, with how it ended.
  virtual void RunEnded(RunOutcome /*outcome*/) {}
};

}  // namespace qx14

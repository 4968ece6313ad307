#pragma once
// What the instrument service sees of the window: the controls it sets, the option boxes and the
// three timers that carry the run states. The window (TMForm) implements it; a console front end
// or a test may install its own. Nothing here draws widgets, so the service links QtCore only.

#include <QString>

#include "platform/port.h"

namespace qx14 {

enum class FormTimer { Timer1, Timer2, Timer3 };
enum class OptionBox { C1, C2, C3, C4 };

class Panel {
 public:
  virtual ~Panel() = default;

  // The event log LB.
  virtual void AppendLog(const QString& line) = 0;
  virtual void ClearLog() = 0;

  virtual void SetCaption(const QString& text) = 0;
  virtual void SetStatusText(const QString& text) = 0;  // Label1
  virtual void SetUpdateEnabled(bool on) = 0;           // B1
  virtual void SetOptionsEnabled(bool on) = 0;          // G6

  // C1..C4. Setting a new state raises the box's click handler, as a user's click does.
  virtual bool OptionChecked(OptionBox box) const = 0;
  virtual void SetOptionChecked(OptionBox box, bool on) = 0;

  virtual void SetProgressMaximum(int max) = 0;  // Pr1
  virtual void SetProgressPosition(int pos) = 0;
  virtual void SetChecksumText(const QString& text) = 0;  // E1

  virtual void StartTimer(FormTimer timer) = 0;
  virtual void StopTimer(FormTimer timer) = 0;
  virtual bool TimerRunning(FormTimer timer) const = 0;
};

// The one window; nullptr until it exists.
Panel* Form();
// Installs the window, and its event log as the sink of LogLine; nullptr removes both.
void SetForm(Panel* panel);

}  // namespace qx14

#pragma once
// What the device link and the instrument service see of the window and the desktop.
// The window (TMForm) implements Panel; tests may install their own. Nothing here draws
// widgets, so the lower layers link QtCore only.

#include <QString>
#include <functional>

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
void SetForm(Panel* panel);

// Appends a line to the event log; does nothing without a window.
void LogLine(const QString& line);

// The pause of the device protocol: blocks the calling (GUI) thread for at least `ms`, and not
// much longer. Tests replace it to count pauses without sleeping.
void Sleep(int ms);
using SleepHook = std::function<void(int ms)>;
void SetSleepHook(SleepHook hook);  // an empty hook restores the real sleep

// A modal message box without an owner window and with one OK button.
enum class BoxIcon { None, Error };
void MessageBox(const QString& text, const QString& caption, BoxIcon icon);
using MessageBoxHook = std::function<void(const QString& text, const QString& caption, BoxIcon icon)>;
void SetMessageBoxHook(MessageBoxHook hook);  // the window installs the real box; tests their own

// A modal question without an owner window, an empty caption and the buttons Yes and No, No being
// the default. True for Yes. Without an installed hook the answer is No: nothing risky goes ahead
// unasked.
bool QuestionBox(const QString& text);
using QuestionBoxHook = std::function<bool(const QString& text)>;
void SetQuestionBoxHook(QuestionBoxHook hook);

}  // namespace qx14

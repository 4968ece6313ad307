#pragma once
// What the device link needs of the desktop: a line in the event log, the protocol's pause and a
// modal message box or question. Each has a hook, so that the window, a console front end or a test decides
// where it goes. QtCore only.

#include <QString>
#include <functional>

namespace qx14 {

// Appends a line to the event log; does nothing while no log is installed.
void LogLine(const QString& line);
using LogSink = std::function<void(const QString& line)>;
void SetLogSink(LogSink sink);  // an empty sink drops the lines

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

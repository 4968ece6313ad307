#pragma once
// What the device link and the instrument service need of the desktop: a line in the event log,
// the protocol's pause, a modal message box and a Yes/No question. Each session is given one
// Desktop by its owner (the window, the command line, a test), which decides where these go.
// The process-wide box hooks below serve the start-up's own boxes, before any window exists.
// QtCore only.

#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>
#include <functional>

namespace qx14 {

enum class BoxIcon { None, Error };

// The protocol's pause on the monotonic clock: blocks the calling (GUI) thread for at least `ms`,
// and not much longer.
void PreciseSleep(int ms);

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Appends a line to the event log.
  virtual void LogLine(const QString& line) = 0;
  // Appends one message as consecutive lines of the event log: the window's log is narrow, and
  // each line fits its width. Joined with blanks the lines give the message whole; a front end
  // without a narrow log (the terminal) may show it so.
  virtual void LogMessage(const QStringList& lines) {
    for (const QString& line : lines) LogLine(line);
  }
  // The pause of the device protocol; tests count pauses instead of sleeping.
  virtual void Sleep(int ms) { PreciseSleep(ms); }
  // A modal message box without an owner window and with one OK button.
  virtual void MessageBox(const QString& text, const QString& caption, BoxIcon icon) = 0;
  // A modal question with the buttons Yes and No, No being the default. True for Yes.
  virtual bool QuestionBox(const QString& text) = 0;
};

// A message's log lines kept as UTF-8 texts.
template <std::size_t N>
QStringList LogLines(const std::array<const char*, N>& lines) {
  QStringList out;
  for (const char* line : lines) out << QString::fromUtf8(line);
  return out;
}

// A modal message box of the start-up, before a window exists; without an installed hook it goes
// to standard error.
void MessageBox(const QString& text, const QString& caption, BoxIcon icon);
using MessageBoxHook = std::function<void(const QString& text, const QString& caption, BoxIcon icon)>;
void SetMessageBoxHook(MessageBoxHook hook);  // the window installs the real box; tests their own

// A Yes/No question the same way. Without an installed hook the answer is No: nothing risky goes
// ahead unasked.
bool QuestionBox(const QString& text);
using QuestionBoxHook = std::function<bool(const QString& text)>;
void SetQuestionBoxHook(QuestionBoxHook hook);

}  // namespace qx14

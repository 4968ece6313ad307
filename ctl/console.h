#pragma once
// What qx14ctl prints while a command runs. Every line for the user goes through one Voice: in
// Russian like the window, "qx14ctl: " in front, the instrument's text made printable, never the
// same line twice. A line that can no longer be written (a closed pipe or terminal) is dropped:
// the run goes on.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <functional>

#include "platform/port.h"
#include "service/front_end.h"
#include "service/update.h"

namespace qx14::ctl {

// In front of every line qx14ctl says on standard error.
inline constexpr char kPrefix[] = "qx14ctl: ";

// Writes all of `bytes` to the file descriptor `fd`, going on after a signal has interrupted the
// write. False, with errno set, when the rest cannot be written (a closed pipe or terminal, a full
// disk).
bool WriteAll(int fd, const QByteArray& bytes);

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};

// The size of the terminal on `fd`; 80 columns and 24 rows where it says none.
TerminalSize TerminalSizeOf(int fd);
// The width of the terminal on `fd` in columns; 80 when it says none.
inline int TerminalColumns(int fd) { return TerminalSizeOf(fd).columns; }

// A progress without a terminal: a line each time it reaches another 10 %.
class TenPercentSteps {
 public:
  // The percentage to print for `done` of `total` (10, 20, ... 100), or 0 when no new step was
  // reached; a jump over several steps gives only the last.
  int Reached(int done, int total);
  void Reset() { printed_ = 0; }

  // `prefix` + "label: 40 %" and the line's end.
  static QByteArray Line(const QString& prefix, const QString& label, int percent);

 private:
  int printed_ = 0;  // tens printed: 1 for 10 %, ...
};

// How a line reads to whoever follows several runs at once (qx14ctl --all on a terminal shows
// the first two and leaves the news to its rows and its summary): a run failed or was refused, a
// hitch the run got over or a warning before it, or news.
enum class LineKind { Failure, Warning, Information };

// The line after a failure's own that gives the diagnostic behind it, kept in English for a bug
// report: "причина: update: chunk 1882 of 3616 …".
inline constexpr char kTextReason[] = "причина: %1";

// The kind of one of the event log's lines (the window's own texts, as the console says them).
LineKind KindOfLogLine(const QString& line);

// One progress line (or bar) for a phase of `total` steps on the file descriptor `fd`. On a
// terminal a bar redrawn in place, as wide as the terminal and never wider: the width is read at
// the phase's start and again after the terminal was resized (`resizes` counts the resizes so far:
// Signals::Resizes). Otherwise a line `prefix` + "label: N %" every 10 %.
class ProgressPrinter {
 public:
  ProgressPrinter(int fd, bool terminal, QString prefix = {}, std::function<int()> resizes = {});
  ~ProgressPrinter();
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  void Begin(const QString& label, int total);
  void Update(int done);
  // Ends a bar's line; a later line then starts on its own line.
  void Break();
  void End();
  bool Active() const { return total_ > 0; }

  // The bar's text for a terminal `columns` wide: label, bar, percent and steps ("113/226"),
  // shortened (the bar first, then the label) to at most columns - 1, so that the terminal never
  // wraps it.
  static QString BarLine(const QString& label, int done, int total, int columns);

 private:
  int fd_;
  bool terminal_;
  QString prefix_;
  QString label_;
  int total_ = 0;
  int done_ = -1;
  TenPercentSteps steps_;
  bool bar_open_ = false;
  int columns_ = 80;
  std::function<int()> resizes_;
  int resizes_seen_ = 0;
};

struct Verbosity {
  bool quiet = false;    // results and errors only: no log lines, no progress
  bool verbose = false;  // also the status texts and the logging categories' warnings
};

// Every line for the user on standard error, and the progress between them.
class Voice {
 public:
  // `resizes` as for ProgressPrinter.
  Voice(int fd, bool terminal, std::function<int()> resizes = {});
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  void SetVerbosity(Verbosity verbosity) { verbosity_ = verbosity; }
  Verbosity GetVerbosity() const { return verbosity_; }

  // The event log's lines and the boxes' texts: not with -q. Of the kind KindOfLogLine() gives,
  // or of the one given.
  void Log(const QString& line);
  void Log(const QString& line, LineKind kind);
  // The window's status texts and caption: with -v only.
  void Detail(const QString& line);
  // The reason for the exit code: always, an open progress ended first.
  void Error(const QString& line);
  // A question; the answer is typed after it on the same line.
  void Ask(const QString& question);
  // Ends the question's line when no answer came.
  void EndQuestion();
  // A logging category's line as Qt formats it, without the prefix.
  void Diagnostic(const QString& text);

  // The progress of one phase: not with -q.
  void BeginProgress(const QString& label, int total);
  void Progress(int done) { progress_.Update(done); }
  void EndProgress() { progress_.End(); }

  // A child of --all: the lines go to `sink` with their kind (printable, without the prefix)
  // instead of to standard error; an empty one sends them there again. Questions and diagnostics
  // stay on standard error.
  void SetLineSink(std::function<void(LineKind, const QString&)> sink) { sink_ = std::move(sink); }

 private:
  void Say(const QString& line, LineKind kind);

  int fd_;
  Verbosity verbosity_;
  ProgressPrinter progress_;
  QSet<QString> said_;
  std::function<void(LineKind, const QString&)> sink_;
};

// The session's desktop and view on a terminal: log lines and message boxes are said as they
// happen, a question is answered as the command's options say, and the progress becomes a bar on
// a terminal or a percentage line every 10 % otherwise.
class ConsoleFrontEnd : public Desktop, public SessionView {
 public:
  explicit ConsoleFrontEnd(Voice& voice);
  ~ConsoleFrontEnd() override;
  ConsoleFrontEnd(const ConsoleFrontEnd&) = delete;
  ConsoleFrontEnd& operator=(const ConsoleFrontEnd&) = delete;

  // The settings backup reports its lines through the progress position (0..127).
  void BeginBackupProgress();
  void EndProgress() { voice_.EndProgress(); }
  Voice& voice() { return voice_; }

  // The command waits in a backup (its own or the update's): the progress positions are its lines.
  bool backing_up = false;
  // The answer to the session's questions (before updating with a low battery; the command line
  // has asked already, through its options).
  bool question_answer = false;
  // Called once when an update run ends, with how it ended.
  std::function<void(RunOutcome)> on_run_ended;

  // Desktop
  void LogLine(const QString& line) override;
  void LogMessage(const QStringList& lines) override;
  void MessageBox(const QString& text, const QString& caption, BoxIcon icon) override;
  bool QuestionBox(const QString& text) override;

  // SessionView
  void SetCaption(const QString& text) override;
  void SetStatusText(const QString& text) override;
  void SetProgressMaximum(int max) override;
  void SetProgressPosition(int pos) override;
  void RunEnded(RunOutcome outcome) override;

 private:
  enum class Phase { None, Backup, Update };

  Voice& voice_;
  Phase phase_ = Phase::None;
  int progress_max_ = 127;  // the window's bar starts with this range
};

}  // namespace qx14::ctl

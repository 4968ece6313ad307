#pragma once
// What qx14ctl prints while a command runs. Every line is printed with the instrument's text made
// printable, and a line that can no longer be written (a closed pipe or terminal) is dropped: the
// run goes on.

#include <QByteArray>
#include <QString>
#include <functional>

#include "platform/port.h"
#include "service/front_end.h"
#include "service/update.h"

namespace qx14::ctl {

// Writes all of `bytes` to the file descriptor `fd`, going on after a signal has interrupted the
// write. False, with errno set, when the rest cannot be written (a closed pipe or terminal, a full
// disk).
bool WriteAll(int fd, const QByteArray& bytes);

// Prints one progress line (or bar) for a phase of `total` steps to the file descriptor `fd`.
class ProgressPrinter {
 public:
  ProgressPrinter(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}
  void Begin(const QString& label, int total);
  void Update(int done);
  // Ends a bar's line; a later log line then starts on its own line.
  void Break();
  void End();
  bool Active() const { return total_ > 0; }

 private:
  int fd_;
  bool terminal_;
  QString label_;
  int total_ = 0;
  int done_ = -1;
  int tens_printed_ = 0;  // percentage lines printed: 10 %, 20 %, ...
  bool bar_open_ = false;
};

struct Verbosity {
  bool quiet = false;    // no log lines, no progress
  bool verbose = false;  // also the status label and the caption
};

// The session's desktop and view on a terminal: log lines and message boxes go to standard error
// as they happen, a question is answered as the command's options say, and the progress becomes a
// bar on a terminal or a percentage line every 10 % otherwise.
class ConsoleFrontEnd : public Desktop, public SessionView {
 public:
  ConsoleFrontEnd(Verbosity verbosity, bool terminal);
  ~ConsoleFrontEnd() override;
  ConsoleFrontEnd(const ConsoleFrontEnd&) = delete;
  ConsoleFrontEnd& operator=(const ConsoleFrontEnd&) = delete;

  // The settings backup reports its lines through the progress position (0..127).
  void BeginBackupProgress();
  void EndProgress() { progress_.End(); }

  // Called from the backup's progress (between two lines) and nowhere else: a Ctrl+C there
  // ends the command at once by throwing (the backup command's own exception, or
  // UpdateStartCancelled during the update's backup).
  std::function<void()> between_backup_lines;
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
  void Print(const QString& line);
  void ShowBox(const QString& text);

  Verbosity verbosity_;
  ProgressPrinter progress_;
  Phase phase_ = Phase::None;
  int progress_max_ = 127;  // the window's bar starts with this range
  QString last_line_;
};

}  // namespace qx14::ctl

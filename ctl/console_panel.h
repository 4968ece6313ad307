#pragma once
// The window's port on a terminal: log lines and message boxes go to standard error as they
// happen, the option boxes are plain state that raise the same click handlers, the three timers
// are the window's PreciseTimers driving the same service handlers, and the progress bar becomes
// a bar on a terminal or a percentage line every 10 % otherwise. Every line is printed with the
// instrument's text made printable, and a line that can no longer be written (a closed pipe or
// terminal) is dropped: the run goes on.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <array>
#include <functional>

#include "service/panel.h"
#include "platform/precise_timer.h"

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

class ConsolePanel : public QObject, public Panel {
  Q_OBJECT
 public:
  // Installs itself as the window, the message box and (for the timers' own thread) nothing else:
  // the pauses stay the real ones.
  ConsolePanel(Verbosity verbosity, bool terminal);
  ~ConsolePanel() override;
  ConsolePanel(const ConsolePanel&) = delete;
  ConsolePanel& operator=(const ConsolePanel&) = delete;

  // The handler a timer's tick runs; the service's Timer1Timer, Timer2Timer and Timer3Timer unless
  // replaced (the command line wraps them to watch the run).
  void SetTickHandler(FormTimer timer, std::function<void()> handler);

  // The settings backup reports its lines through the progress position (0..127).
  void BeginBackupProgress();
  void EndProgress() { progress_.End(); }

  // Called from the backup's progress (between two lines) and nowhere else: a Ctrl+C there
  // ends the command at once by throwing (the backup command's own exception, or
  // UpdateStartCancelled during the update's backup). Off once the update has begun writing.
  std::function<void()> between_backup_lines;

  // The answer to the service's questions (the window asks before updating with a low battery;
  // the command line has asked already, through its options).
  bool question_answer = false;

  QString StatusText() const { return status_; }
  QString ChecksumText() const { return checksum_; }
  bool UpdateEnabled() const { return update_enabled_; }
  bool OptionsEnabled() const { return options_enabled_; }

  // Panel
  void AppendLog(const QString& line) override;
  void ClearLog() override {}
  void SetCaption(const QString& text) override;
  void SetStatusText(const QString& text) override;
  void SetUpdateEnabled(bool on) override { update_enabled_ = on; }
  void SetOptionsEnabled(bool on) override { options_enabled_ = on; }
  bool OptionChecked(OptionBox box) const override { return checked_[Index(box)]; }
  void SetOptionChecked(OptionBox box, bool on) override;
  void SetProgressMaximum(int max) override;
  void SetProgressPosition(int pos) override;
  void SetChecksumText(const QString& text) override { checksum_ = text; }
  void StartTimer(FormTimer timer) override;
  void StopTimer(FormTimer timer) override;
  bool TimerRunning(FormTimer timer) const override;

 private:
  enum class Phase { None, Backup, Update };
  static int Index(OptionBox box) { return static_cast<int>(box); }
  static int Index(FormTimer timer) { return static_cast<int>(timer); }
  void Print(const QString& line);
  void ShowBox(const QString& text);

  Verbosity verbosity_;
  ProgressPrinter progress_;
  Phase phase_ = Phase::None;
  int progress_max_ = 127;  // the window's bar starts with this range
  std::array<PreciseTimer*, 3> timers_{};
  std::array<std::function<void()>, 3> ticks_;
  std::array<bool, 4> checked_{};
  QString status_;
  QString checksum_;
  QString last_line_;
  bool update_enabled_ = false;
  bool options_enabled_ = true;
};

}  // namespace qx14::ctl

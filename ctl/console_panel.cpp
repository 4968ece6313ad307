#include "ctl/console_panel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "firmware/image_store.h"
#include "platform/printable.h"
#include "service/options.h"
#include "service/poll.h"
#include "service/update.h"

namespace qx14::ctl {

namespace {
constexpr int kBarWidth = 40;
constexpr int kBackupLines = 128;
constexpr const char* kTextBackupProgress = "Сохранение настроек";
}  // namespace

bool WriteAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;  // no progress: do not spin
      return false;
    }
    data += written;
    left -= written;
  }
  return true;
}

// ---- ProgressPrinter ----

void ProgressPrinter::Begin(const QString& label, int total) {
  End();
  label_ = label;
  total_ = total;
  done_ = -1;
  tens_printed_ = 0;
}

void ProgressPrinter::Update(int done) {
  if (total_ <= 0) return;
  done = std::clamp(done, 0, total_);
  if (done == done_) return;
  done_ = done;
  const int percent = done * 100 / total_;
  if (terminal_) {
    const int filled = done * kBarWidth / total_;
    WriteAll(fd_, QStringLiteral("\r%1 [%2%3] %4 % %5/%6")
                      .arg(label_, QString(filled, u'#'), QString(kBarWidth - filled, u'.'))
                      .arg(percent, 3)
                      .arg(done)
                      .arg(total_)
                      .toUtf8());
    bar_open_ = true;
  } else {
    // One line per 10 % step reached; a jump over several steps prints only the last.
    const int tens = percent / 10;
    if (tens > tens_printed_) {
      tens_printed_ = tens;
      WriteAll(fd_, QStringLiteral("%1: %2 %\n").arg(label_).arg(tens * 10).toUtf8());
    }
  }
}

void ProgressPrinter::Break() {
  if (!bar_open_) return;
  WriteAll(fd_, QByteArrayLiteral("\n"));
  bar_open_ = false;
}

void ProgressPrinter::End() {
  Break();
  total_ = 0;
}

// ---- ConsolePanel ----

ConsolePanel::ConsolePanel(Verbosity verbosity, bool terminal)
    : verbosity_(verbosity), progress_(STDERR_FILENO, terminal) {
  ticks_ = {[] { Timer1Timer(); }, [] { Timer2Timer(); }, [] { Timer3Timer(); }};
  // The window's intervals.
  const int intervals[3] = {1000, 2, 1};
  for (int i = 0; i < 3; ++i) {
    timers_[i] = new PreciseTimer(this);
    timers_[i]->setInterval(intervals[i]);
    connect(timers_[i], &PreciseTimer::timeout, this, [this, i] {
      if (ticks_[i]) ticks_[i]();
    });
  }
  SetForm(this);
  // A box does not wait for a user: its text goes to standard error and the run goes on.
  SetMessageBoxHook([this](const QString& text, const QString&, BoxIcon) { ShowBox(text); });
  SetQuestionBoxHook([this](const QString& text) {
    ShowBox(text);
    return question_answer;
  });
  // Idle, as the window starts.
  timers_[0]->start();
}

ConsolePanel::~ConsolePanel() {
  for (PreciseTimer* t : timers_) t->stop();
  progress_.End();
  if (Form() == this) SetForm(nullptr);
  SetMessageBoxHook({});
  SetQuestionBoxHook({});
}

void ConsolePanel::SetTickHandler(FormTimer timer, std::function<void()> handler) {
  ticks_[Index(timer)] = std::move(handler);
}

// A log line may carry the instrument's own text (its version in the status text, for one).
// Whoever reads standard error may be gone: what cannot be written is dropped.
void ConsolePanel::Print(const QString& line) {
  if (verbosity_.quiet) return;
  progress_.Break();
  WriteAll(STDERR_FILENO, (Printable(line) + u'\n').toUtf8());
}

void ConsolePanel::AppendLog(const QString& line) {
  last_line_ = line;
  Print(line);
}

// A refusal is logged and shown in a box with the same words: said once here.
void ConsolePanel::ShowBox(const QString& text) {
  if (text == last_line_) return;
  last_line_ = text;
  Print(text);
}

void ConsolePanel::SetCaption(const QString& text) {
  if (verbosity_.verbose) Print(text);
}

void ConsolePanel::SetStatusText(const QString& text) {
  status_ = text;
  if (verbosity_.verbose) Print(text);
}

void ConsolePanel::SetOptionChecked(OptionBox box, bool on) {
  if (checked_[Index(box)] == on) return;
  checked_[Index(box)] = on;
  // As the window's boxes: every change raises the box's click handler.
  switch (box) {
    case OptionBox::C1: C1Click(); break;
    case OptionBox::C2: C2Click(); break;
    case OptionBox::C3: C3Click(); break;
    case OptionBox::C4: C4Click(); break;
  }
}

void ConsolePanel::BeginBackupProgress() {
  phase_ = Phase::Backup;
  if (!verbosity_.quiet) progress_.Begin(QString::fromUtf8(kTextBackupProgress), kBackupLines);
}

void ConsolePanel::SetProgressMaximum(int max) {
  if (max == kPageCount && phase_ != Phase::Update) {
    // The first streaming tick: from the backup's lines to the image's pages.
    phase_ = Phase::Update;
    if (!verbosity_.quiet) progress_.Begin(QString::fromUtf8(kTextUpdating), kPageCount);
  }
  progress_max_ = max;
}

void ConsolePanel::SetProgressPosition(int pos) {
  switch (phase_) {
    case Phase::Backup:
      // Position k after line k has been written.
      progress_.Update(pos + 1);
      if (between_backup_lines) between_backup_lines();
      break;
    case Phase::Update:
      progress_.Update(std::clamp(pos, 0, progress_max_));
      break;
    case Phase::None:
      break;
  }
}

void ConsolePanel::StartTimer(FormTimer timer) {
  // Switching on a running timer leaves its phase alone, as the window does.
  PreciseTimer* t = timers_[Index(timer)];
  if (!t->isActive()) t->start();
}

void ConsolePanel::StopTimer(FormTimer timer) { timers_[Index(timer)]->stop(); }
bool ConsolePanel::TimerRunning(FormTimer timer) const { return timers_[Index(timer)]->isActive(); }

}  // namespace qx14::ctl

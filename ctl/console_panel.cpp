#include "ctl/console_panel.h"

#include <algorithm>
#include <string>

#include "firmware/image_store.h"
#include "service/options.h"
#include "service/poll.h"
#include "service/update.h"

namespace qx14::ctl {

namespace {
constexpr int kBarWidth = 40;
constexpr int kBackupLines = 128;
constexpr const char* kTextBackupProgress = "Сохранение настроек";
}  // namespace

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
    std::fprintf(out_, "\r%s [%s%s] %3d %% %d/%d", label_.toUtf8().constData(), std::string(filled, '#').c_str(),
                 std::string(kBarWidth - filled, '.').c_str(), percent, done, total_);
    bar_open_ = true;
  } else {
    // One line per 10 % step reached; a jump over several steps prints only the last.
    const int tens = percent / 10;
    if (tens > tens_printed_) {
      tens_printed_ = tens;
      std::fprintf(out_, "%s: %d %%\n", label_.toUtf8().constData(), tens * 10);
    }
  }
  std::fflush(out_);
}

void ProgressPrinter::Break() {
  if (!bar_open_) return;
  std::fputc('\n', out_);
  bar_open_ = false;
}

void ProgressPrinter::End() {
  Break();
  total_ = 0;
}

// ---- ConsolePanel ----

ConsolePanel::ConsolePanel(Verbosity verbosity, bool terminal)
    : verbosity_(verbosity), progress_(stderr, terminal) {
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

void ConsolePanel::Print(const QString& line) {
  if (verbosity_.quiet) return;
  progress_.Break();
  std::fprintf(stderr, "%s\n", line.toUtf8().constData());
  std::fflush(stderr);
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

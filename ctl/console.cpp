#include "ctl/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "firmware/image_store.h"
#include "platform/printable.h"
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

// ---- ConsoleFrontEnd ----

ConsoleFrontEnd::ConsoleFrontEnd(Verbosity verbosity, bool terminal)
    : verbosity_(verbosity), progress_(STDERR_FILENO, terminal) {}

ConsoleFrontEnd::~ConsoleFrontEnd() { progress_.End(); }

// A log line may carry the instrument's own text (its version in the status text, for one).
// Whoever reads standard error may be gone: what cannot be written is dropped.
void ConsoleFrontEnd::Print(const QString& line) {
  if (verbosity_.quiet) return;
  progress_.Break();
  WriteAll(STDERR_FILENO, (Printable(line) + u'\n').toUtf8());
}

void ConsoleFrontEnd::LogLine(const QString& line) {
  last_line_ = line;
  Print(line);
}

// The terminal wraps by itself: a message the window's narrow log writes as several lines is one
// line here, as its box says it.
void ConsoleFrontEnd::LogMessage(const QStringList& lines) { LogLine(lines.join(u' ')); }

// A box does not wait for a user: its text goes to standard error and the run goes on.
void ConsoleFrontEnd::MessageBox(const QString& text, const QString&, BoxIcon) { ShowBox(text); }

bool ConsoleFrontEnd::QuestionBox(const QString& text) {
  ShowBox(text);
  return question_answer;
}

// A refusal is logged and shown in a box with the same words: said once here.
void ConsoleFrontEnd::ShowBox(const QString& text) {
  if (text == last_line_) return;
  last_line_ = text;
  Print(text);
}

void ConsoleFrontEnd::SetCaption(const QString& text) {
  if (verbosity_.verbose) Print(text);
}

void ConsoleFrontEnd::SetStatusText(const QString& text) {
  if (verbosity_.verbose) Print(text);
}

void ConsoleFrontEnd::BeginBackupProgress() {
  phase_ = Phase::Backup;
  if (!verbosity_.quiet) progress_.Begin(QString::fromUtf8(kTextBackupProgress), kBackupLines);
}

void ConsoleFrontEnd::SetProgressMaximum(int max) {
  if (max == kPageCount && phase_ != Phase::Update) {
    // The first streaming tick: from the backup's lines to the image's pages.
    phase_ = Phase::Update;
    if (!verbosity_.quiet) progress_.Begin(QString::fromUtf8(kTextUpdating), kPageCount);
  }
  progress_max_ = max;
}

void ConsoleFrontEnd::SetProgressPosition(int pos) {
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

void ConsoleFrontEnd::RunEnded(RunOutcome outcome) {
  if (on_run_ended) on_run_ended(outcome);
}

}  // namespace qx14::ctl

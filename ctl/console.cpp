#include "ctl/console.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "firmware/image_store.h"
#include "platform/printable.h"
#include "service/attach.h"
#include "service/backup.h"
#include "service/poll.h"
#include "service/update.h"

namespace qx14::ctl {

namespace {
constexpr int kBackupLines = 128;
constexpr int kMinBarWidth = 5;  // narrower than this, a bar says nothing the figures do not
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

TerminalSize TerminalSizeOf(int fd) {
  TerminalSize size;
  struct winsize got {};
  if (::ioctl(fd, TIOCGWINSZ, &got) == 0) {
    if (got.ws_col > 0) size.columns = got.ws_col;
    if (got.ws_row > 0) size.rows = got.ws_row;
  }
  return size;
}

int TenPercentSteps::Reached(int done, int total) {
  if (total <= 0) return 0;
  const int tens = std::clamp(done, 0, total) * 100 / total / 10;
  if (tens <= printed_) return 0;
  printed_ = tens;
  return tens * 10;
}

QByteArray TenPercentSteps::Line(const QString& prefix, const QString& label, int percent) {
  return QStringLiteral("%1%2: %3 %\n").arg(prefix, label).arg(percent).toUtf8();
}

// ---- The kinds of the log's lines ----

namespace {
// The event log gives its lines no kind: the window's user reads it from the words. The texts
// whole, or their fixed beginning where a number, a path or a reason follows. A message of several
// log lines comes here joined with blanks.

struct KnownLine {
  const char* text;
  bool prefix;
  LineKind kind;
};

const KnownLine kKnownLines[] = {
    // The run ended without working firmware, or never started.
    {kTextChunkFailed, false, LineKind::Failure},
    {"Ошибка записи", false, LineKind::Failure},
    {kTextCrcFailed, false, LineKind::Failure},
    {kTextCrcDevice, true, LineKind::Failure},
    {kTextNotMarkedValid, false, LineKind::Failure},
    {kTextHalted, false, LineKind::Failure},
    {kTextUnplugged, false, LineKind::Failure},
    {kTextOtherInstrument, false, LineKind::Failure},
    {kTextBackupFailed, false, LineKind::Failure},
    {kTextBackupWriteFailed, true, LineKind::Failure},
    {kTextBackupReadFailedLines[0], true, LineKind::Failure},
    {kTextStandInRefused, false, LineKind::Failure},
    {kTextMarkFailed, false, LineKind::Failure},
    // The transaction's retries, and what the user may have to do something about.
    {"Сбой чтения", false, LineKind::Warning},
    {"Сбой записи", false, LineKind::Warning},
    {"Повтор записи", false, LineKind::Warning},
    {"Повтор команды ", true, LineKind::Warning},
    {"Ошибка протокола ", true, LineKind::Warning},
    {"команда ", true, LineKind::Warning},
    {"облом2", false, LineKind::Warning},
    {kTextChargeBattery, false, LineKind::Warning},
    {kTextInstrumentBusy, false, LineKind::Warning},
    {kAccessHint, false, LineKind::Warning},
};

}  // namespace

LineKind KindOfLogLine(const QString& line) {
  for (const KnownLine& known : kKnownLines) {
    const QString text = QString::fromUtf8(known.text);
    if (known.prefix ? line.startsWith(text) : line == text) return known.kind;
  }
  // "Пинцет QX-14 отключен": an instrument gone may have cut a run.
  if (line.startsWith(QStringLiteral("Пинцет QX-")) && line.endsWith(QStringLiteral(" отключен")))
    return LineKind::Warning;
  return LineKind::Information;
}

// ---- ProgressPrinter ----

ProgressPrinter::ProgressPrinter(int fd, bool terminal, QString prefix, std::function<int()> resizes)
    : fd_(fd), terminal_(terminal), prefix_(std::move(prefix)), resizes_(std::move(resizes)) {}

ProgressPrinter::~ProgressPrinter() { End(); }

void ProgressPrinter::Begin(const QString& label, int total) {
  End();
  label_ = label;
  total_ = total;
  done_ = -1;
  steps_.Reset();
  if (terminal_) {
    resizes_seen_ = resizes_ ? resizes_() : 0;
    columns_ = TerminalColumns(fd_);
  }
}

QString ProgressPrinter::BarLine(const QString& label, int done, int total, int columns) {
  const int room = std::max(columns - 1, 1);
  const int digits = static_cast<int>(QString::number(total).size());
  // Fixed widths, so that the bar does not jitter as the figures grow.
  const QString figures = QStringLiteral("%1 % %2/%3").arg(done * 100 / total, 3).arg(done, digits).arg(total);
  // Every character here takes one column: Cyrillic and ASCII, nothing wide.
  const int bar = room - static_cast<int>(label.size() + figures.size()) - 4;
  if (bar >= kMinBarWidth) {
    const int filled = done * bar / total;
    return label + QStringLiteral(" [") + QString(filled, u'#') + QString(bar - filled, u'.') + QStringLiteral("] ") +
           figures;
  }
  if (label.size() + 1 + figures.size() <= room) return label + u' ' + figures;
  return figures.trimmed().left(room);
}

void ProgressPrinter::Update(int done) {
  if (total_ <= 0) return;
  done = std::clamp(done, 0, total_);
  if (terminal_) {
    const int resizes = resizes_ ? resizes_() : 0;
    const bool resized = resizes != resizes_seen_;
    if (resized) {
      resizes_seen_ = resizes;
      columns_ = TerminalColumns(fd_);
    }
    if (done == done_ && !resized) return;
    done_ = done;
    // Erased to the line's end: a narrower terminal gets a shorter line than the one before.
    WriteAll(fd_, (u'\r' + BarLine(label_, done, total_, columns_) + QStringLiteral("\x1b[K")).toUtf8());
    bar_open_ = true;
    return;
  }
  if (done == done_) return;
  done_ = done;
  if (const int percent = steps_.Reached(done, total_); percent > 0)
    WriteAll(fd_, TenPercentSteps::Line(prefix_, label_, percent));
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

// ---- Voice ----

Voice::Voice(int fd, bool terminal, std::function<int()> resizes)
    : fd_(fd), progress_(fd, terminal, QString::fromLatin1(kPrefix), std::move(resizes)) {}

// A line may carry the instrument's own text (its version in the status text, for one). Whoever
// reads standard error may be gone: what cannot be written is dropped.
void Voice::Say(const QString& line, LineKind kind) {
  if (said_.contains(line)) return;
  said_.insert(line);
  if (sink_) {
    sink_(kind, Printable(line));
    return;
  }
  progress_.Break();
  WriteAll(fd_, (QString::fromLatin1(kPrefix) + Printable(line) + u'\n').toUtf8());
}

void Voice::Log(const QString& line) { Log(line, KindOfLogLine(line)); }

void Voice::Log(const QString& line, LineKind kind) {
  if (!verbosity_.quiet) Say(line, kind);
}

void Voice::Detail(const QString& line) {
  if (verbosity_.verbose) Say(line, LineKind::Information);
}

void Voice::Error(const QString& line) {
  progress_.End();
  Say(line, LineKind::Failure);
}

void Voice::Ask(const QString& question) {
  progress_.End();
  WriteAll(fd_, (QString::fromLatin1(kPrefix) + Printable(question)).toUtf8());
}

void Voice::EndQuestion() { WriteAll(fd_, QByteArrayLiteral("\n")); }

void Voice::Diagnostic(const QString& text) {
  progress_.Break();
  WriteAll(fd_, (text + u'\n').toUtf8());
}

void Voice::BeginProgress(const QString& label, int total) {
  if (verbosity_.quiet) {
    progress_.End();
    return;
  }
  progress_.Begin(label, total);
}

// ---- ConsoleFrontEnd ----

ConsoleFrontEnd::ConsoleFrontEnd(Voice& voice) : voice_(voice) {}

ConsoleFrontEnd::~ConsoleFrontEnd() { voice_.EndProgress(); }

void ConsoleFrontEnd::LogLine(const QString& line) {
  // The window's advice after a halted run is to replug; the command line says its own, once
  // the run has ended, and there the update can simply be run again.
  if (line == QString::fromUtf8(kTextHalted)) return;
  voice_.Log(line);
}

// The terminal wraps by itself: a message the window's narrow log writes as several lines is one
// line here, as its box says it.
void ConsoleFrontEnd::LogMessage(const QStringList& lines) { LogLine(lines.join(u' ')); }

// A box does not wait for a user: its text is said and the run goes on. A refusal is logged and
// shown in a box with the same words: the voice says it once. A box stops the window's user: a
// failure; a question: a warning.
void ConsoleFrontEnd::MessageBox(const QString& text, const QString&, BoxIcon) { voice_.Log(text, LineKind::Failure); }

bool ConsoleFrontEnd::QuestionBox(const QString& text) {
  voice_.Log(text, LineKind::Warning);
  return question_answer;
}

void ConsoleFrontEnd::SetCaption(const QString& text) { voice_.Detail(text); }

void ConsoleFrontEnd::SetStatusText(const QString& text) { voice_.Detail(text); }

void ConsoleFrontEnd::BeginBackupProgress() {
  phase_ = Phase::Backup;
  voice_.BeginProgress(QString::fromUtf8(kTextBackupProgress), kBackupLines);
}

void ConsoleFrontEnd::SetProgressMaximum(int max) {
  if (max == kPageCount && phase_ != Phase::Update) {
    // The first streaming tick: from the backup's lines to the image's pages.
    phase_ = Phase::Update;
    voice_.BeginProgress(QString::fromUtf8(kTextUpdating), kPageCount);
  }
  progress_max_ = max;
}

void ConsoleFrontEnd::SetProgressPosition(int pos) {
  switch (phase_) {
    case Phase::Backup:
      // Position k after line k has been written.
      voice_.Progress(pos + 1);
      break;
    case Phase::Update:
      voice_.Progress(std::clamp(pos, 0, progress_max_));
      break;
    case Phase::None:
      break;
  }
}

void ConsoleFrontEnd::RunEnded(RunOutcome outcome) {
  if (on_run_ended) on_run_ended(outcome);
}

}  // namespace qx14::ctl

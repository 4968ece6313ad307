/*
 * Shows the run of several children on standard error, either as a block of rows redrawn in place
 * or as plain lines when there is no block. Progress reports change a child's state and mark the
 * block dirty; the caller sleeps for TimeoutMs and calls Tick, which redraws at a limited rate.
 * Draw moves the cursor back over the rows it remembers, so while a block is up other text must
 * pass through Say, which prints it above. Start reads the terminal size and draws first, and
 * Finish ends the drawing, after which Say writes directly. The free functions word exit codes and
 * signals and fit table columns to a width.
 */
#include "ctl/all_display.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/printable.h"

namespace qx14::ctl {
namespace {

const char kTextStopped[] = "остановлен (%1)";
const char kTextContinued[] = "продолжает работу";
const char kTextMoreRows[] = "… ещё %1: %2";
const char kTextRunningRows[] = "идёт";

// Decodes the UTF-8 literals above; despite the name there is no translation lookup.
QString Tr(const char* text) { return QString::fromUtf8(text); }

// How each exit status reads in the summary: the table's words and JSON's stable token.
struct Outcome {
  int code;
  const char* token;
  const char* text;
};
constexpr Outcome kOutcomes[] = {
    {kExitOk, "ok", "готово"},
    {kExitFailed, "failed", "сбой"},
    {kExitUsage, "usage", "ошибка вызова"},
    {kExitNoInstrument, "no-instrument", "не найден"},
    {kExitNoAccess, "no-access", "нет доступа"},
    {kExitSeveral, "several", "несколько приборов"},
    {kExitBusy, "busy", "занят другой программой"},
    {kExitBackupFailed, "backup-failed", "настройки не сохранены"},
    {kExitHalted, "halted", "остановлено (136)"},
    {kExitMismatch, "not-valid", "не отмечена рабочей"},
    {kExitRefused, "refused", "отказ"},
    {kExitInterrupted, "interrupted", "прервано"},
};

const Outcome& OutcomeOf(int code) {
  for (const Outcome& o : kOutcomes)
    if (o.code == code) return o;
  // A code the table lacks reads as failed, so that entry has to stay second in kOutcomes.
  return kOutcomes[1];
}

using Clock = std::chrono::steady_clock;
// Limits the redraws made by Tick to about ten a second; a line from Say redraws at once.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kMinBlockRows = 2;  // fewer: one row counting them all would show nothing of a run
constexpr int kMinIdentity = 8;   // a shorter end of an identity names nothing
constexpr int kMinBar = 5;        // narrower, a bar says nothing the percentage does not
constexpr int kMaxBar = 30;

// What its line says it is doing.
QString ShownPhase(const Child& c) { return c.stopped != 0 ? Tr(kTextStopped).arg(SignalName(c.stopped)) : c.phase; }

QString TrimEnd(QString text) {
  while (text.endsWith(u' ')) text.chop(1);
  return text;
}

// The word of an instrument's row: its phase while it runs, its outcome once it has ended.
QString StateWord(const Child& c) { return c.ended ? OutcomeText(c.code) : ShownPhase(c); }

// A percentage (and a bar) while a phase counts.
bool Counting(const Child& c) { return !c.ended && c.percent >= 0; }

}  // namespace

// 9 gives "SIGKILL"; a number without an abbreviation is shown as the bare number.
QString SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? QStringLiteral("SIG") + QLatin1String(abbrev) : QString::number(sig);
}

QString OutcomeText(int code) { return Tr(OutcomeOf(code).text); }

const char* OutcomeToken(int code) { return OutcomeOf(code).token; }

// Keeps the end of the text, and the ellipsis counts towards the width: "ABCDEFGH" at 5 becomes
// "…EFGH".
QString CutFront(const QString& text, int width) {
  if (text.size() <= width) return text;
  if (width <= 0) return QString();
  return u'…' + text.right(width - 1);
}

// True for a failed run that got as far as changing the instrument. Streaming counts with any
// failing code, while `marking` without streaming counts only together with an interruption.
bool Written(const Child& c) {
  // Ctrl+C right after the mark stops the run before its first chunk: nothing streamed, yet 136.
  return c.code != kExitOk &&
         (c.streamed || c.code == kExitHalted || c.code == kExitMismatch || (c.marking && c.code == kExitInterrupted));
}

// Both must be terminals; st_rdev then identifies the terminal device itself, whichever descriptor
// leads to it.
bool SameTerminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

// Widths for columns set two spaces apart; 0 means the column is dropped. Columns not marked in
// `cut` keep their natural width even if the result exceeds `room`. With natural 10, 20, 15, the
// last two cuttable down to 8, and room 40, 26 remain for those two: 16 for the minimums and 10 to
// share by what each lacks (12 and 7), giving 14 and 12.
std::vector<int> FitColumns(const std::vector<int>& natural, const std::vector<int>& least,
                            const std::vector<bool>& cut, int room) {
  std::vector<int> widths = natural;
  for (;;) {
    int fixed = 0, present = 0, need = 0, spare = 0;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < natural.size(); ++i) {
      if (widths[i] == 0) continue;
      ++present;
      if (cut[i]) {
        cuts.push_back(i);
        need += least[i];
        spare += natural[i] - least[i];
      } else {
        fixed += natural[i];
      }
    }
    const int avail = room - fixed - 2 * std::max(0, present - 1);
    if (cuts.empty() || need + spare <= avail) {
      for (size_t i : cuts) widths[i] = natural[i];
      return widths;
    }
    if (need <= avail) {
      int given = 0;
      for (size_t k = 0; k < cuts.size(); ++k) {
        const size_t i = cuts[k];
        const int more = natural[i] - least[i];
        // The last column takes what integer division left over, so the row fills the room exactly
        // unless the natural width caps it.
        const int share = k + 1 < cuts.size() ? (avail - need) * more / std::max(1, spare) : avail - need - given;
        widths[i] = std::min(natural[i], least[i] + share);
        given += share;
      }
      return widths;
    }
    for (size_t i : cuts) widths[i] = natural[i];
    // Even the minimums do not fit: drop the rightmost cuttable column and measure again, its gap
    // now free too. Each round drops one, so the loop ends at the latest when none is left.
    widths[cuts.back()] = 0;
  }
}

void Display::Start() {
  drawing_ = block_;
  // Draw uses the stored size unless a resize was noted, so it has to be read before the first
  // one.
  size_ = TerminalSizeOf(STDERR_FILENO);
  if (drawing_) Draw();
}

void Display::Relay(const Child& c, LineKind kind, const QString& line) {
  if (sifted_ && kind == LineKind::Information) return;
  // The reason comes again below the summary (from the child's end): on a terminal once is enough.
  if (sifted_ && line.startsWith(QString::fromUtf8(kTextReason).arg(QString()))) return;
  Log(c, line.toUtf8());
}

void Display::Log(const Child& c, QByteArray line) {
  static const QByteArray kOwnPrefix = "qx14ctl: ";
  // A child runs the same program and may already have put this prefix on its line; without the
  // removal it would appear twice, before and after the node.
  if (line.startsWith(kOwnPrefix)) line.remove(0, kOwnPrefix.size());
  Say(kOwnPrefix + c.node.toUtf8() + ": " + line);
}

// Written directly, a line would land below the block and the next redraw would move up by too few
// rows.
void Display::Say(const QByteArray& line) {
  if (!drawing_) {
    WriteAll(STDERR_FILENO, line + '\n');
    return;
  }
  Draw(line);
}

void Display::Progress(Child& c, const QString& phase, int done, int total) {
  // Rounds down and stays within 0 to 100: 3 of 8 is 37, and an unknown total gives 0.
  const int percent = total > 0 ? std::clamp(done, 0, total) * 100 / total : 0;
  // Has to compare before the phase is overwritten, so that a new phase reports its ten-percent
  // steps afresh.
  if (phase != c.phase) c.steps.Reset();
  c.phase = phase;
  c.percent = percent;
  if (quiet_) return;
  if (block_ && !lines_only_) {
    dirty_ = true;
    return;
  }
  if (const int step = c.steps.Reached(done, total); step > 0)
    WriteAll(STDERR_FILENO, TenPercentSteps::Line(c.node + QStringLiteral(": "), phase, step));
}

void Display::Resized() {
  resized_ = true;
  dirty_ = true;
}

// Milliseconds until Tick may draw, 0 when overdue, -1 when there is nothing to wait for. A dirty
// block drawn 30 ms ago gives about 70.
int Display::TimeoutMs() const {
  if (!drawing_ || !dirty_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_draw_ + kRedrawEvery - Clock::now());
  return std::max<int>(0, static_cast<int>(left.count()));
}

void Display::Tick() {
  if (drawing_ && dirty_ && Clock::now() >= last_draw_ + kRedrawEvery) Draw();
}

// With the summary on the same screen the block is erased to make way for it; otherwise it is
// drawn a last time and left standing.
void Display::Finish(bool summary_here) {
  if (drawing_) Draw({}, !summary_here);
  drawing_ = false;
}

void Display::Note(const Child& c, const QString& text) {
  if (quiet_) return;
  if (drawing_ && !lines_only_) {
    dirty_ = true;
    return;
  }
  WriteAll(STDERR_FILENO, QStringLiteral("%1: %2\n").arg(c.node, text).toUtf8());
}

// Writes `above` and the new block over the old one in a single write. Only the block's line
// lengths are kept in drawn_, so the line above it is left behind and scrolls away like ordinary
// output. A null `above` means no line.
void Display::Draw(const QByteArray& above, bool block) {
  // After a resize a line drawn for the old width may take several rows now.
  const int old_width = resized_ ? TerminalSizeOf(STDERR_FILENO).columns : size_.columns;
  int old_rows = 0;
  for (int length : drawn_) old_rows += RowsOf(length, old_width);
  QByteArray text = old_rows > 0 ? "\r\x1b[" + QByteArray::number(old_rows) + 'A' : QByteArray();
  if (resized_) size_ = TerminalSizeOf(STDERR_FILENO);
  resized_ = false;
  drawn_.clear();
  int rows = 0;
  const auto put = [&](const QByteArray& line) {
    const int length = static_cast<int>(QString::fromUtf8(line).size());
    // A line that fills its last row leaves the cursor on that row's last column: no erase there.
    text += length > 0 && length % size_.columns == 0 ? line + '\n' : line + "\x1b[K\n";
    rows += RowsOf(length, size_.columns);
    return length;
  };
  if (!above.isNull()) put(above);
  // The cursor's row under the block stays on the screen.
  const int room = size_.rows - 1;
  // Decided anew on each draw, so enlarging the terminal brings the block back: 3 rows leave room
  // for 2 and a block, 2 rows do not.
  lines_only_ = room < kMinBlockRows;
  if (block && !lines_only_) {
    for (const QString& line : Picture(room)) drawn_.push_back(put(line.toUtf8()));
  }
  // Blank what remains of a taller old block, then return to just below the new one, where the
  // next redraw starts counting. From 5 rows to 3: erase, down, erase, up 1.
  const int left = old_rows - rows;
  for (int i = 0; i < left; ++i) text += i + 1 < left ? QByteArray("\x1b[K\x1b[B") : QByteArray("\x1b[K");
  if (left > 1) text += "\x1b[" + QByteArray::number(left - 1) + 'A';
  WriteAll(STDERR_FILENO, text);
  dirty_ = false;
  last_draw_ = Clock::now();
}

std::vector<QString> Display::Picture(int room) const {
  std::vector<const Child*> shown, hidden;
  if (static_cast<int>(children_.size()) <= room) {
    for (const Child& c : children_) shown.push_back(&c);
  } else {
    std::vector<bool> picked(children_.size(), false);
    // One row is kept for the line that counts the hidden ones. Running children are picked first,
    // then ended ones: with room 5 and 3 of 8 running, those 3 and the first ended one are shown.
    // The rows stay in the children's own order.
    int left = room - 1;
    for (const bool running : {true, false}) {
      for (size_t i = 0; i < children_.size() && left > 0; ++i) {
        if (!picked[i] && children_[i].ended != running) {
          picked[i] = true;
          --left;
        }
      }
    }
    for (size_t i = 0; i < children_.size(); ++i) (picked[i] ? shown : hidden).push_back(&children_[i]);
  }
  const Columns columns = Layout(shown);
  std::vector<QString> lines;
  for (const Child* c : shown) lines.push_back(Line(*c, columns));
  if (!hidden.empty()) lines.push_back(Rest(hidden).left(Room()));
  return lines;
}

Display::Columns Display::Layout(const std::vector<const Child*>& rows) const {
  Columns col;
  int identity = 0;
  // Measured over all children, not just the shown rows, so these widths do not jump when a row
  // gives way to another.
  for (const Child& c : children_) {
    col.node = std::max<int>(col.node, static_cast<int>(c.node.size()));
    identity = std::max<int>(identity, static_cast<int>(Printable(c.identity).size()));
  }
  int other = 0;  // the widest word of the rows that do not count
  bool counting = false;
  for (const Child* c : rows) {
    const int word = static_cast<int>(StateWord(*c).size());
    if (Counting(*c)) {
      counting = true;
      col.state = std::max(col.state, word);
    } else {
      other = std::max(other, word);
    }
  }
  constexpr int kPercent = 6;  // "  37 %"
  const int tail = std::max(counting ? col.state + kPercent : 0, other);
  // What is left after the node, a gap and the state goes to the identity first, then to the bar.
  // With 80 columns, node 12, identity 20 and a counting word of 9, 51 are left, then 29, and the
  // bar gets 26.
  int left = Room() - col.node - 2 - tail;
  if (identity > 0) {
    if (identity + 2 <= left) {
      col.identity = identity;
    } else if (left - 2 >= kMinIdentity) {
      col.identity = left - 2;
    }
    if (col.identity > 0) left -= col.identity + 2;
  }
  if (counting) {
    // A counting row may also use the space that only a longer word in another row needs, hence
    // the difference to `tail`.
    const int bar_room = left - (col.state + kPercent - tail) - 3;  // " [" and "]"
    if (bar_room >= kMinBar) col.bar = std::min(kMaxBar, bar_room);
  }
  return col;
}

QString Display::Line(const Child& c, const Columns& col) const {
  QString line = c.node.leftJustified(col.node);
  if (col.identity > 0)
    line += QStringLiteral("  ") + CutFront(Printable(c.identity), col.identity).leftJustified(col.identity);
  line += QStringLiteral("  ");
  const QString word = StateWord(c);
  if (Counting(c)) {
    line += word.leftJustified(col.state);
    if (col.bar > 0) {
      // Rounded down, so the bar is full only at 100 %: 37 % of 26 fills 9.
      const int filled = c.percent * col.bar / 100;
      line += QStringLiteral(" [") + QString(filled, u'#') + QString(col.bar - filled, u'.') + u']';
    }
    line += QStringLiteral(" %1 %").arg(c.percent, 3);
  } else {
    line += word;
  }
  return TrimEnd(line).left(Room());
}

// Counts the hidden rows by outcome, in the order first met, with the running ones last, stopped
// ones among them: "… ещё 4: готово 3, идёт 1".
QString Display::Rest(const std::vector<const Child*>& hidden) {
  QStringList words;
  std::vector<int> counts;
  int running = 0;
  for (const Child* c : hidden) {
    if (!c->ended) {
      ++running;
      continue;
    }
    const QString word = StateWord(*c);
    const qsizetype at = words.indexOf(word);
    if (at < 0) {
      words << word;
      counts.push_back(1);
    } else {
      ++counts[static_cast<size_t>(at)];
    }
  }
  QStringList parts;
  for (qsizetype i = 0; i < words.size(); ++i)
    parts << QStringLiteral("%1 %2").arg(words[i]).arg(counts[static_cast<size_t>(i)]);
  if (running > 0) parts << QStringLiteral("%1 %2").arg(Tr(kTextRunningRows)).arg(running);
  return Tr(kTextMoreRows).arg(hidden.size()).arg(parts.join(QStringLiteral(", ")));
}

void Display::Stopped(const Child& c) { Note(c, ShownPhase(c)); }

void Display::Continued(const Child& c) { Note(c, Tr(kTextContinued)); }

}  // namespace qx14::ctl

#pragma once
// What qx14ctl --all shows while its children run: one row per instrument on a terminal, or the
// children's lines and a progress line per 10 % elsewhere; and what the summary needs of an
// instrument's row (its outcome's words and token, the cut of its columns). On the console's
// helpers (ctl/console.h): the terminal's size and the steps of 10 %.

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <vector>

#include "ctl/console.h"
#include "ctl/ctl.h"

namespace qx14::ctl {

// An instrument's phase before it ended, as its row says it.
inline const char kTextPhaseStart[] = "Подключение";
inline const char kTextPhasePolled[] = "Опрос";
inline const char kTextPhaseWaiting[] = "Ждёт подтверждения";
inline const char kTextPhaseBackup[] = "Сохранение настроек";

// One child as the parent sees it: its process and descriptors, and what it said on its channel.
struct Child {
  QString node;
  bool denied = false;
  pid_t pid = -1;
  int out = -1, err = -1;  // the parent's read ends
  int progress = -1;       // the parent's end of the channel: events in, the answer out
  QByteArray stdout_text, err_part, progress_part;
  // What it said on the progress channel.
  bool polled = false;
  QString identity;  // as the instrument sent it; empty until read
  QString version;
  QString phase = QString::fromUtf8(kTextPhaseStart);
  int percent = -1;
  bool streamed = false;  // the update's pages have begun: the instrument is written
  TenPercentSteps steps;  // its progress lines without a terminal
  bool waiting = false;   // for the answer to the confirmation
  QString backup;
  bool has_checksum = false;
  uint32_t checksum = 0;
  bool marking = false;   // about to write the "not valid" mark, or past it
  bool end_told = false;  // its last line came, with the status it meant to end with
  int told_code = kExitFailed;
  QString reason;   // the diagnostic of its failure, as its end told it; empty for none
  int stopped = 0;  // the signal that stopped it (SIGSTOP, a debugger's); 0 while it runs
  bool ended = false;
  int code = kExitFailed;

  bool Open() const { return out >= 0 || err >= 0 || progress >= 0; }
};

// "SIGKILL"; the number where the system has no name for it.
QString SignalName(int sig);

// How an exit status reads in the summary and the rows: the table's words and JSON's stable token.
QString OutcomeText(int code);
const char* OutcomeToken(int code);

// Left marked "not valid": the run wrote to the instrument and did not end verified.
bool Written(const Child& c);

// Both descriptors on the same terminal.
bool SameTerminal(int a, int b);

// The end of `text` in `width` columns: identities of one model, and the backups' file names,
// differ at their end.
QString CutFront(const QString& text, int width);

// The widths of the summary's columns in `room` columns, two blanks between them: the columns
// marked `cut` give way, each keeping at least the width of its heading (`least`) and sharing
// what is left above that in proportion to what more each would need; when even their headings
// are too wide, the last of them goes (the backup's path: a pipe or the JSON summary has it), then
// the one before. The others, the outcome's words among them, are never cut.
std::vector<int> FitColumns(const std::vector<int>& natural, const std::vector<int>& least,
                            const std::vector<bool>& cut, int room);

class Display {
 public:
  // `terminal`: standard error is one.
  Display(std::vector<Child>& children, bool quiet, bool verbose, bool terminal)
      : children_(children), quiet_(quiet), sifted_(terminal && !verbose), block_(terminal && !quiet) {}

  // From here the rows are drawn (on a terminal): after the confirmation.
  void Start();

  // A line the child said, of its kind.
  void Relay(const Child& c, LineKind kind, const QString& line);

  // A line of the child's standard error (a diagnostic, whatever it says), behind the program's
  // name and the child's node: "qx14ctl: sim-2: …".
  void Log(const Child& c, QByteArray line);

  // A line of the parent's own, above the rows.
  void Say(const QByteArray& line);

  void Progress(Child& c, const QString& phase, int done, int total);

  void Changed() { dirty_ = true; }
  // A child stopped (SIGSTOP, a debugger) or continued: its line says so; without the lines, a
  // line of its own behind the node.
  void Stopped(const Child& c);
  void Continued(const Child& c);
  void Resized();

  // How long poll() may sleep before the next redraw is due; -1: nothing to draw.
  int TimeoutMs() const;
  void Tick();
  // The rows end: wiped when the summary takes their place on the same terminal, else the last
  // picture stays.
  void Finish(bool summary_here);

 private:
  void Note(const Child& c, const QString& text);

  // The columns of one picture: every row is cut the same way.
  struct Columns {
    int node = 0;
    int identity = 0;  // 0: none
    int state = 0;     // the widest word of the rows that count
    int bar = 0;       // 0: none
  };

  // Over the block on the screen, from its first row: `above` (a line that stays, when given),
  // then the new block (when `block`), each line erased to its end; the old block's rows left
  // below them are blanked. Never an erase to the end of the screen: from the screen's top-left
  // corner, tmux moves the whole screen into its history first, a copy of the block at every redraw.
  void Draw(const QByteArray& above = {}, bool block = true);

  static int RowsOf(int length, int width) { return std::max(1, (length + width - 1) / width); }

  // At most `room` lines: every instrument, or the running ones first (then the ended, in the
  // instruments' order) and a line that counts the rest.
  std::vector<QString> Picture(int room) const;

  // Cut to width - 1 columns (the last column would wrap on some terminals).
  int Room() const { return std::max(1, size_.columns - 1); }

  // node  identity  phase  [####.....]  37 %: the bar is the first to go, then the identity's
  // beginning. The node column as wide as the widest node, the identity's the same in every row,
  // whichever rows are shown.
  Columns Layout(const std::vector<const Child*>& rows) const;

  QString Line(const Child& c, const Columns& col) const;

  // "… ещё 5: готово 3, идёт 2": the ended ones by their outcome, in the order first met, then
  // those still running.
  static QString Rest(const std::vector<const Child*>& hidden);

  std::vector<Child>& children_;
  bool quiet_;
  bool sifted_;  // on a terminal, without -v: only the children's failures and warnings
  bool block_;   // on a terminal, without -q: the rows
  bool drawing_ = false;
  bool lines_only_ = false;  // too few rows for the block: the lines of a pipe
  bool dirty_ = false;
  bool resized_ = false;
  TerminalSize size_;
  std::vector<int> drawn_;  // the length of each line on the screen
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace qx14::ctl

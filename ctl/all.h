#pragma once
// qx14ctl --all: every instrument present, each in a qx14ctl of its own, all at once.
//
// The parent lists the instruments, starts one child per instrument (the same program, with
// --device NODE and --progress-fd 3), asks once for all when an update wants a confirmation, and
// shows the children's progress and a summary. A child is the single-instrument command: its own
// process, session, timers and instrument lock, so that one instrument's pauses, faults or removal
// never reach another's run. Descriptor 3 is the child's end of a socket pair that the parent made
// for it (a child takes --progress-fd only for a socket whose peer is its parent, checked before
// the program opens anything). The child writes what the parent needs as JSON lines on it:
//
//   {"event":"polled","identity":"...","version":"D1.44","firmware_valid":1,"battery_low":false}
//   {"event":"progress","phase":"backup"|"update","done":37,"total":128}
//   {"event":"backup","path":"..."}        the settings backup it saved
//   {"event":"checksum","value":4827824}
//   {"event":"confirm"}                    then reads "yes" or "no" from the parent on the same socket
//   {"event":"line","kind":"failure"|"warning"|"information","text":"..."}
//                                          a line a single command says on standard error
//   {"event":"marking"}                    right before it writes the "not valid" mark (136)
//   {"event":"end","exit_code":8}          its last line, once everything else is said
//
// The lines go there with their kind, in order with the progress: the parent prints them behind
// the node, on a terminal only failures and warnings (all of them with -v). A child that dies by
// a signal after "marking" and before "end" has left its instrument marked 136 mid-run: the
// parent counts it as halted, whichever the signal. Everything else goes where a single command
// puts it: diagnostics on standard error (printed behind the node whatever they say), results on
// standard output (kept by the parent), the outcome in the exit status. A child's standard input
// is /dev/null.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

#include "ctl/console.h"
#include "ctl/ctl.h"
#include "service/poll.h"

namespace qx14::ctl {

// The children's exit statuses from the most serious down; --all exits with the first one any
// child has, 0 only when every instrument succeeded. First what leaves an instrument without
// working firmware (halted, not marked valid, stopped by Ctrl+C mid-run), then what left it
// untouched (its backup failed, refused, busy, no access, gone, failed). kUsage, the man page
// and the README list the same order.
inline constexpr int kSeverityOrder[] = {kExitHalted, kExitMismatch, kExitInterrupted,  kExitBackupFailed, kExitRefused,
                                         kExitBusy,   kExitNoAccess, kExitNoInstrument, kExitFailed};

// The most serious of `codes` in kSeverityOrder; a code outside it counts as failed. 0 for none.
int MostSerious(const std::vector<int>& codes);

// ---- The child's side ----

// Whether `fd` is a channel from the parent of --all: a Unix stream socket whose peer is this
// process's parent (the socket pair it made). Anything else, an inherited file, a pipe or a socket
// of somebody else's, could carry another program's answer to the question.
bool IsChannelFromParent(int fd);

// The progress channel to the parent. Lines that cannot be written (the parent has gone) are
// dropped: the run goes on, as with a closed terminal.
class ChildReport {
 public:
  explicit ChildReport(int fd) : fd_(fd) {}
  void Polled(const PollReadings& r);
  void Progress(const char* phase, int done, int total);
  void Backup(const QString& path);
  void Checksum(uint32_t value);
  // A line of the voice, printable and without the prefix.
  void Line(LineKind kind, const QString& text);
  // Right before the "not valid" mark is written: from here on the instrument may be left at 136.
  void Marking();
  // The last line, with the exit status the child is about to end with.
  void End(int code);
  // Asks the parent, which asks the user once for every instrument, and reads its answer on the
  // channel; true for yes. False on no, on the channel's end, and when a signal interrupted the
  // wait and `interrupted` says it was Ctrl+C or SIGTERM.
  bool Confirmed(const std::function<bool()>& interrupted);

 private:
  void Send(const QByteArray& json_object);
  int fd_;
  QString phase_;
  int percent_ = -1;
};

// The console of a child: log lines as a single command prints them, progress to the parent
// instead of standard error.
class ReportingConsole : public ConsoleFrontEnd {
 public:
  ReportingConsole(Voice& voice, ChildReport& report) : ConsoleFrontEnd(voice), report_(report) {}
  void SetProgressMaximum(int max) override { max_ = max; }
  void SetProgressPosition(int pos) override;
  void MarkingNotValid() override { report_.Marking(); }

 private:
  ChildReport& report_;
  int max_ = 0;
};

// ---- The parent's side ----

struct AllTarget {
  QString node;         // as --device takes it
  bool denied = false;  // present, but this user may not open it: no child, "no access"
};

struct AllRequest {
  QString command;                             // info, backup, update or checksum
  QStringList child_args;                      // a child's arguments besides --device and --progress-fd
  bool confirm = false;                        // update without --yes: ask once, on the terminal
  bool json = false;                           // the summary as JSON
  bool quiet = false;                          // no progress
  bool verbose = false;                        // every line of the children, on a terminal too
  QString program;                             // the program the children run
  std::function<void(const QByteArray&)> out;  // results on standard output
};

// Runs the children to their ends and prints the summary on `out`. Returns the exit status.
int RunAll(const AllRequest& request, const std::vector<AllTarget>& targets);

}  // namespace qx14::ctl

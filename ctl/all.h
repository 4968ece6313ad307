#pragma once
// qx14ctl --all: every instrument present, each in a qx14ctl of its own, all at once: the parent.
//
// The parent lists the instruments, starts one child per instrument (the same program, with
// --device NODE and --progress-fd 3), asks once for all when an update wants a confirmation, and
// shows the children's progress (ctl/all_display.h) and a summary. A child is the
// single-instrument command: its own process, session, timers and instrument lock, so that one
// instrument's pauses, faults or removal never reach another's run. It reports to the parent on
// a socket pair the parent made (ctl/child_report.h).
//
// The lines a child says come with their kind, in order with the progress: the parent prints them
// behind the node, on a terminal only failures and warnings (all of them with -v). A child that
// dies by a signal after "marking" and before "end" has left its instrument marked 136 mid-run:
// the parent counts it as halted, whichever the signal. A child's diagnostics on standard error
// are printed behind the node whatever they say; its results on standard output are kept by the
// parent for the summary, below which comes the reason of each failed one.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "ctl/ctl.h"

namespace qx14::ctl {

class Command;
class Signals;

// The children's exit statuses from the most serious down; --all exits with the first one any
// child has, 0 only when every instrument succeeded. First what leaves an instrument without
// working firmware (halted, not marked valid, stopped by Ctrl+C mid-run), then what left it
// untouched (its backup failed, refused, busy, no access, gone, failed). The usage text, the man page
// and the README list the same order.
inline constexpr int kSeverityOrder[] = {kExitHalted, kExitMismatch, kExitInterrupted,  kExitBackupFailed, kExitRefused,
                                         kExitBusy,   kExitNoAccess, kExitNoInstrument, kExitFailed};

// The most serious of `codes` in kSeverityOrder; a code outside it counts as failed. 0 for none.
int MostSerious(const std::vector<int>& codes);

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
  Signals* signal_owner = nullptr;             // the run's; none: RunAll has its own
};

// Runs the children to their ends and prints the summary on `out`. Returns the exit status.
int RunAll(const AllRequest& request, const std::vector<AllTarget>& targets);

// The command's verb on every instrument present, from the command line's options: a child per
// instrument this user may open; those he may not are said and counted as "no access".
int RunEveryInstrument(Command& command);

}  // namespace qx14::ctl

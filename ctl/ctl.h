#pragma once
// qx14ctl: the window's instrument service from the command line. The same device link, poll,
// backup and update run; this adds parsing, printing and exit codes.

#include <QStringList>
#include <functional>
#include <memory>

#include "device/hid_backend.h"

namespace qx14::ctl {

// Fixed: the man page, the completion and the README say the same.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,  // the instrument did not answer, or another error
  kExitUsage = 2,
  kExitNoInstrument = 3,
  kExitNoAccess = 4,  // permission: the udev rule is missing
  kExitSeveral = 5,   // several instruments and no --device
  kExitBusy = 6,      // another program holds the instrument
  kExitBackupFailed = 7,
  kExitHalted = 8,         // chunk sum or transaction error: the instrument is left marked 136
  kExitMismatch = 9,       // streamed to the end, checksum differed: not marked valid
  kExitRefused = 10,       // stand-in image, low battery, or no confirmation
  kExitInterrupted = 130,  // Ctrl+C (SIGINT) or SIGTERM
};

struct Environment {
  // The backend for real instruments (the Linux one); --sim replaces it.
  std::function<std::unique_ptr<HidBackend>()> make_backend;
  // Called with "update-start" right before the update start runs and "update-end" right after
  // the finishing tick; for measurements.
  std::function<void(const char* event)> trace;
  // What main found before anything opened a file: KeepStandardStreams() and
  // CheckProgressChannel().
  bool stdout_closed = false;
  int progress_channel = -1;
};

// First in main, before anything opens a file: a standard stream the caller closed (">&-") gets
// /dev/null in its place, so that no file opened later (the event loop's, the instrument's lock)
// takes its number and receives the output. A closed standard output then fails the command:
// true when standard output was closed (Environment::stdout_closed).
bool KeepStandardStreams();

// Right after KeepStandardStreams, before anything opens a descriptor of its own (Qt's event loop
// would take the lowest free number): the descriptor that --progress-fd names must be what the
// parent of --all handed over, a socket whose peer is the parent (IsChannelFromParent). RunCtl takes
// --progress-fd only for the descriptor that passed here (Environment::progress_channel; -1 for
// none); anything else is a usage error.
int CheckProgressChannel(int argc, char** argv);

// argv without the program name. Needs a QCoreApplication. Returns the exit code.
int RunCtl(const QStringList& args, const Environment& env);

}  // namespace qx14::ctl

#pragma once
// The child's side of qx14ctl --all: a single-instrument command that reports to its parent. It
// also serves the single command, whose run makes its console a ReportingConsole when it is a child.
//
// Descriptor 3 is the child's end of a socket pair that the parent made for it (a child takes
// --progress-fd only for a socket whose peer is its parent, checked before the program opens
// anything). The child writes what the parent needs as JSON lines on it:
//
//   {"event":"polled","identity":"...","version":"D1.44","firmware_valid":1,"battery_low":false}
//   {"event":"progress","phase":"backup"|"update","done":37,"total":128}
//   {"event":"backup","path":"..."}        the settings backup it saved
//   {"event":"checksum","value":4827824}
//   {"event":"confirm"}                    then reads "yes" or "no" from the parent on the same socket
//   {"event":"line","kind":"failure"|"warning"|"information","text":"..."}
//                                          a line a single command says on standard error
//   {"event":"marking"}                    right before it writes the "not valid" mark (136)
//   {"event":"end","exit_code":8,"reason":"update: chunk 1882 of 3616 (page 117): ..."}
//                                          its last line, once everything else is said; "reason"
//                                          only when it said one (the diagnostic of its failure)
//
// Everything else goes where a single command puts it: diagnostics on standard error, results on
// standard output, the outcome in the exit status. A child's standard input is /dev/null.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

#include "ctl/console.h"
#include "service/poll.h"

namespace qx14::ctl {

// A line's kind on the channel: "failure", "warning", "information".
const char* KindToken(LineKind kind);
// The kind of a token; one not known is a warning: better one line too many than a failure unsaid.
LineKind KindOfToken(const QString& token);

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
  // The last line, with the exit status the child is about to end with and the reason it said for
  // its failure (none when empty).
  void End(int code, const QString& reason = {});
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

}  // namespace qx14::ctl

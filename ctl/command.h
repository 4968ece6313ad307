#pragma once
// What a verb works with: the command line's options, the run's output and voice, the link to its
// instrument (chosen, locked and attached before the verb runs, but for a verb that takes none),
// the run's signals, and, for a child of --all, its report to the parent. RunCommand dispatches
// from the verb table.

#include <QString>

#include "ctl/console.h"
#include "ctl/ctl.h"
#include "ctl/parser.h"

namespace qx14 {
class InstrumentSession;
}

namespace qx14::ctl {

class ChildReport;
class CommandLink;
class RunOutput;
class Signals;

// The texts that more than one verb says.
inline const char kTextNoAnswer[] = "Прибор не ответил";
inline const char kTextInterrupted[] = "Прервано";

class Command {
 public:
  Command(const Options& options, const Environment& env, RunOutput& output, ConsoleFrontEnd& console,
          CommandLink& link, Signals& signal_owner, ChildReport* report);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const Options& options() const { return options_; }
  const Environment& env() const { return env_; }
  RunOutput& output() { return output_; }
  ConsoleFrontEnd& console() { return console_; }
  Voice& voice() { return console_.voice(); }
  CommandLink& link() { return link_; }
  InstrumentSession& session() { return session_; }
  Signals& signal_owner() { return signals_; }
  ChildReport* report() { return report_; }  // a child of --all; nullptr otherwise

  // Said whatever -q says: the reason for the exit code.
  void Say(const QString& line) { voice().Error(line); }
  // The failure's diagnostic as the service's logging category wrote it, after the line that says
  // the failure: kept with -q, as part of the error. Nothing when the service had none.
  void SayReason(const QString& reason);
  // What SayReason said last, for the parent of --all; empty for none.
  const QString& Reason() const { return reason_; }

  // Ctrl+C or SIGTERM came.
  bool Interrupted() const;
  // Says so: kExitInterrupted.
  int Interrupt();
  // "Прибор не ответил": kExitFailed.
  int NoAnswer();
  // One poll tick, as the window's runs once a second; true when it read everything.
  bool Poll();

 private:
  const Options& options_;
  const Environment& env_;
  RunOutput& output_;
  ConsoleFrontEnd& console_;
  CommandLink& link_;
  InstrumentSession& session_;
  Signals& signals_;
  ChildReport* report_;
  QString reason_;
};

// Runs the verb the options name: a verb without an instrument at once; with --all a child per
// instrument (ctl/all.h); otherwise on the instrument chosen and taken first. The exit code.
int RunCommand(Command& command);

}  // namespace qx14::ctl

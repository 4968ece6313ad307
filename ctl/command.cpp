#include "ctl/command.h"

#include "ctl/all.h"
#include "ctl/link.h"
#include "ctl/signals.h"
#include "ctl/verbs.h"
#include "service/instrument_session.h"

namespace qx14::ctl {
namespace {

// Behind a failure's own line: the diagnostic as the service's logging category wrote it, in
// English on purpose, for a bug report.

}  // namespace

Command::Command(const Options& options, const Environment& env, RunOutput& output, ConsoleFrontEnd& console,
                 CommandLink& link, Signals& signal_owner, ChildReport* report)
    : options_(options),
      env_(env),
      output_(output),
      console_(console),
      link_(link),
      session_(link.Session()),
      signals_(signal_owner),
      report_(report) {}

void Command::SayReason(const QString& reason) {
  if (reason.isEmpty()) return;
  Say(QString::fromUtf8(kTextReason).arg(reason));
  reason_ = reason;
}

bool Command::Interrupted() const { return signals_.Interrupted(); }

int Command::Interrupt() {
  Say(QString::fromUtf8(kTextInterrupted));
  return kExitInterrupted;
}

int Command::NoAnswer() {
  Say(QString::fromUtf8(kTextNoAnswer));
  return kExitFailed;
}

bool Command::Poll() { return session_.PollOnce().complete; }

int RunCommand(Command& command) {
  const Verb& verb = *command.options().verb;
  if (!verb.instrument) return verb.run(command);
  if (command.options().all) return RunEveryInstrument(command);
  HidDevice* dev = nullptr;
  if (const int code = command.link().Choose(command.options().device, command.voice(), &dev); code != kExitOk)
    return code;
  if (const int code = command.link().Take(dev, command.voice()); code != kExitOk) return code;
  return verb.run(command);
}

}  // namespace qx14::ctl

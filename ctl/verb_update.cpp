// update: the settings backup, then the whole update run, after a question on a terminal (or the
// parent's one question for every child of --all) unless --yes.

#include <unistd.h>

#include <QEventLoop>
#include <QScopeGuard>
#include <cstdio>
#include <optional>

#include "ctl/child_report.h"
#include "ctl/command.h"
#include "ctl/link.h"
#include "ctl/output.h"
#include "ctl/verbs.h"
#include "firmware/image_store.h"
#include "service/attach.h"
#include "service/instrument_session.h"
#include "service/update.h"

namespace qx14::ctl {
namespace {

const char kTextLowBatteryRefused[] = "Зарядите батарею: обновление отменено (--allow-low-battery обновит всё равно)";
const char kTextNoTerminal[] = "Обновление не подтверждено: нет терминала, запустите с --yes";
const char kTextNotConfirmed[] = "Обновление отменено";
const char kTextAsk[] = "Обновить прошивку прибора %1 до версии %2? Настройки будут сохранены до начала. [д/Н] ";
const char kTextHalted[] =
    "Обновление остановлено: прошивка прибора не отмечена рабочей (136), запустите обновление снова";
const char kTextInterruptedRun[] =
    "Обновление прервано (Ctrl+C) между двумя блоками: прошивка прибора не отмечена рабочей (136), запустите "
    "обновление снова";
const char kTextInterruptedBeforeWrite[] =
    "Обновление прервано (Ctrl+C) до записи в прибор: прошивка прибора не изменена";
const char kTextMismatch[] =
    "Контрольная сумма не совпала: прошивка прибора не отмечена рабочей (136), запустите обновление снова";
const char kTextNotValidAfter[] = "Прибор не подтвердил отметку рабочей прошивки";

QString Tr(const char* text) { return QString::fromUtf8(text); }

// On a terminal the user answers; without one only --yes lets the update go on.
int Confirm(Command& command) {
  if (command.options().yes) return kExitOk;
  // A child of --all: the parent asks once for all of them.
  if (ChildReport* report = command.report()) {
    const bool yes = report->Confirmed([&command] { return command.Interrupted(); });
    if (command.Interrupted()) return command.Interrupt();
    if (yes) return kExitOk;
    command.Say(Tr(kTextNotConfirmed));
    return kExitRefused;
  }
  if (!::isatty(STDIN_FILENO)) {
    command.Say(Tr(kTextNoTerminal));
    return kExitRefused;
  }
  command.voice().Ask(
      Tr(kTextAsk).arg(NodeOf(command.session().CurrentDevice()->Key()), QString::fromLatin1(ImageVersion)));
  char answer[64] = {};
  const bool read = std::fgets(answer, sizeof answer, stdin) != nullptr;
  if (command.Interrupted()) {
    command.voice().EndQuestion();
    return command.Interrupt();
  }
  const QString a = QString::fromUtf8(answer).trimmed().toLower();
  if (read &&
      (a == QLatin1String("y") || a == QLatin1String("yes") || a == QStringLiteral("д") || a == QStringLiteral("да")))
    return kExitOk;
  command.Say(Tr(kTextNotConfirmed));
  return kExitRefused;
}

}  // namespace

QString UpdateUnconfirmable(const Options& o) {
  return !o.yes && !::isatty(STDIN_FILENO) ? Tr(kTextNoTerminal) : QString();
}

int RunUpdate(Command& command) {
  const Options& o = command.options();
  InstrumentSession& session = command.session();
  ConsoleFrontEnd& console = command.console();
  ChildReport* report = command.report();
  // The window refuses in its update start; saying it before the question spares the user one.
  if (kImageIsStandIn && session.CurrentDevice()->Physical()) {
    command.Say(Tr(kTextStandInRefused));
    return kExitRefused;
  }
  const PollReadings polled = session.PollOnce();
  if (command.Interrupted()) return command.Interrupt();
  if (report) report->Polled(polled);
  // The window's update button waits for a poll that read the identity too.
  if (!polled.complete && !polled.identity_read) return command.NoAnswer();
  if (polled.battery_low && !o.allow_low_battery) {
    command.Say(Tr(kTextLowBatteryRefused));
    return kExitRefused;
  }
  if (const int code = Confirm(command); code != kExitOk) return code;
  if (command.Interrupted()) return command.Interrupt();

  // Until the first write to the instrument Ctrl+C stops the start with the instrument untouched:
  // between two cell reads of the backup, or once the backup is saved. From then on it waits for
  // the gap between two chunks. A child of --all tells its parent right before the "not valid"
  // mark (its console's MarkingNotValid): from there the parent counts a child killed mid-run
  // as halted.
  console.question_answer = o.allow_low_battery;
  console.BeginBackupProgress();
  console.backing_up = true;
  session.stop_requested = [&command] { return command.Interrupted(); };
  QEventLoop loop;
  std::optional<RunOutcome> ended;
  console.on_run_ended = [&](RunOutcome outcome) {
    if (command.env().trace) command.env().trace("update-end");
    ended = outcome;
    loop.quit();
  };
  const auto off = qScopeGuard([&] {
    console.backing_up = false;
    console.on_run_ended = nullptr;
    session.stop_requested = nullptr;
  });
  if (command.env().trace) command.env().trace("update-start");
  const RunOutcome started = session.StartUpdate();
  console.backing_up = false;
  if (report && session.LastBackup().saved) report->Backup(session.LastBackup().path);
  switch (started) {
    case RunOutcome::Streaming:
      break;
    case RunOutcome::Cancelled:
      command.Say(Tr(kTextInterruptedBeforeWrite));
      return kExitInterrupted;
    case RunOutcome::StandInRefused:
      return kExitRefused;
    case RunOutcome::BackupFailed:
      command.SayReason(session.LastRunReason());
      return kExitBackupFailed;
    case RunOutcome::NoInstrument:
      return kExitNoInstrument;
    case RunOutcome::Detached:
      command.Say(Tr(kTextHalted));
      return kExitHalted;
    default:  // the mark was not taken: nothing written
      command.NoAnswer();
      command.SayReason(session.LastRunReason());
      return kExitFailed;
  }

  // The run paces itself on the session's timers until it ends.
  if (!ended) loop.exec();
  console.EndProgress();

  switch (*ended) {
    // Succeeded: the run read the valid mark back from the instrument.
    case RunOutcome::Succeeded:
      command.output().Line(session.LastBackup().path);
      return kExitOk;
    case RunOutcome::ChecksumMismatch:
      command.Say(Tr(kTextMismatch));
      command.SayReason(session.LastRunReason());
      return kExitMismatch;
    case RunOutcome::NotMarkedValid:
      command.Say(Tr(kTextNotValidAfter));
      command.SayReason(session.LastRunReason());
      return kExitMismatch;
    case RunOutcome::Stopped:
      command.Say(Tr(kTextInterruptedRun));
      return kExitInterrupted;
    default:
      command.Say(Tr(kTextHalted));
      command.SayReason(session.LastRunReason());
      return kExitHalted;
  }
}

}  // namespace qx14::ctl

// list, backup, checksum and option: the instruments present, the settings backup, the
// instrument's checksum of its image, and a user's option.

#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/child_report.h"
#include "ctl/command.h"
#include "ctl/link.h"
#include "ctl/output.h"
#include "ctl/verbs.h"
#include "platform/printable.h"
#include "service/attach.h"
#include "service/backup.h"
#include "service/instrument_session.h"
#include "service/options.h"
#include "service/poll.h"

namespace qx14::ctl {
namespace {

const char kTextNoIdentity[] = "Прибор не сообщил свой идентификатор, настройки не сохранены";
const char kTextBackupNotSaved[] = "Не удалось сохранить настройки прибора";
const char kTextOptionNotSet[] = "Прибор не принял изменение: %1";
// Usage errors of option's arguments.
const char kTextUnknownOption[] = "неизвестная опция '%1' (capacitance-u или C2, menu-swap или C3)";
const char kTextReadOnlyOption[] =
    "опция '%1' (%2) только для чтения: изменить можно capacitance-u (C2) и menu-swap (C3)";
const char kTextOptionState[] = "состояние опции '%1': on или off";

// The access column of `list`: fixed tokens for scripts.
const char kAccessOk[] = "ok";
const char kAccessDenied[] = "no-access";
const char kAccessBusy[] = "busy";
const char kAccessUnchecked[] = "unchecked";

QString Tr(const char* text) { return QString::fromUtf8(text); }

}  // namespace

// One line per instrument: node, access token, identity, tab-separated. All lines together at
// the end: an interrupted list prints none. No instrument: nothing, and that is no failure.
int RunList(Command& command) {
  CommandLink& link = command.link();
  InstrumentSession& session = command.session();
  InstrumentLocks& locks = link.Locks();
  const std::vector<HidDevice*> present = link.Instruments();
  const std::vector<std::string>& denied = link.DeniedInstruments();
  QStringList lines;
  if (!denied.empty()) command.Say(Tr(kAccessHint));
  for (const std::string& key : denied) lines << NodeOf(key) + u'\t' + QLatin1String(kAccessDenied) + u'\t';
  for (HidDevice* d : present) {
    const char* access = kAccessOk;
    QString identity;
    if (d->Open() == OpenStatus::AccessDenied) {
      access = kAccessDenied;
      command.Say(Tr(kAccessHint));
    } else {
      std::string error;
      const LockResult lock = locks.Acquire(d->Key(), d->Node(), &error);
      if (lock == LockResult::Held) {
        // Attached for its identity alone: what the attachment and the poll log is not said.
        Voice& voice = command.voice();
        const Verbosity shown = voice.GetVerbosity();
        voice.SetVerbosity({.quiet = true, .verbose = false});
        if (link.Attach(d->Key())) {
          const PollReadings r = session.PollOnce();
          // Escaped: a tab or a line feed of the instrument's would break the columns.
          if (r.identity_read) identity = Printable(r.identity);
        }
        link.Attach({});
        voice.SetVerbosity(shown);
        locks.Release(d->Key());
      } else if (lock == LockResult::Busy) {
        access = kAccessBusy;
      } else {
        // Not known to be busy: the reason goes with it.
        access = kAccessUnchecked;
        command.Say(LockFailedText(error));
      }
      if (session.CurrentDevice() != d) d->Close();
    }
    if (command.Interrupted()) return command.Interrupt();
    lines << NodeOf(d->Key()) + u'\t' + QLatin1String(access) + u'\t' + identity;
  }
  for (const QString& line : lines) command.output().Line(line);
  return kExitOk;
}

int RunBackup(Command& command) {
  const Options& o = command.options();
  InstrumentSession& session = command.session();
  ConsoleFrontEnd& console = command.console();
  command.Poll();
  if (command.Interrupted()) return command.Interrupt();
  if (command.report()) command.report()->Polled(session.LastPoll());
  // The file is named after the identity: without it there is no name to give.
  if (!session.LastPoll().identity_read) {
    command.Say(Tr(kTextNoIdentity));
    return kExitBackupFailed;
  }
  console.BeginBackupProgress();
  // Ctrl+C stops the backup between two cell reads; the file opened for it goes, unnamed.
  console.backing_up = true;
  session.stop_requested = [&command] { return command.Interrupted(); };
  const BackupResult backup = o.output_set ? session.SaveSettingsBackupTo(o.output) : session.SaveSettingsBackup();
  session.stop_requested = nullptr;
  console.backing_up = false;
  if (backup.stopped) return command.Interrupt();
  console.EndProgress();
  if (!backup.saved) {
    command.Say(Tr(kTextBackupNotSaved));
    command.Say(backup.failure);
    command.SayReason(backup.diagnostic);
    return kExitBackupFailed;
  }
  if (command.report()) command.report()->Backup(backup.path);
  command.output().Line(backup.path);
  return kExitOk;
}

int RunChecksum(Command& command) {
  InstrumentSession& session = command.session();
  // A child of --all polls first, as the window does before anything: the summary names the
  // instrument by its identity.
  if (command.report()) command.report()->Polled(session.PollOnce());
  const std::optional<ChecksumReadout> readout = session.ReadImageChecksum();
  if (!readout || !readout->answered) {
    command.NoAnswer();
    command.SayReason(session.LastChecksumReason());
    return kExitFailed;
  }
  const uint32_t value = readout->value;
  if (command.report()) command.report()->Checksum(value);
  command.output().Line(
      QStringLiteral("%1 (0x%2)").arg(value).arg(QStringLiteral("%1").arg(value, 6, 16, QLatin1Char('0')).toUpper()));
  return kExitOk;
}

QString CheckOptionArguments(const QStringList& args) {
  if (!FindChangeableOption(args[0])) {
    if (const OptionSpec* fixed = FindOption(args[0])) {
      // The other of its two names.
      const bool by_box = args[0].compare(QLatin1String(fixed->box), Qt::CaseInsensitive) == 0;
      return Tr(kTextReadOnlyOption).arg(args[0], QLatin1String(by_box ? fixed->name : fixed->box));
    }
    return Tr(kTextUnknownOption).arg(args[0]);
  }
  const QString state = args[1].toLower();
  if (state != QLatin1String("on") && state != QLatin1String("off")) return Tr(kTextOptionState).arg(args[1]);
  return {};
}

int RunOption(Command& command) {
  InstrumentSession& session = command.session();
  const QStringList& args = command.options().args;
  const OptionSpec* option = FindChangeableOption(args.value(0));
  const bool on = args.value(1).compare(QLatin1String("on"), Qt::CaseInsensitive) == 0;
  const int index = static_cast<int>(option->option);
  // The option is read from the instrument first, so that a change is a change of its state.
  const bool polled = command.Poll();
  if (command.Interrupted()) return command.Interrupt();
  if (!polled) return command.NoAnswer();
  QString reason;
  if (session.LastPoll().options[index].checked != on && !session.ChangeOption(option->option, on))
    reason = session.LastOptionReason();
  // Read back by another poll.
  if (!command.Poll()) return command.NoAnswer();
  const bool now = session.LastPoll().options[index].checked;
  const QString state = QStringLiteral("%1 %2: %3")
                            .arg(QLatin1String(option->box), QString::fromUtf8(option->caption),
                                 now ? QStringLiteral("вкл") : QStringLiteral("выкл"));
  // A failed change is no result: the state it left is said with the failure.
  if (now != on) {
    command.Say(Tr(kTextOptionNotSet).arg(state));
    command.SayReason(reason);
    return kExitFailed;
  }
  command.output().Line(state);
  return kExitOk;
}

}  // namespace qx14::ctl

#include "ctl/ctl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTranslator>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/diagnostics.h"
#include "app/instrument_lock.h"
#include "ctl/all.h"
#include "ctl/console.h"
#include "device/commands.h"
#include "device/hid_controller.h"
#include "device/recording.h"
#include "firmware/image_store.h"
#include "platform/printable.h"
#include "service/attach.h"
#include "service/instrument_session.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"

namespace qx14::ctl {
namespace {

// ---- Texts of the command line (the window's own texts come from the service) ----

const char kTextNotFound[] = "Прибор %1 не найден";
const char kTextSeveral[] = "Подключено несколько приборов, укажите один: --device УЗЕЛ";
const char kTextNoAccessTo[] = "%1: нет доступа";
const char kTextLockFailed[] = "Не удалось занять прибор: %1";
const char kTextNoAnswer[] = "Прибор не ответил";
const char kTextNoIdentity[] = "Прибор не сообщил свой идентификатор, настройки не сохранены";
const char kTextBackupNotSaved[] = "Не удалось сохранить настройки прибора";
const char kTextLowBatteryRefused[] = "Зарядите батарею: обновление отменено (--allow-low-battery обновит всё равно)";
const char kTextNoTerminal[] = "Обновление не подтверждено: нет терминала, запустите с --yes";
const char kTextNotConfirmed[] = "Обновление отменено";
const char kTextAsk[] = "Обновить прошивку прибора %1 до версии %2? Настройки будут сохранены до начала. [д/Н] ";
const char kTextHalted[] = "Обновление остановлено: прошивка прибора не отмечена рабочей (136), запустите обновление снова";
const char kTextInterruptedRun[] =
    "Обновление прервано (Ctrl+C) между двумя блоками: прошивка прибора не отмечена рабочей (136), запустите "
    "обновление снова";
const char kTextInterruptedBeforeWrite[] =
    "Обновление прервано (Ctrl+C) до записи в прибор: прошивка прибора не изменена";
const char kTextInterrupted[] = "Прервано";
const char kTextOutputLost[] = "результат не записан в стандартный вывод: %1";
const char kTextMismatch[] =
    "Контрольная сумма не совпала: прошивка прибора не отмечена рабочей (136), запустите обновление снова";
const char kTextNotValidAfter[] = "Прибор не подтвердил отметку рабочей прошивки";
const char kTextOptionNotSet[] = "Прибор не принял изменение: %1";
const char kTextVersion[] = "qx14ctl %1 (образ прошивки %2%3)";
const char kTextStandInImage[] = ", заглушка";
const char kTextNoAccessSkipped[] = "%1: нет доступа, пропущен";

// Usage errors, then the hint that follows each.
const char kTextSeeHelp[] = "подробнее: qx14ctl --help";
const char kTextNoCommand[] = "не указана команда";
const char kTextUnknownCommand[] = "неизвестная команда '%1'";
const char kTextUnknownFlag[] = "неизвестный ключ '%1'";
const char kTextNoArguments[] = "команда '%1' не принимает аргументов";
const char kTextArguments[] = "команде '%1' нужны аргументы: %2";
const char kTextDeviceNeedsNode[] = "--device: укажите узел прибора";
const char kTextRepeated[] = "ключ '%1' указан несколько раз";
const char kTextQuietVerbose[] = "-q и -v не сочетаются";
const char kTextJsonElsewhere[] = "--json только с командой info";
const char kTextOutputElsewhere[] = "--output только с командой backup";
const char kTextOutputNeedsPath[] = "--output: укажите папку или файл";
const char kTextYesElsewhere[] = "--yes и --allow-low-battery только с командой update";
const char kTextUnknownOption[] = "неизвестная опция '%1' (capacitance-u или C2, menu-swap или C3)";
const char kTextReadOnlyOption[] =
    "опция '%1' (%2) только для чтения: изменить можно capacitance-u (C2) и menu-swap (C3)";
const char kTextOptionState[] = "состояние опции '%1': on или off";
// QX14_RECORD names a file that is not taken: its path, then why.
const char kTextNoRecording[] = "QX14_RECORD: обмен с прибором не записывается: %1: %2";
const char kTextRecordingLink[] = "символическая ссылка";
const char kTextRecordingNotAFile[] = "не обычный файл";
// A QX14_SIM_ variable that --sim refuses: the variable, its value as set, and what it takes.
const char kTextSimCount[] = "%1: '%2' — не целое число от 0 до %3";
const char kTextSimFlag[] = "%1: '%2' — не 0 и не 1";
const char kTextSimVersion[] = "%1: '%2' — не пять символов от U+0000 до U+00FF";
const char kTextSimFault[] = "%1: '%2' — не сбой симулятора (%3)";
const char kTextSimFaultOn[] = "%1: '%2' — не сбой симулятора с '@' и номером прибора от 1 до %3";

// QCommandLineParser's own errors; the unknown options are said from its list, as typed.
struct ParserText {
  const char* source;
  const char* text;
};
const ParserText kParserTexts[] = {
    {"Missing value after '%1'.", "нет значения после '%1'"},
    {"Unexpected value after '%1'.", "лишнее значение после '%1'"},
};

// The access column of `list`: fixed tokens for scripts.
const char kAccessOk[] = "ok";
const char kAccessDenied[] = "no-access";
const char kAccessBusy[] = "busy";
const char kAccessUnchecked[] = "unchecked";

// The same commands, options and exit codes as the man page and the completion.
const char kUsage[] =
    "Использование: qx14ctl [--device УЗЕЛ|--all] [--sim] [-q|-v] КОМАНДА [АРГУМЕНТЫ]\n"
    "\n"
    "Обслуживание прибора QX-14 из командной строки: то же, что делает окно qx14flash.\n"
    "\n"
    "Команды:\n"
    "  list                         приборы: узел, доступ (ok, no-access, busy, unchecked), идентификатор\n"
    "  info [--json]                полный опрос: отметка и версия прошивки, батарея, идентификатор, опции\n"
    "  backup [--output ПАПКА|ФАЙЛ] сохранить настройки (по умолчанию в <документы>/qx14); выводит путь\n"
    "  update [--yes] [--allow-low-battery]\n"
    "                               сохранить настройки, затем обновить прошивку до встроенного образа\n"
    "  checksum                     контрольная сумма образа, записанного в приборе\n"
    "  option ИМЯ on|off            capacitance-u (C2) или menu-swap (C3)\n"
    "\n"
    "Ключи:\n"
    "  --device УЗЕЛ   прибор, если подключено несколько (/dev/hidrawN)\n"
    "  --all           info, backup, update, checksum: все подключённые приборы сразу, каждый в своём\n"
    "                  сеансе; для update одно подтверждение; в конце сводка (--json: массив JSON)\n"
    "  --sim           симулированный прибор вместо настоящих\n"
    "  -q, --quiet     только результаты и ошибки: без строк журнала и хода работы\n"
    "  -v, --verbose   ещё и тексты состояния окна и предупреждения диагностики\n"
    "  -h, --help      эта справка\n"
    "  --version       версия программы и встроенной прошивки\n"
    "\n"
    "Коды выхода: 0 успех, 1 сбой, 2 ошибка вызова, 3 нет прибора, 4 нет доступа, 5 несколько приборов,\n"
    "6 прибор занят, 7 настройки не сохранены, 8 обновление остановлено, 9 прошивка не отмечена рабочей,\n"
    "10 отказ, 130 прервано. С --all самый серьёзный из кодов приборов: 8, 9, 130, 7, 10, 6, 4, 3, 1.\n";

QString Tr(const char* text) { return QString::fromUtf8(text); }

QString SimVariableText(const sim::SimVariableRefusal& r) {
  using Takes = sim::SimVariableRefusal::Takes;
  const QString variable = QString::fromStdString(r.variable);
  const QString value = QString::fromStdString(r.value);
  switch (r.takes) {
    case Takes::Count:
      return Tr(kTextSimCount).arg(variable, value).arg(r.max);
    case Takes::Flag:
      return Tr(kTextSimFlag).arg(variable, value);
    case Takes::Version:
      return Tr(kTextSimVersion).arg(variable, value);
    case Takes::Fault:
      return Tr(kTextSimFault).arg(variable, value, QString::fromStdString(sim::FaultNames()));
    case Takes::FaultOnInstrument:
      return Tr(kTextSimFaultOn).arg(variable, value).arg(r.max);
    case Takes::StateFile:
      return QString::fromStdString(r.detail);
  }
  return variable;
}

// ---- Output ----
// Whoever reads may be gone (a pipe's reader ended, the terminal was closed): a write then fails
// instead of ending the program, and the command goes on. A result that did not reach standard
// output makes the command fail at its end; see Delivered().

int g_out_errno = 0;  // why standard output first failed; 0 while every result got there
bool g_stdout_closed = false;  // closed by the caller: /dev/null took its place
int g_channel_fd = -1;         // what --progress-fd named, once main found it a channel from the parent

// Results on standard output.
void OutText(const QByteArray& text) {
  if (!WriteAll(STDOUT_FILENO, text) && g_out_errno == 0) g_out_errno = errno;
}
void Out(const QString& line) { OutText((line + u'\n').toUtf8()); }

// The exit code once the command is done. The update keeps its own: it says what the instrument
// holds now, and the run must not look failed (or be repeated) over a path nobody could read.
int Delivered(Voice& voice, int code, bool keep_code) {
  if (g_out_errno == 0) return code;
  voice.Error(Tr(kTextOutputLost).arg(QString::fromLocal8Bit(std::strerror(g_out_errno))));
  return keep_code || code != kExitOk ? code : kExitFailed;
}

// ---- Diagnostics ----
// The logging categories' warnings are for whoever debugs: shown with -v or QX14_DEBUG. Their
// debug lines show only when asked for anyway. Everything passes the voice, which ends a bar first.

Voice* g_voice = nullptr;
bool g_show_warnings = false;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool ours = context.category != nullptr && std::strncmp(context.category, "qx14.", 5) == 0;
  const bool warning = type == QtWarningMsg || type == QtCriticalMsg;
  if (!(ours && warning && !g_show_warnings) && g_voice) g_voice->Diagnostic(qFormatLogMessage(type, context, message));
  if (type == QtFatalMsg) std::abort();
}

bool DebugAsked() {
  const QByteArray value = qgetenv("QX14_DEBUG");
  return !value.isEmpty() && value != "0";
}

// ---- Ctrl+C: the handler only sets a flag ----
// The update's streaming tick looks at it between two chunks (the streaming timer wakes the loop
// every 2 ms); before that, between the backup's lines and once more right before the first write
// to the instrument; elsewhere the command looks at it between its steps and between the backup's
// lines, and a blocking read of an answer returns with EINTR.
// A closed pipe (SIGPIPE) or terminal (SIGHUP) stops nothing: nobody is left to ask, and an update
// stopped there would leave the instrument without working firmware. Both are ignored; the
// writes that fail are dropped.

volatile sig_atomic_t g_interrupted = 0;

extern "C" void OnSignal(int) { g_interrupted = 1; }

class SignalWatch {
 public:
  SignalWatch() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read of the answer to a question returns
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    ::sigaction(SIGHUP, &ignore, &old_hup_);
  }
  ~SignalWatch() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  static bool Interrupted() { return g_interrupted != 0; }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_pipe_ {};
  struct sigaction old_hup_ {};
};

// ---- Options ----

// ---- Instruments present ----

bool IsInstrument(const HidDevice& dev) { return IsInstrumentId(dev.Attributes().VendorID, dev.Attributes().ProductID); }

// A sysfs path names its hidraw node by its last part.
QString NodeOf(const std::string& key) {
  const QString k = QString::fromStdString(key);
  if (k.startsWith(QLatin1String("/sys/"))) return QStringLiteral("/dev/") + k.section(u'/', -1);
  return k;
}

bool Matches(const std::string& key, const QString& wanted) {
  const QString node = NodeOf(key);
  return wanted == node || wanted == QString::fromStdString(key) || QStringLiteral("/dev/") + wanted == node;
}

struct Options {
  QString command;
  QStringList args;
  QString device;
  bool all = false;
  int progress_fd = -1;  // a child of --all: its progress for the parent
  bool sim = false;
  bool json = false;
  QString output;
  bool output_set = false;
  bool yes = false;
  bool allow_low_battery = false;
  Verbosity verbosity;
};

// The controller and the instrument session of one command, attaching only the instrument the
// command works on.
class CommandLink {
 public:
  CommandLink(std::unique_ptr<HidBackend> backend, InstrumentLocks& locks, ConsoleFrontEnd& console,
              TransferRecorder* recorder)
      : controller_(std::move(backend)), session_(console, console), attacher_(controller_, session_, &locks) {
    controller_.SetRecorder(recorder);
    attacher_.Bind();
    attacher_.AttachOnly({});
    // An instrument this user may not open gets no device object; remember it, to say so.
    controller_.OnDeviceCreateError = [this](HidDeviceController*, const HidPresentDevice& info, bool& handled,
                                             bool&) {
      attacher_.CreateFailed(info, handled);
      if (info.access_denied && IsInstrumentId(info.vendor_id, info.product_id) &&
          std::find(denied_.begin(), denied_.end(), info.key) == denied_.end()) {
        denied_.push_back(info.key);
      }
    };
    // The controller's first notice, now rather than from the loop: the device list is made and
    // nothing is attached yet.
    controller_.ProcessNotice();
  }
  CommandLink(const CommandLink&) = delete;
  CommandLink& operator=(const CommandLink&) = delete;

  std::vector<HidDevice*> Instruments() const {
    std::vector<HidDevice*> out;
    for (const auto& d : controller_.Devices()) {
      if (d->IsPluggedIn() && IsInstrument(*d)) out.push_back(d.get());
    }
    return out;
  }

  // Instruments present that this user may not open, by key.
  const std::vector<std::string>& DeniedInstruments() const { return denied_; }

  // A device change that attaches the instrument of `key` (or none for an empty key).
  bool Attach(const std::string& key) {
    attacher_.AttachOnly(key);
    attacher_.DevicesChanged();
    return session_.CurrentDevice() != nullptr && session_.CurrentDevice()->Key() == key;
  }

  InstrumentSession& Session() { return session_; }

 private:
  HidDeviceController controller_;
  InstrumentSession session_;     // paces itself on its own timers
  InstrumentAttacher attacher_;  // first to go: lets the instrument and its lock go
  std::vector<std::string> denied_;
};

class Command {
 public:
  Command(const Options& options, const Environment& env, ConsoleFrontEnd& console, CommandLink& link,
          InstrumentLocks& locks, ChildReport* report)
      : o_(options),
        env_(env),
        console_(console),
        link_(link),
        session_(link.Session()),
        locks_(locks),
        report_(report) {}

  int Run() {
    if (o_.command == QLatin1String("list")) return List();
    if (o_.all) return All();
    HidDevice* dev = nullptr;
    if (const int code = Choose(&dev); code != kExitOk) return code;
    if (const int code = Take(dev); code != kExitOk) return code;
    if (o_.command == QLatin1String("info")) return Info();
    if (o_.command == QLatin1String("backup")) return Backup();
    if (o_.command == QLatin1String("update")) return Update();
    if (o_.command == QLatin1String("checksum")) return Checksum();
    if (o_.command == QLatin1String("option")) return Option();
    return kExitUsage;
  }

 private:
  // Said whatever -q says: the reason for the exit code.
  void Say(const QString& line) { console_.voice().Error(line); }

  int Choose(HidDevice** chosen) {
    const std::vector<HidDevice*> present = link_.Instruments();
    if (!o_.device.isEmpty()) {
      for (HidDevice* d : present) {
        if (Matches(d->Key(), o_.device)) {
          *chosen = d;
          return kExitOk;
        }
      }
      for (const std::string& key : link_.DeniedInstruments()) {
        if (Matches(key, o_.device)) return NoAccess(key);
      }
      Say(Tr(kTextNotFound).arg(o_.device));
      return kExitNoInstrument;
    }
    if (present.empty() && link_.DeniedInstruments().size() == 1) {
      return NoAccess(link_.DeniedInstruments().front());
    }
    if (present.empty()) {
      Say(Tr(kTextConnect).trimmed());
      return kExitNoInstrument;
    }
    if (present.size() > 1) {
      Say(Tr(kTextSeveral));
      for (HidDevice* d : present) Say(QStringLiteral("  ") + NodeOf(d->Key()));
      return kExitSeveral;
    }
    *chosen = present.front();
    return kExitOk;
  }

  int NoAccess(const std::string& key) {
    Say(Tr(kAccessHint));
    Say(Tr(kTextNoAccessTo).arg(NodeOf(key)));
    return kExitNoAccess;
  }

  // --all: a child qx14ctl per instrument (ctl/all.h); those this user may not open are skipped.
  int All() {
    std::vector<AllTarget> targets;
    for (HidDevice* d : link_.Instruments()) targets.push_back({NodeOf(d->Key()), false});
    if (!link_.DeniedInstruments().empty()) Say(Tr(kAccessHint));
    for (const std::string& key : link_.DeniedInstruments()) {
      Say(Tr(kTextNoAccessSkipped).arg(NodeOf(key)));
      targets.push_back({NodeOf(key), true});
    }
    if (targets.empty()) {
      Say(Tr(kTextConnect).trimmed());
      return kExitNoInstrument;
    }
    std::sort(targets.begin(), targets.end(), [](const AllTarget& a, const AllTarget& b) {
      return std::pair(a.node.size(), a.node) < std::pair(b.node.size(), b.node);
    });
    const bool update = o_.command == QLatin1String("update");
    if (update && !o_.yes && !::isatty(STDIN_FILENO)) {
      Say(Tr(kTextNoTerminal));
      return kExitRefused;
    }
    AllRequest r;
    r.command = o_.command;
    r.confirm = update && !o_.yes;
    r.json = o_.json;
    r.quiet = o_.verbosity.quiet;
    r.verbose = o_.verbosity.verbose;
    r.program = QCoreApplication::applicationFilePath();
    r.out = [](const QByteArray& text) { OutText(text); };
    if (o_.sim) r.child_args << QStringLiteral("--sim");
    if (o_.verbosity.quiet) r.child_args << QStringLiteral("-q");
    if (o_.verbosity.verbose) r.child_args << QStringLiteral("-v");
    r.child_args << o_.command;
    if (o_.output_set) r.child_args << QStringLiteral("--output") << o_.output;
    if (o_.yes) r.child_args << QStringLiteral("--yes");
    if (o_.allow_low_battery) r.child_args << QStringLiteral("--allow-low-battery");
    if (o_.json && o_.command == QLatin1String("info")) r.child_args << QStringLiteral("--json");
    return RunAll(r, targets);
  }

  // Locks and attaches the instrument for the whole command.
  int Take(HidDevice* dev) {
    std::string error;
    const LockResult lock = locks_.Acquire(dev->Key(), dev->Node(), &error);
    if (lock == LockResult::Busy) {
      Say(Tr(kTextInstrumentBusy));
      return kExitBusy;
    }
    if (lock == LockResult::Failed) {
      Say(Tr(kTextLockFailed).arg(QString::fromStdString(error)));
      return kExitFailed;
    }
    if (!link_.Attach(dev->Key())) {
      Say(Tr(kTextNotFound).arg(NodeOf(dev->Key())));
      return kExitNoInstrument;
    }
    if (session_.CurrentDevice()->Open() == OpenStatus::AccessDenied) {
      Say(Tr(kAccessHint));
      Say(Tr(kTextNoAccessTo).arg(QString::fromStdString(session_.CurrentDevice()->LastError())));
      return kExitNoAccess;
    }
    return kExitOk;
  }

  // One poll tick, as the window's runs once a second; true when it read everything.
  bool Poll() { return session_.PollOnce().complete; }

  // One line per instrument: node, access token, identity, tab-separated. All lines together at
  // the end: an interrupted list prints none. No instrument: nothing, and that is no failure.
  int List() {
    const std::vector<HidDevice*> present = link_.Instruments();
    const std::vector<std::string>& denied = link_.DeniedInstruments();
    QStringList lines;
    if (!denied.empty()) Say(Tr(kAccessHint));
    for (const std::string& key : denied) lines << NodeOf(key) + u'\t' + QLatin1String(kAccessDenied) + u'\t';
    for (HidDevice* d : present) {
      const char* access = kAccessOk;
      QString identity;
      if (d->Open() == OpenStatus::AccessDenied) {
        access = kAccessDenied;
        Say(Tr(kAccessHint));
      } else {
        std::string error;
        const LockResult lock = locks_.Acquire(d->Key(), d->Node(), &error);
        if (lock == LockResult::Held) {
          // Attached for its identity alone: what the attachment and the poll log is not said.
          Voice& voice = console_.voice();
          const Verbosity shown = voice.GetVerbosity();
          voice.SetVerbosity({.quiet = true, .verbose = false});
          if (link_.Attach(d->Key())) {
            const PollReadings r = session_.PollOnce();
            // Escaped: a tab or a line feed of the instrument's would break the columns.
            if (r.identity_read) identity = Printable(r.identity);
          }
          link_.Attach({});
          voice.SetVerbosity(shown);
          locks_.Release(d->Key());
        } else if (lock == LockResult::Busy) {
          access = kAccessBusy;
        } else {
          // Not known to be busy: the reason goes with it.
          access = kAccessUnchecked;
          Say(Tr(kTextLockFailed).arg(QString::fromStdString(error)));
        }
        if (session_.CurrentDevice() != d) d->Close();
      }
      if (SignalWatch::Interrupted()) return Interrupt();
      lines << NodeOf(d->Key()) + u'\t' + QLatin1String(access) + u'\t' + identity;
    }
    for (const QString& line : lines) Out(line);
    return kExitOk;
  }

  // Printed only after a complete poll: a script never gets half a state.
  int Info() {
    const bool complete = Poll();
    if (SignalWatch::Interrupted()) return Interrupt();
    if (!complete) {
      Say(Tr(kTextNoAnswer));
      return kExitFailed;
    }
    const PollReadings& r = session_.LastPoll();
    if (report_) report_->Polled(r);
    if (o_.json) {
      QJsonObject battery;
      if (r.battery_read) {
        battery[QStringLiteral("reading")] = r.battery_reading;
        battery[QStringLiteral("scale")] = r.battery_scale;
        battery[QStringLiteral("level_v")] = r.battery_level;
        battery[QStringLiteral("low")] = r.battery_low;
      }
      QJsonObject options;
      for (const OptionSpec& o : kOptions) {
        const OptionReading& reading = r.options[static_cast<int>(o.option)];
        QJsonObject one;
        one[QStringLiteral("box")] = QLatin1String(o.box);
        one[QStringLiteral("cell")] = o.cell;
        // The cell's raw value, and whether the option is on as the window's box shows it: the
        // cells differ in which value means on (C2 is on at 0).
        one[QStringLiteral("value")] = reading.value;
        one[QStringLiteral("on")] = reading.checked;
        one[QStringLiteral("changeable")] = o.changeable;
        options[QLatin1String(o.name)] = one;
      }
      QJsonObject root;
      root[QStringLiteral("device")] = NodeOf(session_.CurrentDevice()->Key());
      root[QStringLiteral("complete")] = complete;
      if (r.valid_read) {
        root[QStringLiteral("firmware_valid")] = r.firmware_valid == kFirmwareValid;
        root[QStringLiteral("firmware_valid_mark")] = r.firmware_valid;
      }
      if (r.version.size() == kVersionTextLength) root[QStringLiteral("version")] = r.version;
      if (r.battery_read) root[QStringLiteral("battery")] = battery;
      if (r.identity_read) root[QStringLiteral("identity")] = r.identity;
      root[QStringLiteral("options")] = options;
      OutText(QJsonDocument(root).toJson(QJsonDocument::Indented));
      return kExitOk;
    }
    QStringList lines;
    lines << QStringLiteral("Прибор: ") + NodeOf(session_.CurrentDevice()->Key());
    if (r.valid_read) {
      lines << QStringLiteral("Отметка прошивки: %1 (%2)")
                   .arg(r.firmware_valid)
                   .arg(r.firmware_valid == kFirmwareValid ? QStringLiteral("рабочая") : QStringLiteral("не рабочая"));
    }
    // The instrument's own bytes: printable, whatever it sends. JSON has escapes of its own.
    if (r.version.size() == kVersionTextLength) {
      lines << Tr(r.firmware_valid == kFirmwareValid ? kTextCurrentVersion : kTextReloadFirmware) +
                   Printable(r.version);
    }
    if (r.battery_read) {
      lines << QStringLiteral("Батарея: %1").arg(r.battery_level, 0, 'f', 2) +
                   (r.battery_low ? QStringLiteral(" — ") + Tr(kTextChargeBattery) : QString());
    }
    if (r.identity_read) lines << QStringLiteral("Идентификатор: ") + Printable(r.identity);
    for (const OptionSpec& o : kOptions) lines << OptionLine(o, r.options[static_cast<int>(o.option)]);
    for (const QString& line : lines) Out(line);
    return kExitOk;
  }

  static QString OptionLine(const OptionSpec& o, const OptionReading& reading) {
    return QStringLiteral("%1 %2: %3 (ячейка %4 = %5)")
        .arg(QLatin1String(o.box), QString::fromUtf8(o.caption),
             reading.checked ? QStringLiteral("вкл") : QStringLiteral("выкл"))
        .arg(o.cell)
        .arg(reading.value);
  }

  int Backup() {
    Poll();
    if (SignalWatch::Interrupted()) return Interrupt();
    if (report_) report_->Polled(session_.LastPoll());
    // The file is named after the identity: without it there is no name to give.
    if (!session_.LastPoll().identity_read) {
      Say(Tr(kTextNoIdentity));
      return kExitBackupFailed;
    }
    console_.BeginBackupProgress();
    // Ctrl+C stops the backup between two cell reads; the file opened for it goes, unnamed.
    console_.backing_up = true;
    session_.stop_requested = [] { return SignalWatch::Interrupted(); };
    const BackupResult backup =
        o_.output_set ? session_.SaveSettingsBackupTo(o_.output) : session_.SaveSettingsBackup();
    session_.stop_requested = nullptr;
    console_.backing_up = false;
    if (backup.stopped) return Interrupt();
    console_.EndProgress();
    if (!backup.saved) {
      Say(Tr(kTextBackupNotSaved));
      Say(backup.failure);
      return kExitBackupFailed;
    }
    if (report_) report_->Backup(backup.path);
    Out(backup.path);
    return kExitOk;
  }

  int Interrupt() {
    Say(Tr(kTextInterrupted));
    return kExitInterrupted;
  }

  // On a terminal the user answers; without one only --yes lets the update go on.
  int Confirm() {
    if (o_.yes) return kExitOk;
    // A child of --all: the parent asks once for all of them.
    if (report_) {
      const bool yes = report_->Confirmed([] { return SignalWatch::Interrupted(); });
      if (SignalWatch::Interrupted()) return Interrupt();
      if (yes) return kExitOk;
      Say(Tr(kTextNotConfirmed));
      return kExitRefused;
    }
    if (!::isatty(STDIN_FILENO)) {
      Say(Tr(kTextNoTerminal));
      return kExitRefused;
    }
    console_.voice().Ask(Tr(kTextAsk).arg(NodeOf(session_.CurrentDevice()->Key()), QString::fromLatin1(ImageVersion)));
    char answer[64] = {};
    const bool read = std::fgets(answer, sizeof answer, stdin) != nullptr;
    if (SignalWatch::Interrupted()) {
      console_.voice().EndQuestion();
      return Interrupt();
    }
    const QString a = QString::fromUtf8(answer).trimmed().toLower();
    if (read && (a == QLatin1String("y") || a == QLatin1String("yes") || a == QStringLiteral("д") ||
                 a == QStringLiteral("да")))
      return kExitOk;
    Say(Tr(kTextNotConfirmed));
    return kExitRefused;
  }

  int Update() {
    // The window refuses in its update start; saying it before the question spares the user one.
    if (kImageIsStandIn && session_.CurrentDevice()->Physical()) {
      Say(Tr(kTextStandInRefused));
      return kExitRefused;
    }
    const PollReadings polled = session_.PollOnce();
    if (SignalWatch::Interrupted()) return Interrupt();
    if (report_) report_->Polled(polled);
    // The window's update button waits for a poll that read the identity too.
    if (!polled.complete && !polled.identity_read) {
      Say(Tr(kTextNoAnswer));
      return kExitFailed;
    }
    if (polled.battery_low && !o_.allow_low_battery) {
      Say(Tr(kTextLowBatteryRefused));
      return kExitRefused;
    }
    if (const int code = Confirm(); code != kExitOk) return code;
    if (SignalWatch::Interrupted()) return Interrupt();

    // Until the first write to the instrument Ctrl+C stops the start with the instrument untouched:
    // between two cell reads of the backup, or once the backup is saved. From then on it waits for
    // the gap between two chunks. A child of --all tells its parent right before the "not valid"
    // mark (its console's MarkingNotValid): from there the parent counts a child killed mid-run
    // as halted.
    console_.question_answer = o_.allow_low_battery;
    console_.BeginBackupProgress();
    console_.backing_up = true;
    session_.stop_requested = [] { return SignalWatch::Interrupted(); };
    QEventLoop loop;
    std::optional<RunOutcome> ended;
    console_.on_run_ended = [&](RunOutcome outcome) {
      if (env_.trace) env_.trace("update-end");
      ended = outcome;
      loop.quit();
    };
    const auto off = qScopeGuard([this] {
      console_.backing_up = false;
      console_.on_run_ended = nullptr;
      session_.stop_requested = nullptr;
    });
    if (env_.trace) env_.trace("update-start");
    const RunOutcome started = session_.StartUpdate();
    console_.backing_up = false;
    if (report_ && session_.LastBackup().saved) report_->Backup(session_.LastBackup().path);
    switch (started) {
      case RunOutcome::Streaming: break;
      case RunOutcome::Cancelled: Say(Tr(kTextInterruptedBeforeWrite)); return kExitInterrupted;
      case RunOutcome::StandInRefused: return kExitRefused;
      case RunOutcome::BackupFailed: return kExitBackupFailed;
      case RunOutcome::NoInstrument: return kExitNoInstrument;
      case RunOutcome::Detached: Say(Tr(kTextHalted)); return kExitHalted;
      default: Say(Tr(kTextNoAnswer)); return kExitFailed;  // the mark was not taken: nothing written
    }

    // The run paces itself on the session's timers until it ends.
    if (!ended) loop.exec();
    console_.EndProgress();

    switch (*ended) {
      // Succeeded: the run read the valid mark back from the instrument.
      case RunOutcome::Succeeded: Out(session_.LastBackup().path); return kExitOk;
      case RunOutcome::ChecksumMismatch: Say(Tr(kTextMismatch)); return kExitMismatch;
      case RunOutcome::NotMarkedValid: Say(Tr(kTextNotValidAfter)); return kExitMismatch;
      case RunOutcome::Stopped: Say(Tr(kTextInterruptedRun)); return kExitInterrupted;
      default: Say(Tr(kTextHalted)); return kExitHalted;
    }
  }

  int Checksum() {
    // A child of --all polls first, as the window does before anything: the summary names the
    // instrument by its identity.
    if (report_) report_->Polled(session_.PollOnce());
    const std::optional<ChecksumReadout> readout = session_.ReadImageChecksum();
    if (!readout || !readout->answered) {
      Say(Tr(kTextNoAnswer));
      return kExitFailed;
    }
    const uint32_t value = readout->value;
    if (report_) report_->Checksum(value);
    Out(QStringLiteral("%1 (0x%2)").arg(value).arg(QStringLiteral("%1").arg(value, 6, 16, QLatin1Char('0')).toUpper()));
    return kExitOk;
  }

  int Option() {
    const OptionSpec* option = FindChangeableOption(o_.args.value(0));
    const bool on = o_.args.value(1).compare(QLatin1String("on"), Qt::CaseInsensitive) == 0;
    const int index = static_cast<int>(option->option);
    // The option is read from the instrument first, so that a change is a change of its state.
    const bool polled = Poll();
    if (SignalWatch::Interrupted()) return Interrupt();
    if (!polled) {
      Say(Tr(kTextNoAnswer));
      return kExitFailed;
    }
    if (session_.LastPoll().options[index].checked != on) session_.ChangeOption(option->option, on);
    // Read back by another poll.
    if (!Poll()) {
      Say(Tr(kTextNoAnswer));
      return kExitFailed;
    }
    const bool now = session_.LastPoll().options[index].checked;
    const QString state = QStringLiteral("%1 %2: %3")
                              .arg(QLatin1String(option->box), QString::fromUtf8(option->caption),
                                   now ? QStringLiteral("вкл") : QStringLiteral("выкл"));
    // A failed change is no result: the state it left is said with the failure.
    if (now != on) {
      Say(Tr(kTextOptionNotSet).arg(state));
      return kExitFailed;
    }
    Out(state);
    return kExitOk;
  }

  const Options& o_;
  const Environment& env_;
  ConsoleFrontEnd& console_;
  CommandLink& link_;
  InstrumentSession& session_;
  InstrumentLocks& locks_;
  ChildReport* report_;  // a child of --all
};

int Usage(Voice& voice, const QString& error) {
  voice.Error(error);
  voice.Error(Tr(kTextSeeHelp));
  return kExitUsage;
}

// Says QCommandLineParser's own errors in Russian while it parses.
class ParserTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (std::strcmp(context, "QCommandLineParser") != 0) return {};
    for (const ParserText& t : kParserTexts) {
      if (std::strcmp(source, t.source) == 0) return Tr(t.text);
    }
    return {};
  }
  bool isEmpty() const override { return false; }
};

// An option's name as it is typed.
QString Typed(const QString& name) { return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name; }

// Parses into `o`; returns -1 to go on, else the exit code.
int Parse(const QStringList& args, Options& o, Voice& voice) {
  QCommandLineParser p;
  p.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
  p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
  const QCommandLineOption device(QStringLiteral("device"), QString(), QStringLiteral("NODE"));
  const QCommandLineOption sim(QStringLiteral("sim"));
  const QCommandLineOption json(QStringLiteral("json"));
  const QCommandLineOption output(QStringLiteral("output"), QString(), QStringLiteral("PATH"));
  const QCommandLineOption yes(QStringList{QStringLiteral("y"), QStringLiteral("yes")});
  const QCommandLineOption low(QStringLiteral("allow-low-battery"));
  const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")});
  const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")});
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringLiteral("version"));
  const QCommandLineOption all(QStringLiteral("all"));
  // Not in the usage: how a child of --all reports to its parent.
  const QCommandLineOption progress_fd(QStringLiteral("progress-fd"), QString(), QStringLiteral("FD"));
  p.addOptions({device, sim, json, output, yes, low, quiet, verbose, help, version, all, progress_fd});
  bool parsed = false;
  {
    ParserTranslator translator;
    QCoreApplication::installTranslator(&translator);
    parsed = p.parse(QStringList{QStringLiteral("qx14ctl")} + args);
    QCoreApplication::removeTranslator(&translator);
  }
  if (!parsed) {
    if (!p.unknownOptionNames().isEmpty())
      return Usage(voice, Tr(kTextUnknownFlag).arg(Typed(p.unknownOptionNames().front())));
    return Usage(voice, p.errorText());
  }
  if (p.isSet(help)) {
    OutText(QByteArray(kUsage));
    return kExitOk;
  }
  if (p.isSet(version)) {
    Out(Tr(kTextVersion)
            .arg(QCoreApplication::applicationVersion(), QLatin1String(ImageVersion),
                 kImageIsStandIn ? Tr(kTextStandInImage) : QString()));
    return kExitOk;
  }
  const QStringList positional = p.positionalArguments();
  if (positional.isEmpty()) return Usage(voice, Tr(kTextNoCommand));
  o.command = positional.front();
  o.args = positional.mid(1);
  // One instrument, one destination: a second one is a mistake, not a correction.
  for (const QCommandLineOption* once : {&device, &output}) {
    if (p.values(*once).size() > 1) return Usage(voice, Tr(kTextRepeated).arg(Typed(once->names().front())));
  }
  o.device = p.value(device);
  if (p.isSet(device) && o.device.isEmpty()) return Usage(voice, Tr(kTextDeviceNeedsNode));
  o.sim = p.isSet(sim);
  o.json = p.isSet(json);
  o.output_set = p.isSet(output);
  o.output = p.value(output);
  o.yes = p.isSet(yes);
  o.allow_low_battery = p.isSet(low);
  o.verbosity.quiet = p.isSet(quiet);
  o.verbosity.verbose = p.isSet(verbose);
  if (o.verbosity.quiet && o.verbosity.verbose) return Usage(voice, Tr(kTextQuietVerbose));
  o.all = p.isSet(all);
  if (o.all && p.isSet(device)) return Usage(voice, QStringLiteral("--all и --device исключают друг друга"));
  // Only the descriptor that main checked, before anything of the program's own could take its number.
  if (p.isSet(progress_fd)) {
    bool number = false;
    o.progress_fd = p.value(progress_fd).toInt(&number);
    if (!number || o.progress_fd <= STDERR_FILENO || o.progress_fd != g_channel_fd || o.device.isEmpty())
      return Usage(voice,
                   QStringLiteral("--progress-fd: сокет от родительского qx14ctl --all, дескриптор больше 2, вместе "
                                  "с --device"));
  }

  // Which options each command takes, and which arguments.
  struct Spec {
    const char* name;
    int args;
    const char* arguments;  // as the help names them
    bool json, output, yes, all;
  };
  static const Spec kSpecs[] = {
      {"list", 0, "", false, false, false, false},     {"info", 0, "", true, false, false, true},
      {"backup", 0, "", false, true, false, true},     {"update", 0, "", false, false, true, true},
      {"checksum", 0, "", false, false, false, true},  {"option", 2, "ИМЯ on|off", false, false, false, false},
  };
  const Spec* spec = nullptr;
  for (const Spec& s : kSpecs) {
    if (o.command == QLatin1String(s.name)) spec = &s;
  }
  if (!spec) return Usage(voice, Tr(kTextUnknownCommand).arg(o.command));
  if (o.args.size() != spec->args) {
    return Usage(voice, spec->args == 0 ? Tr(kTextNoArguments).arg(o.command)
                                        : Tr(kTextArguments).arg(o.command, Tr(spec->arguments)));
  }
  if (o.all && !spec->all) return Usage(voice, QStringLiteral("--all: только с info, backup, update и checksum"));
  // With --all every command's summary can be JSON.
  if (o.json && !spec->json && !o.all) return Usage(voice, Tr(kTextJsonElsewhere));
  // Every child writes its own file: a file name would be taken by the first one only.
  if (o.all && o.output_set && !QFileInfo(o.output).isDir())
    return Usage(voice, QStringLiteral("--output с --all: нужна существующая папка, '%1' не папка").arg(o.output));
  if (o.output_set && !spec->output) return Usage(voice, Tr(kTextOutputElsewhere));
  if (o.output_set && o.output.isEmpty()) return Usage(voice, Tr(kTextOutputNeedsPath));
  if ((o.yes || o.allow_low_battery) && !spec->yes) return Usage(voice, Tr(kTextYesElsewhere));
  if (o.command == QLatin1String("option")) {
    if (!FindChangeableOption(o.args[0])) {
      if (const OptionSpec* fixed = FindOption(o.args[0])) {
        // The other of its two names.
        const bool by_box = o.args[0].compare(QLatin1String(fixed->box), Qt::CaseInsensitive) == 0;
        return Usage(voice, Tr(kTextReadOnlyOption).arg(o.args[0], QLatin1String(by_box ? fixed->name : fixed->box)));
      }
      return Usage(voice, Tr(kTextUnknownOption).arg(o.args[0]));
    }
    const QString state = o.args[1].toLower();
    if (state != QLatin1String("on") && state != QLatin1String("off"))
      return Usage(voice, Tr(kTextOptionState).arg(o.args[1]));
  }
  return -1;
}

}  // namespace

void KeepStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, the ones below are open by now.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    if (fd == STDOUT_FILENO) g_stdout_closed = true;
  }
}

void CheckProgressChannel(int argc, char** argv) {
  static constexpr std::string_view kName = "--progress-fd";
  const char* value = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == kName && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.size() > kName.size() && arg.substr(0, kName.size()) == kName && arg[kName.size()] == '=') {
      value = argv[i] + kName.size() + 1;
    }
  }
  if (value == nullptr) return;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || fd <= STDERR_FILENO || fd > INT_MAX) return;
  if (!IsChannelFromParent(static_cast<int>(fd))) return;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  g_channel_fd = static_cast<int>(fd);
}

int RunCtl(const QStringList& args, const Environment& env) {
  // QX14_DEBUG and QX14_RECORD, as the window takes them.
  Diagnostics diagnostics("qx14ctl");
  SignalWatch watch;
  g_out_errno = g_stdout_closed ? EBADF : 0;
  Voice voice(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
  g_voice = &voice;
  g_show_warnings = DebugAsked();
  const QtMessageHandler qt_handler = qInstallMessageHandler(OnQtMessage);
  const auto restore = qScopeGuard([qt_handler] {
    qInstallMessageHandler(qt_handler);
    g_voice = nullptr;
  });
  Options o;
  if (const int code = Parse(args, o, voice); code >= 0) return Delivered(voice, code, false);
  voice.SetVerbosity(o.verbosity);
  g_show_warnings = g_show_warnings || o.verbosity.verbose;

  std::optional<sim::SimRig> rig;
  if (o.sim) {
    sim::SimVariableRefusal refusal;
    const std::optional<sim::SimSettings> settings = sim::ReadSimSettings(sim::ProcessVariable, &refusal);
    if (!settings) return Usage(voice, SimVariableText(refusal));
    rig.emplace(*settings);
  }
  int code = kExitFailed;
  std::optional<ChildReport> report;
  if (o.progress_fd >= 0) report.emplace(o.progress_fd);
  {
    std::unique_ptr<ConsoleFrontEnd> console;
    if (report) {
      voice.SetLineSink([&report](LineKind kind, const QString& text) { report->Line(kind, text); });
      console = std::make_unique<ReportingConsole>(voice, *report);
    } else {
      console = std::make_unique<ConsoleFrontEnd>(voice);
    }
    const auto unsink = qScopeGuard([&voice] { voice.SetLineSink(nullptr); });
    InstrumentLocks locks;
    std::unique_ptr<HidBackend> backend = rig ? rig->MakeBackend() : env.make_backend();
    // --all talks to no instrument itself: each child records its own traffic.
    if (!o.all) {
      diagnostics.Record(*backend, [&voice](const RecordingRefusal& r) {
        using Why = RecordingRefusal::Why;
        const QString why = r.why == Why::SymbolicLink     ? Tr(kTextRecordingLink)
                            : r.why == Why::NotRegularFile ? Tr(kTextRecordingNotAFile)
                                                           : QString::fromLocal8Bit(std::strerror(r.error));
        voice.Error(Tr(kTextNoRecording).arg(QString::fromStdString(r.path), why));
      });
    }
    CommandLink link(std::move(backend), locks, *console, diagnostics.Recorder());
    Command command(o, env, *console, link, locks, report ? &*report : nullptr);
    code = command.Run();
  }
  // Each child of --all tells of its own instrument; the parent's are copies nobody used.
  if (rig && o.progress_fd >= 0) {
    rig->Report(o.device.toStdString());
  } else if (rig && !o.all) {
    rig->Report();
  }
  code = Delivered(voice, code, o.command == QLatin1String("update"));
  // A child of --all: the last line to its parent, once everything else is said.
  if (report) report->End(code);
  return code;
}

}  // namespace qx14::ctl

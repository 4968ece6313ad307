// One qx14ctl run: the command line parsed against the verb table, the run's output, signals and
// diagnostics, the link to the instrument, and the verb (ctl/command.h) on it.

#include "ctl/ctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <QScopeGuard>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "app/diagnostics.h"
#include "ctl/child_report.h"
#include "ctl/command.h"
#include "ctl/console.h"
#include "ctl/link.h"
#include "ctl/output.h"
#include "ctl/parser.h"
#include "ctl/signals.h"
#include "ctl/verbs.h"
#include "device/recording.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"

namespace qx14::ctl {
namespace {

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

int Usage(Voice& voice, const QString& error) {
  voice.Error(error);
  voice.Error(SeeHelp());
  return kExitUsage;
}

}  // namespace

bool KeepStandardStreams() {
  bool stdout_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, the ones below are open by now.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    if (fd == STDOUT_FILENO) stdout_closed = true;
  }
  return stdout_closed;
}

int CheckProgressChannel(int argc, char** argv) {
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
  if (value == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || fd <= STDERR_FILENO || fd > INT_MAX) return -1;
  if (!IsChannelFromParent(static_cast<int>(fd))) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

int RunCtl(const QStringList& args, const Environment& env) {
  // QX14_DEBUG and QX14_RECORD, as the window takes them.
  Diagnostics diagnostics("qx14ctl");
  Signals signal_owner;
  RunOutput output(env.stdout_closed, [&signal_owner] { return signal_owner.Resizes(); });
  Voice& voice = output.voice();
  const Parsed parsed = Parser(Verbs(), env.progress_channel).Parse(args);
  if (parsed.exit_code >= 0) {
    if (!parsed.error.isEmpty()) Usage(voice, parsed.error);
    output.Text(parsed.output);
    return output.Delivered(parsed.exit_code, false);
  }
  const Options& o = parsed.options;
  voice.SetVerbosity(o.verbosity);
  output.ShowWarnings(o.verbosity.verbose);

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
  QString reason;
  {
    std::unique_ptr<ConsoleFrontEnd> console;
    if (report) {
      voice.SetLineSink([&report](LineKind kind, const QString& text) { report->Line(kind, text); });
      console = std::make_unique<ReportingConsole>(voice, *report);
    } else {
      console = std::make_unique<ConsoleFrontEnd>(voice);
    }
    const auto unsink = qScopeGuard([&voice] { voice.SetLineSink(nullptr); });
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
    CommandLink link(std::move(backend), *console, diagnostics.Recorder());
    Command command(o, env, output, *console, link, signal_owner, report ? &*report : nullptr);
    code = RunCommand(command);
    reason = command.Reason();
  }
  // Each child of --all tells of its own instrument; the parent's are copies nobody used.
  if (rig && o.progress_fd >= 0) {
    rig->Report(o.device.toStdString());
  } else if (rig && !o.all) {
    rig->Report();
  }
  code = output.Delivered(code, o.command == QLatin1String("update"));
  // A child of --all: the last line to its parent, once everything else is said.
  if (report) report->End(code, reason);
  return code;
}

}  // namespace qx14::ctl

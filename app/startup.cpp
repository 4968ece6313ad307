#include "app/startup.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/companions.h"
#include "app/diagnostics.h"
#include "app/instance_guard.h"
#include "app/instrument_lock.h"
#include "app/termination_signals.h"
#include "firmware/image_store.h"
#include "ui/message_box.h"
#include "ui/tmform.h"

namespace qx14 {

namespace {

// With QX14_STARTUP_TRACE set, the first paint of the window prints the monotonic clock, so that
// a caller which read the same clock before starting the process can tell the start-up time.
class StartupTrace : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      std::fprintf(stderr, "qx14flash: window shown at %lld ns\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      std::fflush(stderr);
      watched->removeEventFilter(this);
    }
    return false;
  }
};

}  // namespace

void DisableScreenScaling() {
  // Off: the factor Qt would take from the screen's dots per inch. The user's own factors stay.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qunsetenv("QT_USE_PHYSICAL_DPI");
}

std::optional<int> AnswerInformationOption(int argc, char** argv, const ProgramText& text) {
  std::string answer;
  for (int i = 1; i < argc && answer.empty(); ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      answer = std::string("Usage: ") + text.name + " [--help | --version]\n\n" + text.about;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      answer = std::string(text.name) + " " + QX14_VERSION + " (firmware image " + ImageVersion +
               (kImageIsStandIn ? ", stand-in" : "") + ")\n";
    }
  }
  if (answer.empty()) return std::nullopt;
  // A full disk or a closed standard output is a failure, not an answer.
  errno = 0;
  const bool written = std::fputs(answer.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  if (written) return 0;
  std::fprintf(stderr, "%s: standard output: %s\n", text.name, std::strerror(errno != 0 ? errno : EIO));
  return 1;
}

int RunTool(int argc, char** argv, const BackendFactory& make_backend, const StartOptions& options) {
  if (const std::optional<int> answered = AnswerInformationOption(argc, argv, options.text)) return *answered;

  // Beyond --help and --version the tool takes no arguments: Qt's own options (-reverse, -style,
  // -platform ...) must not reach the application object either. Its environment variables still
  // apply.
  int qt_argc = argc > 0 ? 1 : 0;
  char* qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};

  // The guard comes before the application object and any window.
  InstanceReleaseCount = 0;
  const bool second = options.guard_places ? IsSecondInstance(*options.guard_places) : IsSecondInstance();
  if (!second) InstanceReleaseCount = 1;

  DisableScreenScaling();
  {
    QApplication app(qt_argc, qt_argv);
    const std::string program =
        argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toStdString() : std::string("qx14flash");
    Diagnostics diagnostics(program);
    if (options.desktop_message_box) InstallDesktopMessageBox();
    if (second) {
      ReportSecondInstance();
    } else {
      std::unique_ptr<HidBackend> backend = make_backend();
      diagnostics.Record(*backend);
      // Taken per instrument on attachment, so that qx14ctl and the window never talk to the
      // same instrument at once.
      InstrumentLocks locks;
      TMForm form(std::move(backend), &TerminateCompanions);
      // Both before the event loop runs the controller's first notice.
      form.SetInstrumentGuard(&locks);
      form.HID->SetRecorder(diagnostics.Recorder());
      if (options.on_window) options.on_window(form);
      // SIGTERM and SIGINT through the loop, so that a run that writes is not cut short.
      TerminationSignals termination([&form] { form.SignalReceived(); });
      form.signal_pending = [&termination] { return termination.Pending(); };
      StartupTrace trace;
      if (qEnvironmentVariableIsSet("QX14_STARTUP_TRACE")) form.installEventFilter(&trace);
      form.show();
      app.exec();
      form.signal_pending = nullptr;
      form.SetInstrumentGuard(nullptr);
    }
    if (options.desktop_message_box) {
      SetMessageBoxHook({});
      SetQuestionBoxHook({});
    }
  }
  // A start refused because the guard could not be set up is no success.
  const int code = second && !InstanceGuardError.empty() ? 1 : 0;
  ReleaseInstance();
  return code;
}

}  // namespace qx14

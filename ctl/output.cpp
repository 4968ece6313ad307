#include "ctl/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctl/ctl.h"

namespace qx14::ctl {
namespace {

const char kTextOutputLost[] = "результат не записан в стандартный вывод: %1";

// Qt's message handler is a bare function, as a signal handler is: the run it belongs to is the one
// thing it reaches, set and cleared with the run's output.
RunOutput* g_run_output = nullptr;

bool DebugAsked() {
  const QByteArray value = qgetenv("QX14_DEBUG");
  return !value.isEmpty() && value != "0";
}

}  // namespace

RunOutput::RunOutput(bool stdout_closed, std::function<int()> resizes)
    : voice_(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1, std::move(resizes)),
      out_errno_(stdout_closed ? EBADF : 0),
      show_warnings_(DebugAsked()) {
  g_run_output = this;
  previous_ = qInstallMessageHandler(OnQtMessage);
}

RunOutput::~RunOutput() {
  qInstallMessageHandler(previous_);
  g_run_output = nullptr;
}

// Everything passes the voice, which ends a bar first.
void RunOutput::OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool ours = context.category != nullptr && std::strncmp(context.category, "qx14.", 5) == 0;
  const bool warning = type == QtWarningMsg || type == QtCriticalMsg;
  RunOutput* run = g_run_output;
  if (run && !(ours && warning && !run->show_warnings_))
    run->voice_.Diagnostic(qFormatLogMessage(type, context, message));
  if (type == QtFatalMsg) std::abort();
}

void RunOutput::Text(const QByteArray& text) {
  if (!WriteAll(STDOUT_FILENO, text) && out_errno_ == 0) out_errno_ = errno;
}

void RunOutput::Line(const QString& line) { Text((line + u'\n').toUtf8()); }

int RunOutput::Delivered(int code, bool keep_code) {
  if (out_errno_ == 0) return code;
  voice_.Error(QString::fromUtf8(kTextOutputLost).arg(QString::fromLocal8Bit(std::strerror(out_errno_))));
  return keep_code || code != kExitOk ? code : kExitFailed;
}

}  // namespace qx14::ctl

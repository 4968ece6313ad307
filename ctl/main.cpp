// qx14ctl: the QX-14 instrument service from the command line, on the Linux HID backend.

#include <QCoreApplication>
#include <memory>

#include "ctl/ctl.h"
#include "device/linux/linux_backend.h"
#include "platform/precise_timer.h"

int main(int argc, char** argv) {
  qx14::TightenTimerSlack();
  const bool stdout_closed = qx14::ctl::KeepStandardStreams();
  const int progress_channel = qx14::ctl::CheckProgressChannel(argc, argv);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("qx14ctl"));
  QCoreApplication::setApplicationVersion(QStringLiteral(QX14_VERSION));
  qx14::ctl::Environment env;
  env.make_backend = [] { return std::make_unique<qx14::LinuxBackend>(); };
  env.stdout_closed = stdout_closed;
  env.progress_channel = progress_channel;
  return qx14::ctl::RunCtl(QCoreApplication::arguments().mid(1), env);
}

// qx14ctl: the QX-14 instrument service from the command line, on the Linux HID backend.

#include <QCoreApplication>
#include <memory>

#include "ctl/ctl.h"
#include "device/linux/linux_backend.h"
#include "platform/precise_timer.h"

int main(int argc, char** argv) {
  qx14::TightenTimerSlack();
  qx14::ctl::KeepStandardStreams();
  qx14::ctl::CheckProgressChannel(argc, argv);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("qx14ctl"));
  QCoreApplication::setApplicationVersion(QStringLiteral(QX14_VERSION));
  qx14::ctl::Environment env;
  env.make_backend = [] { return std::make_unique<qx14::LinuxBackend>(); };
  return qx14::ctl::RunCtl(QCoreApplication::arguments().mid(1), env);
}

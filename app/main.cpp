// qx14flash: the QX-14 firmware and settings tool on the Linux HID backend.

#include <memory>

#include "app/startup.h"
#include "device/linux/linux_backend.h"
#include "platform/precise_timer.h"

int main(int argc, char** argv) {
  qx14::TightenTimerSlack();
  return qx14::RunTool(argc, argv, [] { return std::make_unique<qx14::LinuxBackend>(); });
}

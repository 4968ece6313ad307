// The guest program of the VM test: started by the VM's /init as root, once per path
// (--path=uhid with /dev/uhid, --path=usbhid with vhci-hcd and usbhid loaded).

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/vm/virtual_device.h"
#include "tests/vm/window_test.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], qx14::vm::kUnprivilegedWindowArg) == 0) {
    return qx14::vm::RunUnprivilegedWindow(argc, argv);
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--path=", 0) != 0) continue;
    qx14::vm::Path path;
    if (!qx14::vm::ParsePath(arg.substr(7), &path)) {
      std::fprintf(stderr, "unknown path \"%s\" (uhid or usbhid)\n", arg.c_str() + 7);
      return 2;
    }
    qx14::vm::SetCurrentPath(path);
  }
  std::printf("qx14-vm: testing over %s\n", qx14::vm::PathName(qx14::vm::CurrentPath()));
  return RUN_ALL_TESTS();
}

// The guest program of the VM test: started by the VM's /init as root, with /dev/uhid present.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstring>

#include "tests/vm/window_test.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], qx14::vm::kUnprivilegedWindowArg) == 0) {
    return qx14::vm::RunUnprivilegedWindow(argc, argv);
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

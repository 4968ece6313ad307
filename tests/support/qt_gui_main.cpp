// Test entry with a QApplication, for tests that make widgets.
#include <gmock/gmock.h>

#include <QApplication>

#include "tests/support/test_home.h"

int main(int argc, char** argv) {
  qx14::testing::UsePrivateHome();  // before Qt reads any user folder
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

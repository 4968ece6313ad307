// Test entry with a QCoreApplication: queued notices and QProcess need an event loop.
#include <gmock/gmock.h>

#include <QCoreApplication>

#include "tests/support/test_home.h"

int main(int argc, char** argv) {
  qx14::testing::UsePrivateHome();  // before Qt reads any user folder
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

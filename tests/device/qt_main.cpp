// GoogleTest main with a QCoreApplication, so that queued notices can be delivered.
#include <QCoreApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

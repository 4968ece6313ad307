// Test entry for suites without Qt: a private home, nothing else.
#include <gmock/gmock.h>

#include "tests/support/test_home.h"

int main(int argc, char** argv) {
  qx14::testing::UsePrivateHome();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

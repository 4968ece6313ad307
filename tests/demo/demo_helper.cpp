// qx14flash-demo as its tests run it: the same program, with the instance guard's lock on the
// places the test gives (tests/support/guard_places.h) instead of the user's runtime folder or home.

#include "platform/precise_timer.h"
#include "sim/demo/run_demo.h"
#include "tests/support/guard_places.h"

int main(int argc, char** argv) {
  qx14::TightenTimerSlack();
  return qx14::demo::RunDemo(argc, argv, qx14::testing::TestGuardPlaces());
}

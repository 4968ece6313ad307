// qx14flash-demo: the tool's own start-up and window on a simulated instrument, with the simulator
// window beside it. QX14_DEMO_TRACE=<file> writes what the windows show, for scripts. The
// QX14_SIM_* variables of qx14ctl --sim set up its one instrument; a bad value ends it before any
// window, with exit status 2. --help and --version answer whatever the variables hold.

#include "platform/precise_timer.h"
#include "sim/demo/run_demo.h"

int main(int argc, char** argv) {
  qx14::TightenTimerSlack();
  return qx14::demo::RunDemo(argc, argv);
}

#pragma once
// qx14ctl update --all on four instant simulated instruments against one instrument's update,
// both the built program spawned as a user runs it: the wall time, and the CPU time of the
// program with every child it waited for.

#include <string>
#include <vector>

namespace qx14::bench {

// The simulated instruments of the --all run.
inline constexpr int kAllInstruments = 4;

struct SpawnedRun {
  bool ok = false;
  std::string error;  // why not ok
  double seconds = 0;
  double cpu_seconds = 0;  // user + system, the program and its children (wait4)
};

// `qx14ctl --sim -q update --yes`, one instrument.
SpawnedRun CliSingleUpdate(const std::string& ctl);
// `qx14ctl --sim -q update --all --yes`, kAllInstruments instruments.
SpawnedRun CliAllUpdate(const std::string& ctl);

}  // namespace qx14::bench

#pragma once
// Start-up time and idle memory of the tool's own executable, measured from outside.

#include <string>

namespace qx14::bench {

struct StartupFigures {
  bool ok = false;
  std::string error;
  double startup_ms = 0;   // median, from before the process is spawned to the window's first paint
  double idle_rss_mb = 0;  // median resident set after `idle_ms` with the window up
  std::string platform;    // the Qt platform the tool ran on
};

// Starts `app` `runs` times, one after the other. Each run must be the only instance of the tool.
StartupFigures ProbeStartup(const std::string& app, int runs, int idle_ms);

}  // namespace qx14::bench

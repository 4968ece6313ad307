#pragma once
// Whole runs against the simulated instrument, each beside a bare event loop that makes the same
// waits (and, with latency, the same transfers), so that the tool's own share can be told apart
// from what the platform costs.

#include <string>
#include <vector>

#include "sim/sim_instrument.h"

namespace qx14::bench {

// The waits an update run must make, whatever the tool: the gap before every streaming tick, the
// pause after every page commit, and the finishing pauses.
struct RunShape {
  int timer_waits_2ms = 0;   // streaming ticks, including the one that hands over to finishing
  int timer_waits_1ms = 0;   // the finishing tick
  int pauses_10ms = 0;       // after commits and after the checksum answer
  int pauses_20ms = 0;       // after each version character
};

// The shape of an update of the built-in image.
RunShape UpdateShape();
// Sum of the mandated gaps and pauses alone (the chunks, not the hand-over tick): the floor.
double UpdateFloorSeconds();
// The same run on a platform whose timer ticks every `tick_ms` and whose sleeps round up to it.
double CoarseTimerModelSeconds(double tick_ms);

struct Measured {
  bool ok = false;
  std::string error;  // why not ok
  double seconds = 0;
  double cpu_seconds = 0;          // of the running thread over the same span
  double process_cpu_seconds = 0;  // of the whole process (all threads) over the same span
  // Streaming ticks the window ran and the spread of their periods (start to start).
  int ticks = 0;
  double tick_period_mean_ms = 0;
  double tick_period_max_ms = 0;
  std::vector<sim::Transfer> traffic;  // the instrument's side, from the press on
};

// A complete update through TMForm: from the click of B1 to the success line in the log.
Measured ToolUpdate(int latency_us);
// The same update through qx14ctl (in this process, --sim, instant instrument): from the call of
// the update start to the end of the finishing tick.
Measured CliUpdate();

// The bare loop: a precise QTimer and plain sleeps in the same places, replaying `traffic`
// (from a tool run at the same latency) to a fresh simulated instrument; nothing when empty.
Measured LoopUpdate(int latency_us, const std::vector<sim::Transfer>& traffic);

// The settings backup through the service, instrument attached to the window.
Measured ToolBackup(int latency_us);
// The backup's transfers, issued back to back to a fresh simulated instrument.
Measured LoopTransfers(int latency_us, const std::vector<sim::Transfer>& traffic);

}  // namespace qx14::bench

#pragma once
// qx14flash-demo's program: the tool's own start-up and window on one simulated instrument, with
// the simulator window beside it.

#include <optional>

#include "app/instance_guard.h"

namespace qx14::demo {

// --help and --version first; a bad QX14_SIM_* value ends it before any window (exit status 2).
// The instance guard keeps its lock on `guard_places`, unset the system's, as the tool's does.
int RunDemo(int argc, char** argv, const std::optional<GuardPlaces>& guard_places = std::nullopt);

}  // namespace qx14::demo

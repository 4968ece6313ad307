#pragma once
// The part of the window test that runs in a process of its own, as a user who may not open the
// instrument's node.

#include "tests/vm/virtual_device.h"

namespace qx14::sim {
class Instrument;
}

namespace qx14::vm {

// Serves the bridges' feature reports from the simulated instrument; its platform errors reach
// the host as failed transfers.
FeatureResponder InstrumentResponder(sim::Instrument* instrument);

inline constexpr char kUnprivilegedWindowArg[] = "--unprivileged-window";

// Opens the window on the Linux backend and checks that it stays detached with one access hint,
// says so on file descriptor 3, then attaches and polls once the test process has given the node
// to the user and sent a "change" uevent. Returns the process's exit code (0: as expected).
int RunUnprivilegedWindow(int argc, char** argv);

}  // namespace qx14::vm

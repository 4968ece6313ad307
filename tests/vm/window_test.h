#pragma once
// The part of the window test that runs in a process of its own, as a user who may not open the
// instrument's node.

namespace qx14::vm {

inline constexpr char kUnprivilegedWindowArg[] = "--unprivileged-window";

// Opens the window on the Linux backend and checks that the denied open is reported with the
// access hint. Returns the process's exit code (0: as expected).
int RunUnprivilegedWindow(int argc, char** argv);

}  // namespace qx14::vm

#pragma once
// Every test binary runs in a home folder of its own, however it was started (by ctest, by hand,
// in a debugger): the tests write and remove backups in the documents folder, and the instance
// guard keeps its lock in the runtime folder.

#include <string>

namespace qx14::testing {

// Makes a fresh temporary folder, points HOME at it, sets XDG_RUNTIME_DIR to a private folder in
// it and drops the other XDG_* folder variables, so that every user folder resolves inside it. The
// folder and all that the tests left in it go when the process exits normally. Call first in main.
void UsePrivateHome();

// The folder made by UsePrivateHome(), or empty before it ran.
const std::string& PrivateHome();

}  // namespace qx14::testing

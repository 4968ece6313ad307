#pragma once
// The tool's start-up on a given HID backend: the instance guard, the application object, the
// diagnostics asked for in the environment, the window and its message loop, the exit step. The
// tool runs it on the Linux backend, the demo on the simulated one.

#include <functional>
#include <memory>

#include "device/hid_backend.h"

namespace qx14 {

class TMForm;

using BackendFactory = std::function<std::unique_ptr<HidBackend>()>;

struct StartOptions {
  // False: the caller has installed its own MessageBox hook and keeps it.
  bool desktop_message_box = true;
  // Runs once the window exists (FormCreate has run), before it is shown.
  std::function<void(TMForm&)> on_window;
};

// Sizes and positions are pixels; no scaling by screen DPI. Call before the QApplication exists.
void DisableScreenScaling();

// Returns the process's exit code: 0, also for a refused second start; 1 when the instance guard
// could not be set up (its box says why).
int RunTool(int argc, char** argv, const BackendFactory& make_backend, const StartOptions& options = {});

}  // namespace qx14

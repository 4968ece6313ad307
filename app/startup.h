#pragma once
// The tool's start-up on a given HID backend: the instance guard, the application object, the
// diagnostics asked for in the environment, the window and its message loop, the exit step. The
// tool runs it on the Linux backend, the demo on the simulated one.

#include <functional>
#include <memory>
#include <optional>

#include "app/instance_guard.h"
#include "device/hid_backend.h"

namespace qx14 {

class TMForm;

using BackendFactory = std::function<std::unique_ptr<HidBackend>()>;

// What a program of the tool says to --help and --version.
struct ProgramText {
  const char* name;   // its command, in the usage and the version line
  const char* about;  // the --help text after its usage line
};

inline constexpr ProgramText kToolText = {
    "qx14flash",
    "The QX-14 firmware and settings tool: one window that attaches the instrument\n"
    "when it is plugged in, shows its firmware and options, saves its settings and\n"
    "updates its firmware. Other arguments are ignored, Qt's own options too.\n"
    "\n"
    "  --help      this text\n"
    "  --version   the program's and the built-in firmware's version\n"
    "\n"
    "See man qx14flash; qx14ctl is the same from the command line.\n"};

struct StartOptions {
  // False: the caller has installed its own MessageBox hook and keeps it.
  bool desktop_message_box = true;
  // Runs once the window exists (FormCreate has run), before it is shown.
  std::function<void(TMForm&)> on_window;
  ProgramText text = kToolText;
  // Where the instance guard keeps its lock; unset, the system's places (SystemGuardPlaces): tests
  // give their own, so that they stay out of the user's runtime folder and home.
  std::optional<GuardPlaces> guard_places;
};

// Sizes and positions are 96-dpi pixels: nothing is scaled from the screen's density or the
// desktop's setting. A factor the user sets (QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS) still
// holds: the window keeps its layout and is drawn at that factor. Call before the QApplication
// exists.
void DisableScreenScaling();

// --help or --version among the arguments (the first of them counts): the answer on standard
// output and the exit code, 0, or 1 when standard output did not take it. No window, no
// instance guard, no display needed. nullopt when neither is there.
std::optional<int> AnswerInformationOption(int argc, char** argv, const ProgramText& text);

// Answers --help and --version first (AnswerInformationOption). Otherwise returns the process's
// exit code: 0, also for a refused second start; 1 when the instance guard could not be set up
// (its box says why).
int RunTool(int argc, char** argv, const BackendFactory& make_backend, const StartOptions& options = {});

}  // namespace qx14

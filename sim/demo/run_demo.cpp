/*
 * Answers the information options or reads the simulator settings, then runs the tool on a rig
 * with one instrument. RunTool receives two callbacks that share the local `backend`: one makes
 * the backend and notes its address, the other uses that address to attach the simulator window.
 * The factory therefore has to run before the window callback, which dereferences the pointer.
 */
#include "sim/demo/run_demo.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/startup.h"
#include "sim/demo/demo.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"
#include "ui/tmform.h"

namespace qx14::demo {
namespace {

constexpr ProgramText kDemoText = {"qx14flash-demo",
                                   "The qx14flash window on a simulated instrument, with the window\n"
                                   "\"Имитатор прибора\" beside it: plug and unplug the instrument, refuse access,\n"
                                   "set a low battery, the firmware-valid cell and the version text, and arm a\n"
                                   "fault for the next update. Other arguments are ignored. The QX14_SIM_*\n"
                                   "variables of qx14ctl --sim set up its instrument (see man qx14ctl).\n"
                                   "\n"
                                   "  --help      this text\n"
                                   "  --version   the program's and the built-in firmware's version\n"};

}  // namespace

int RunDemo(int argc, char** argv, const std::optional<GuardPlaces>& guard_places) {
  if (const std::optional<int> answered = AnswerInformationOption(argc, argv, kDemoText)) return *answered;

  std::string error;
  const std::optional<sim::SimSettings> settings = sim::ReadSimSettings(sim::ProcessVariable, &error);
  if (!settings) {
    std::fprintf(stderr, "qx14flash-demo: %s\n", error.c_str());
    return kExitBadVariable;
  }

  // One instrument, plugged from the simulator window; the backend never claims real hardware.
  sim::SimSettings one = *settings;
  one.instruments = 1;
  one.physical = false;
  // Declared ahead of the RunTool call so that the instrument outlives the links the backend makes
  // to it.
  sim::SimRig rig(one);
  sim::Instrument& instrument = rig.InstrumentAt(0);
  sim::SimBackend* backend = nullptr;  // owned by the window's HID controller

  StartOptions options;
  options.text = kDemoText;
  options.guard_places = guard_places;
  options.on_window = [&](TMForm& form) {
    SimWindow* sim = AttachSimulator(form, *backend, instrument);
    const QString trace = qEnvironmentVariable(kTraceVariable);
    // The simulator window is the trace's parent, so the trace, which holds references to both
    // windows, goes when that window goes.
    if (!trace.isEmpty()) new DemoTrace(form, *sim, instrument, trace, sim);
  };
  return RunTool(
      argc, argv,
      [&] {
        // Starts with nothing plugged in; AttachSimulator plugs the instrument in after its delay.
        // The raw pointer is taken before ownership leaves with `made`.
        auto made = rig.MakeBackend(sim::SimRig::Plugged::None);
        backend = made.get();
        return made;
      },
      options);
}

}  // namespace qx14::demo

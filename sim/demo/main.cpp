// qx14flash-demo: the tool's own start-up and window on a simulated instrument, with the
// simulator window beside it. QX14_DEMO_TRACE=<file> writes what the windows show, for scripts.
// The QX14_SIM_* variables of qx14ctl --sim set up its one instrument; a bad value ends it
// before any window, with exit status 2. --help and --version answer whatever the variables hold.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/startup.h"
#include "platform/precise_timer.h"
#include "sim/demo/demo.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"
#include "ui/tmform.h"

namespace {

constexpr qx14::ProgramText kDemoText = {
    "qx14flash-demo",
    "The qx14flash window on a simulated instrument, with the window\n"
    "\"Имитатор прибора\" beside it: plug and unplug the instrument, refuse access,\n"
    "set a low battery, the firmware-valid cell and the version text, and arm a\n"
    "fault for the next update. Other arguments are ignored. The QX14_SIM_*\n"
    "variables of qx14ctl --sim set up its instrument (see man qx14ctl).\n"
    "\n"
    "  --help      this text\n"
    "  --version   the program's and the built-in firmware's version\n"};

}  // namespace

int main(int argc, char** argv) {
  qx14::TightenTimerSlack();
  if (const std::optional<int> answered = qx14::AnswerInformationOption(argc, argv, kDemoText)) return *answered;

  std::string error;
  const std::optional<qx14::sim::SimSettings> settings =
      qx14::sim::ReadSimSettings(qx14::sim::ProcessVariable, &error);
  if (!settings) {
    std::fprintf(stderr, "qx14flash-demo: %s\n", error.c_str());
    return qx14::demo::kExitBadVariable;
  }

  // One instrument, plugged from the simulator window; the backend never claims real hardware.
  qx14::sim::SimSettings one = *settings;
  one.instruments = 1;
  one.physical = false;
  qx14::sim::SimRig rig(one);
  qx14::sim::Instrument& instrument = rig.InstrumentAt(0);
  qx14::sim::SimBackend* backend = nullptr;  // owned by the window's HID controller

  qx14::StartOptions options;
  options.text = kDemoText;
  options.on_window = [&](qx14::TMForm& form) {
    qx14::demo::SimWindow* sim = qx14::demo::AttachSimulator(form, *backend, instrument);
    const QString trace = qEnvironmentVariable(qx14::demo::kTraceVariable);
    if (!trace.isEmpty()) new qx14::demo::DemoTrace(form, *sim, instrument, trace, sim);
  };
  return qx14::RunTool(
      argc, argv,
      [&] {
        auto made = rig.MakeBackend(qx14::sim::SimRig::Plugged::None);
        backend = made.get();
        return made;
      },
      options);
}

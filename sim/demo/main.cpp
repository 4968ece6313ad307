// qx14flash-demo: the tool's own start-up and window on a simulated instrument, with the
// simulator window beside it. QX14_DEMO_TRACE=<file> writes what the windows show, for scripts.

#include <memory>

#include "app/startup.h"
#include "sim/demo/demo.h"
#include "ui/tmform.h"

int main(int argc, char** argv) {
  qx14::sim::Instrument instrument;
  qx14::sim::SimBackend* backend = nullptr;  // owned by the window's HID controller

  qx14::StartOptions options;
  options.on_window = [&](qx14::TMForm& form) {
    qx14::demo::SimWindow* sim = qx14::demo::AttachSimulator(form, *backend, instrument);
    const QString trace = qEnvironmentVariable(qx14::demo::kTraceVariable);
    if (!trace.isEmpty()) new qx14::demo::DemoTrace(form, *sim, instrument, trace, sim);
  };
  return qx14::RunTool(
      argc, argv,
      [&] {
        auto made = std::make_unique<qx14::sim::SimBackend>();
        backend = made.get();
        return made;
      },
      options);
}

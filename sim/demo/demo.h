#pragma once
// The demo around the tool's own window: the simulator window beside it, the instrument plugged
// in a moment after start, and (for scripted screenshots) a trace of what both windows show.

#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

#include "sim/demo/sim_window.h"
#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"

namespace qx14 {
class TMForm;
}

namespace qx14::demo {

inline constexpr int kPlugDelayMs = 1000;
inline constexpr int kWindowGap = 8;
// The environment variable that turns the trace on: the file it is written to.
inline constexpr char kTraceVariable[] = "QX14_DEMO_TRACE";
// The exit status when a QX14_SIM_* variable holds a bad value, as qx14ctl's usage error.
inline constexpr int kExitBadVariable = 2;

// Where `side` goes so that it stands right of `main` (top edges aligned, `gap` pixels apart)
// inside `screen`: the new top-left corners of both frames. Where the pair does not fit, the pair
// is centred across the screen and moved up as far as needed.
struct Placement {
  QPoint main;
  QPoint side;
};
Placement PlaceBeside(const QRect& screen, const QRect& main_frame, const QSize& side_frame, int gap);

// Makes the simulator window for the tool's window `form`: shown beside it once the event loop
// runs, the instrument plugged in after `plug_delay_ms`, deleted together with the form. Closing
// it closes the form, and so ends the demo.
SimWindow* AttachSimulator(TMForm& form, sim::SimBackend& backend, sim::Instrument& instrument,
                           int plug_delay_ms = kPlugDelayMs);

// Writes one line whenever something shown changes, so that a script can wait for a state:
//   b1 <0|1>            the update button enabled
//   label <text>        the status label
//   pr1 <value> <max>   the progress bar
//   caption <text>      the window caption
//   log <line>          each line added to the event log ("log-cleared" when it was cleared)
//   sim plugged=<0|1> valid=<cell> version=<text> pages=<n>
//   control <name> <x> <y>   a point near the left edge of each named simulator control, in the simulator
//                            window (once it is shown), for scripts that click them
class DemoTrace : public QObject {
  Q_OBJECT
 public:
  static constexpr int kIntervalMs = 100;
  DemoTrace(TMForm& form, SimWindow& sim, sim::Instrument& instrument, const QString& path,
            QObject* parent = nullptr);
  bool IsOpen() const { return file_.isOpen(); }
  void Sample();

 private:
  void Write(const QString& line);
  void Emit(QString& last, const QString& line);

  TMForm& form_;
  SimWindow& sim_;
  sim::Instrument& instrument_;
  QFile file_;
  QTimer timer_;
  QString b1_, label_, pr1_, caption_, sim_state_;
  bool controls_written_ = false;
};

}  // namespace qx14::demo

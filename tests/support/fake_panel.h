#pragma once
// A window stand-in for tests of the instrument session: its desktop (log lines, pauses, boxes,
// questions), its three timers as plain switches a test ticks by hand, and a view that records
// what the window would show.

#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <vector>

#include "service/front_end.h"
#include "service/options.h"
#include "service/update.h"
#include "tests/support/fake_port.h"

namespace qx14::testing {

class FakePanel : public FakePort, public SessionTimers, public SessionView {
 public:
  // SessionTimers
  void Start(SessionTimer t) override { timers[Index(t)] = true; }
  void Stop(SessionTimer t) override { timers[Index(t)] = false; }
  bool Running(SessionTimer t) const override { return timers[Index(t)]; }

  // SessionView
  void ClearLog() override {
    log.clear();
    ++log_clears;
  }
  void SetCaption(const QString& text) override { caption = text; }
  void SetStatusText(const QString& text) override { status = text; }
  void SetUpdateEnabled(bool on) override { update_enabled = on; }
  void SetOptionsEnabled(bool on) override { options_enabled = on; }
  // As the window's boxes: a change of state raises the box's change handler.
  void SetOptionChecked(Option option, bool on) override {
    if (checked[Index(option)] == on) return;
    checked[Index(option)] = on;
    if (on_option_changed) on_option_changed(option);
  }
  void SetProgressMaximum(int max) override { progress_max = max; }
  void SetProgressPosition(int pos) override { progress_pos = pos; }
  void RunEnded(RunOutcome outcome) override { run_ends.push_back(outcome); }

  // A user's click on a box: its state changes and its handler runs.
  void Click(Option option) { SetOptionChecked(option, !checked[Index(option)]); }
  bool OptionChecked(Option option) const { return checked[Index(option)]; }

  int log_clears = 0;
  QString caption;
  QString status = "Пинцет QX";
  bool update_enabled = false;
  bool options_enabled = true;
  std::array<bool, kOptionCount> checked{};
  int progress_max = 127;
  int progress_pos = 0;
  std::array<bool, kSessionTimerCount> timers{true, false, false};
  std::vector<RunOutcome> run_ends;                 // every end of a run, as the view was told
  std::function<void(Option)> on_option_changed;  // a box's change handler

 private:
  static int Index(Option o) { return static_cast<int>(o); }
  static int Index(SessionTimer t) { return static_cast<int>(t); }
};

}  // namespace qx14::testing

#pragma once
// A window stand-in for tests of the instrument service: records what it does to the window, on
// top of the desktop stand-in that records log lines, pauses and boxes.

#include <QString>
#include <QStringList>
#include <array>
#include <functional>

#include "service/panel.h"
#include "tests/support/fake_port.h"

namespace qx14::testing {

class FakePanel : public FakePort, public Panel {
 public:
  FakePanel() { SetForm(this); }
  ~FakePanel() override { SetForm(nullptr); }

  void AppendLog(const QString& line) override { log.push_back(line); }
  void ClearLog() override { log.clear(); ++log_clears; }
  void SetCaption(const QString& text) override { caption = text; }
  void SetStatusText(const QString& text) override { status = text; }
  void SetUpdateEnabled(bool on) override { update_enabled = on; }
  void SetOptionsEnabled(bool on) override { options_enabled = on; }
  bool OptionChecked(OptionBox box) const override { return checked[Index(box)]; }
  void SetOptionChecked(OptionBox box, bool on) override {
    if (checked[Index(box)] == on) return;
    checked[Index(box)] = on;
    if (on_option_changed) on_option_changed(box);
  }
  void SetProgressMaximum(int max) override { progress_max = max; }
  void SetProgressPosition(int pos) override { progress_pos = pos; }
  void SetChecksumText(const QString& text) override { checksum_text = text; }
  void StartTimer(FormTimer t) override { timers[Index(t)] = true; }
  void StopTimer(FormTimer t) override { timers[Index(t)] = false; }
  bool TimerRunning(FormTimer t) const override { return timers[Index(t)]; }

  int log_clears = 0;
  QString caption;
  QString status = "Пинцет QX";
  bool update_enabled = false;
  bool options_enabled = true;
  std::array<bool, 4> checked{};
  int progress_max = 127;
  int progress_pos = 0;
  QString checksum_text = "E1";
  std::array<bool, 3> timers{true, false, false};
  std::function<void(OptionBox)> on_option_changed;  // a box's click handler

 private:
  static int Index(OptionBox b) { return static_cast<int>(b); }
  static int Index(FormTimer t) { return static_cast<int>(t); }
};

}  // namespace qx14::testing

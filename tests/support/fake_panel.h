#pragma once
// A window stand-in for tests of the lower layers: records what they do to the window, and
// hooks the pause, message-box and question routines so that nothing sleeps or blocks.

#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <vector>

#include "ui/panel.h"

namespace qx14::testing {

class FakePanel : public Panel {
 public:
  FakePanel() {
    SetForm(this);
    SetSleepHook([this](int ms) { pauses.push_back(ms); });
    SetMessageBoxHook([this](const QString& text, const QString& caption, BoxIcon icon) {
      boxes.push_back({text, caption, icon});
      if (on_box) on_box();
    });
    SetQuestionBoxHook([this](const QString& text) {
      questions.push_back(text);
      if (on_question) on_question();
      return answer;
    });
  }
  ~FakePanel() override {
    SetForm(nullptr);
    SetSleepHook({});
    SetMessageBoxHook({});
    SetQuestionBoxHook({});
  }

  struct Box {
    QString text;
    QString caption;
    BoxIcon icon;
  };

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

  QStringList log;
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
  std::vector<int> pauses;
  std::vector<Box> boxes;
  std::function<void()> on_box;                       // runs while a box is "open"
  QStringList questions;
  bool answer = false;                                // the answer to every question: Yes if true
  std::function<void()> on_question;                  // runs while a question is "open"
  std::function<void(OptionBox)> on_option_changed;   // a box's click handler

 private:
  static int Index(OptionBox b) { return static_cast<int>(b); }
  static int Index(FormTimer t) { return static_cast<int>(t); }
};

}  // namespace qx14::testing

#pragma once
// A desktop for tests of the device link: records the pauses and the message boxes it was asked
// for, so that nothing sleeps or blocks; log lines are dropped and every question is answered No. Watching an instrument also puts its transfers into the same
// sequence, so that a test can check the order of pauses, boxes and transfers.

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/port.h"
#include "sim/sim_instrument.h"

namespace qx14::testing {

class PauseBoxRecorder : public Desktop {
 public:
  PauseBoxRecorder() = default;
  PauseBoxRecorder(const PauseBoxRecorder&) = delete;
  PauseBoxRecorder& operator=(const PauseBoxRecorder&) = delete;

  void LogLine(const QString&) override {}
  void Sleep(int ms) override {
    pauses.push_back(ms);
    Note("p" + std::to_string(ms));
  }
  void MessageBox(const QString& text, const QString& caption, BoxIcon icon) override {
    boxes.push_back({text, caption, icon});
    Note("box");
    if (on_box) on_box();
  }
  bool QuestionBox(const QString&) override { return false; }

  struct Box {
    QString text;
    QString caption;
    BoxIcon icon;
  };

  // From now on the instrument's transfers go into the sequence too, as letters: S/G a send/read
  // that succeeded (B a read that answered "busy"), s/g one that failed, ! one that threw. (A
  // template, so that suites without the simulated instrument need not link it.)
  template <typename Instrument = sim::Instrument>
  void Watch(Instrument& instrument) {
    watch_ = std::make_shared<typename Instrument::Subscription>(
        instrument.WatchTransfers([this](const sim::Transfer& t) { Note(Letter(t)); }));
  }

  QStringList BoxTexts() const {
    QStringList texts;
    for (const Box& b : boxes) texts << b.text;
    return texts;
  }
  // The sequence as one line, entries separated by blanks: "S G p5".
  std::string Sequence() const {
    std::string line;
    for (const std::string& e : sequence) line += (line.empty() ? "" : " ") + e;
    return line;
  }
  void ClearSequence() { sequence.clear(); }

  std::vector<int> pauses;
  std::vector<Box> boxes;
  std::vector<std::string> sequence;  // pauses ("p5"), boxes ("box") and watched transfers
  std::function<void()> on_box;       // runs while a box is "open"

 private:
  static std::string Letter(const sim::Transfer& t) {
    if (t.threw) return "!";
    if (t.kind == sim::Transfer::Set) return t.ok ? "S" : "s";
    if (!t.ok) return "g";
    return t.bytes[18] == sim::kSimBusyStatus ? "B" : "G";
  }
  void Note(std::string entry) { sequence.push_back(std::move(entry)); }

  std::shared_ptr<void> watch_;  // the instrument's subscription
};

}  // namespace qx14::testing

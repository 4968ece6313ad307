#pragma once
// The desktop stand-in for tests of the device link: records the event-log lines, the pauses and
// the message boxes and questions, and hooks them so that nothing sleeps or blocks.

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "platform/port.h"

namespace qx14::testing {

class FakePort {
 public:
  FakePort() {
    SetLogSink([this](const QString& line) { log.push_back(line); });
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
  virtual ~FakePort() {
    SetLogSink({});
    SetSleepHook({});
    SetMessageBoxHook({});
    SetQuestionBoxHook({});
  }
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;

  struct Box {
    QString text;
    QString caption;
    BoxIcon icon;
  };

  QStringList log;
  std::vector<int> pauses;
  std::vector<Box> boxes;
  std::function<void()> on_box;  // runs while a box is "open"
  QStringList questions;
  bool answer = false;                // the answer to every question: Yes if true
  std::function<void()> on_question;  // runs while a question is "open"
};

}  // namespace qx14::testing

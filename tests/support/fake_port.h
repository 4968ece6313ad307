#pragma once
// The desktop stand-in for tests of the instrument session: records the event-log lines and the
// Yes/No questions, and (as a PauseBoxRecorder) the pauses and the message boxes, so that nothing
// sleeps or blocks.

#include <QString>
#include <QStringList>
#include <functional>

#include "platform/port.h"
#include "tests/support/pause_box_recorder.h"

namespace qx14::testing {

class FakePort : public PauseBoxRecorder {
 public:
  void LogLine(const QString& line) override { log.push_back(line); }
  bool QuestionBox(const QString& text) override {
    questions.push_back(text);
    if (on_question) on_question();
    return answer;
  }

  QStringList log;
  QStringList questions;
  bool answer = false;                // the answer to every question: Yes if true
  std::function<void()> on_question;  // runs while a question is "open"
};

}  // namespace qx14::testing

#pragma once
// The desktop stand-in for tests of the device link: records the event-log lines, and (as a
// PauseBoxRecorder) the pauses and the message boxes, so that nothing sleeps or blocks.

#include <QString>
#include <QStringList>

#include "platform/port.h"
#include "tests/support/pause_box_recorder.h"

namespace qx14::testing {

class FakePort : public PauseBoxRecorder {
 public:
  FakePort() {
    SetLogSink([this](const QString& line) { log.push_back(line); });
  }
  virtual ~FakePort() { SetLogSink({}); }

  QStringList log;
};

}  // namespace qx14::testing

#include "app/diagnostics.h"

#include <QByteArray>
#include <QDateTime>
#include <QtGlobal>

#include "platform/logging.h"

namespace qx14 {

Diagnostics::Diagnostics(std::string program) : program_(std::move(program)) { ApplyDebugEnvironment(); }

Diagnostics::~Diagnostics() = default;

void Diagnostics::Record(const HidBackend& backend, const std::function<void(const RecordingRefusal&)>& refused) {
  const QByteArray path = qgetenv("QX14_RECORD");
  if (path.isEmpty() || recorder_) return;
  RecordingRefusal refusal;
  recorder_ = FileRecorder::Open(path.toStdString(), &refusal);
  if (!recorder_) {
    if (refused) {
      refused(refusal);
    } else {
      qWarning("%s: no traffic recording: %s", program_.c_str(), refusal.Text().c_str());
    }
    return;
  }
  recorder_->Note(std::string(kRecordingFormatLine).substr(2));
  recorder_->Note("tool: " + program_ + " " + QX14_VERSION);
  recorder_->Note("started: " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString());
  recorder_->Note(std::string("backend: ") + (backend.Physical() ? "hardware" : "simulated"));
}

}  // namespace qx14

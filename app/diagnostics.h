#pragma once
// What the window and qx14ctl alike take from their environment at start, for a bug report:
// QX14_DEBUG=1 turns on the debug output of every qx14 logging category, QX14_RECORD=<file>
// appends every transfer to the file.

#include <functional>
#include <memory>
#include <string>

#include "device/hid_backend.h"
#include "device/recording.h"

namespace qx14 {

class Diagnostics {
 public:
  // Applies QX14_DEBUG at once: before the backend exists, so that its own lines show too.
  // `program` names the recording's writer and begins its warning.
  explicit Diagnostics(std::string program);
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // With QX14_RECORD set, opens the file, the backend named in its header. A file that cannot be
  // opened, or is no regular file, is said once (by `refused` when given, else as a warning), and
  // the program runs on without a recording.
  void Record(const HidBackend& backend, const std::function<void(const RecordingRefusal&)>& refused = {});
  bool Recording() const { return recorder_ != nullptr; }
  // What the controller records the traffic with (HidDeviceController::SetRecorder); nullptr
  // without a recording.
  TransferRecorder* Recorder() const { return recorder_.get(); }

 private:
  std::string program_;
  std::unique_ptr<FileRecorder> recorder_;
};

}  // namespace qx14

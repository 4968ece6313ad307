// libFuzzer target: the recording parser takes any bytes (a recording comes from a user's machine).
// A refusal names its line; whatever it reads writes back as the same transfer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx14::Recording recording;
  std::string error;
  if (!qx14::ParseRecording(std::string_view(reinterpret_cast<const char*>(data), size), &recording, &error)) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const qx14::RecordingItem& item : recording.items) {
    if (item.kind != qx14::RecordingItem::Transfer) continue;
    qx14::RecordedTransfer t = item.transfer;
    t.seconds = -1;
    qx14::Recording again;
    if (!qx14::ParseRecording(qx14::FormatTransfer(t), &again, &error) || again.items.size() != 1) __builtin_trap();
    const qx14::RecordedTransfer& u = again.items[0].transfer;
    if (u.direction != t.direction || u.bytes != t.bytes || u.result != t.result || u.reason != t.reason) __builtin_trap();
  }
  return 0;
}

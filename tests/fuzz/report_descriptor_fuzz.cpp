// libFuzzer target: the report-descriptor parser takes the bytes a device declares about itself.
// A refusal says why; an accepted descriptor declares a length the kernel could carry.
#include <cstddef>
#include <cstdint>

#include "device/linux/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qx14::FeatureReportLayout layout = qx14::ParseFeatureReports(data, size);
  if (!layout.ok && layout.error.empty()) __builtin_trap();
  if (layout.ok && (layout.feature_report_byte_length < 0 ||
                    layout.feature_report_byte_length > qx14::kMaxReportBytes + 1))
    __builtin_trap();
  return 0;
}

#pragma once
// The feature report length a HID report descriptor declares, from its bytes alone.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx14 {

struct FeatureReportLayout {
  bool ok = false;
  std::string error;        // why the descriptor was refused, with the byte offset
  bool report_ids = false;  // the descriptor declares report IDs
  // Longest feature report in bytes, the report-ID byte included (also without report IDs);
  // 0 if the descriptor has no feature report or was refused.
  int feature_report_byte_length = 0;
};

// Sums report size x report count of the feature items per report ID. Never reads outside
// [data, data + size); refuses an empty descriptor, truncated items, Pop without Push, nesting
// deeper than kMaxPushDepth, report ID 0 or above 255, and reports longer than kMaxReportBytes.
FeatureReportLayout ParseFeatureReports(const uint8_t* data, std::size_t size);

inline constexpr int kMaxPushDepth = 16;
inline constexpr int kMaxReportBytes = 16384;  // the kernel's largest HID report buffer

}  // namespace qx14

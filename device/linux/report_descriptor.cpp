/*
 * Walks a HID report descriptor item by item and works out the length in bytes of the longest
 * feature report. Global items update a running state, Push and Pop save and restore it, and each
 * Feature item adds size times count bits to the total of the current report ID. A truncated item,
 * a bad report ID, unbalanced or too deep nesting or an oversized report ends the walk with an
 * error that names the byte offset.
 */
#include "device/linux/report_descriptor.h"

#include <array>
#include <vector>

namespace qx14 {
namespace {

// Item types and tags of the short items that matter here (HID 1.11, 6.2.2).
constexpr int kTypeMain = 0;
constexpr int kTypeGlobal = 1;
constexpr int kTagFeature = 0xB;
constexpr int kTagReportSize = 0x7;
constexpr int kTagReportId = 0x8;
constexpr int kTagReportCount = 0x9;
constexpr int kTagPush = 0xA;
constexpr int kTagPop = 0xB;
constexpr uint8_t kLongItemPrefix = 0xFE;

struct Globals {
  uint32_t report_size = 0;
  uint32_t report_count = 0;
  uint32_t report_id = 0;
};

FeatureReportLayout Refuse(std::size_t offset, const std::string& why) {
  FeatureReportLayout out;
  out.error = "report descriptor byte " + std::to_string(offset) + ": " + why;
  return out;
}

}  // namespace

FeatureReportLayout ParseFeatureReports(const uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0) return Refuse(0, "empty descriptor");
  constexpr uint64_t kMaxBits = static_cast<uint64_t>(kMaxReportBytes) * 8;

  Globals globals;
  std::vector<Globals> stack;
  std::array<uint64_t, 256> bits{};
  std::array<bool, 256> declared{};
  bool report_ids = false;

  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t left = size - pos;  // at least 1
    const uint8_t prefix = data[pos];
    if (prefix == kLongItemPrefix) {
      // The header is three bytes: prefix, data size and a tag. The payload is skipped whole,
      // since its bytes are not items.
      if (left < 3) return Refuse(pos, "long item header runs past the end");
      const std::size_t data_size = data[pos + 1];
      if (left - 3 < data_size) return Refuse(pos, "long item of " + std::to_string(data_size) + " bytes runs past the end");
      pos += 3 + data_size;
      continue;
    }
    std::size_t data_size = prefix & 0x3u;
    if (data_size == 3) data_size = 4;
    // Compared with what is left instead of adding to pos, so the check cannot wrap and no byte
    // past the end is read.
    if (left - 1 < data_size) return Refuse(pos, "item of " + std::to_string(data_size) + " data bytes runs past the end");
    uint32_t value = 0;
    // Data is little-endian: the bytes 96 00 01 have tag 9 (report count), type 1 and two data
    // bytes, giving 256.
    for (std::size_t i = 0; i < data_size; ++i) value |= static_cast<uint32_t>(data[pos + 1 + i]) << (8 * i);
    const int type = (prefix >> 2) & 0x3;
    const int tag = prefix >> 4;

    if (type == kTypeGlobal) {
      switch (tag) {
        case kTagReportSize:
          globals.report_size = value;
          break;
        case kTagReportCount:
          globals.report_count = value;
          break;
        case kTagReportId:
          // The upper bound also keeps the ID a valid index into the two arrays of 256.
          if (value == 0 || value > 255) return Refuse(pos, "report ID " + std::to_string(value) + " out of range");
          globals.report_id = value;
          report_ids = true;
          break;
        case kTagPush:
          if (static_cast<int>(stack.size()) >= kMaxPushDepth) return Refuse(pos, "Push nested too deep");
          stack.push_back(globals);
          break;
        case kTagPop:
          if (stack.empty()) return Refuse(pos, "Pop without Push");
          globals = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
    } else if (type == kTypeMain && tag == kTagFeature) {
      // Both factors are below 2^32, so the product fits; the sum is checked before it grows.
      const uint64_t item_bits = static_cast<uint64_t>(globals.report_size) * globals.report_count;
      // Feature items of one report may be spread over the descriptor, so they add up per ID; slot
      // 0 takes those seen before any report ID.
      uint64_t& total = bits[globals.report_id];
      if (item_bits > kMaxBits || total + item_bits > kMaxBits) {
        return Refuse(pos, "feature report " + std::to_string(globals.report_id) + " longer than " +
                               std::to_string(kMaxReportBytes) + " bytes");
      }
      total += item_bits;
      declared[globals.report_id] = true;
    }
    pos += 1 + data_size;
  }

  FeatureReportLayout out;
  out.ok = true;
  out.report_ids = report_ids;
  for (std::size_t id = 0; id < bits.size(); ++id) {
    if (!declared[id]) continue;
    // Rounds up to whole bytes: 18 fields of 8 bits make 144 bits, so 18 + 1 = 19; 12 bits give 2
    // + 1 = 3.
    const int bytes = static_cast<int>((bits[id] + 7) / 8) + 1;  // + the report-ID byte
    if (bytes > out.feature_report_byte_length) out.feature_report_byte_length = bytes;
  }
  return out;
}

}  // namespace qx14

#pragma once
// The one firmware image the tool carries, in stored form (each of its four segments reversed),
// and the working copy with the send buffer in transmission order that an update streams from.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx14 {

inline constexpr std::size_t kImageSize = 65536;
inline constexpr int StreamEnd = 0xE200;  // bytes sent: 226 pages of 256
inline constexpr int kPageSize = 256;
inline constexpr int kChunkSize = 16;
inline constexpr int kPageCount = StreamEnd / kPageSize;

struct ImageSegment {
  uint32_t first;  // both included
  uint32_t last;
};

// The stored form keeps each segment reversed, and reversing it again restores it: copies segment
// `segment` of `from`, reversed, into the same place of `to`.
inline void CopySegmentReversed(const uint8_t* from, uint8_t* to, const ImageSegment& segment) {
  for (uint32_t k = 0; k <= segment.last - segment.first; ++k) to[segment.first + k] = from[segment.last - k];
}

// Build-time data (generated).
extern const uint8_t StoredImage[kImageSize];
extern const std::array<ImageSegment, 4> ImageSegments;
extern const char ImageVersion[6];  // five characters and a NUL
extern const uint32_t ExpectedImageChecksum;
extern const bool kImageIsStandIn;  // the project's own stand-in, not firmware for the instrument

// One instrument session's working copy of the image and its send buffer in transmission order.
struct ImageWorkCopy {
  uint8_t WorkImage[kImageSize] = {};
  uint8_t SendBuffer[kImageSize] = {};

  void LoadWorkImage();
  // Both always read WorkImage, so a restore can run any number of times with the same result.
  void RestoreMiddleSegments();  // segments 2 and 3
  void RestoreOuterSegments();   // segments 1 and 4
};

// CRC-24/OPENPGP: poly 0x864CFB, init 0xB704CE, no reflection, no final xor.
uint32_t Crc24(const uint8_t* data, std::size_t size);

}  // namespace qx14

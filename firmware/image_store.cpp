#include "firmware/image_store.h"

namespace qx14 {

uint8_t WorkImage[kImageSize];
uint8_t SendBuffer[kImageSize];

namespace {

// The stored form keeps each segment reversed; reversing again restores transmission order.
// Always reads WorkImage, so a restore can run any number of times with the same result.
void RestoreSegment(const ImageSegment& segment) {
  const uint32_t a = segment.first;
  const uint32_t b = segment.last;
  for (uint32_t k = 0; k <= b - a; ++k) SendBuffer[a + k] = WorkImage[b - k];
}

}  // namespace

void LoadWorkImage() {
  for (std::size_t i = 0; i < kImageSize; ++i) WorkImage[i] = StoredImage[i];
}

void RestoreMiddleSegments() {
  RestoreSegment(ImageSegments[1]);
  RestoreSegment(ImageSegments[2]);
}

void RestoreOuterSegments() {
  RestoreSegment(ImageSegments[0]);
  RestoreSegment(ImageSegments[3]);
}

}  // namespace qx14

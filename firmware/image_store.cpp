#include "firmware/image_store.h"

namespace qx14 {

uint8_t WorkImage[kImageSize];
uint8_t SendBuffer[kImageSize];

namespace {

// Always reads WorkImage, so a restore can run any number of times with the same result.
void RestoreSegment(const ImageSegment& segment) { CopySegmentReversed(WorkImage, SendBuffer, segment); }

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

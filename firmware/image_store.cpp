/*
 * Copies the stored image, then fills the send buffer by reversing segments of that copy.
 * LoadWorkImage must run before either restore, which would otherwise copy zeros.
 */
#include "firmware/image_store.h"

namespace qx14 {

void ImageWorkCopy::LoadWorkImage() {
  for (std::size_t i = 0; i < kImageSize; ++i) WorkImage[i] = StoredImage[i];
}

void ImageWorkCopy::RestoreMiddleSegments() {
  CopySegmentReversed(WorkImage, SendBuffer, ImageSegments[1]);
  CopySegmentReversed(WorkImage, SendBuffer, ImageSegments[2]);
}

void ImageWorkCopy::RestoreOuterSegments() {
  CopySegmentReversed(WorkImage, SendBuffer, ImageSegments[0]);
  CopySegmentReversed(WorkImage, SendBuffer, ImageSegments[3]);
}

}  // namespace qx14

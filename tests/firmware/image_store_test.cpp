/*
 * Checks a CRC-24, the table of four image segments, and the two restore steps that build the send
 * buffer. LoadWorkImage fills a working copy from the stored image. One restore then writes
 * segments 2 and 3 to the send buffer, the other segments 1 and 4, each segment with its bytes in
 * reverse order. The load must come first; the restores may follow in either order and may be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "firmware/image_store.h"

namespace qx14 {
namespace {

TEST(Crc24, MatchesTheOpenPgpCheckValues) {
  const char* check = "123456789";
  // The length is 9, so the string's terminating zero stays out of the checksum.
  EXPECT_EQ(Crc24(reinterpret_cast<const uint8_t*>(check), 9), 0x21CF02u);
  EXPECT_EQ(Crc24(nullptr, 0), 0xB704CEu);  // the initial value, no final xor
}

TEST(ImageSegments, CoverTheImageWithoutGapOrOverlap) {
  EXPECT_EQ(ImageSegments[0].first, 0u);
  // Both ends of a segment are inclusive, so the last one ends at kImageSize - 1 and each next one
  // starts at last + 1.
  EXPECT_EQ(ImageSegments[3].last, kImageSize - 1);
  for (std::size_t i = 0; i < ImageSegments.size(); ++i) {
    EXPECT_LE(ImageSegments[i].first, ImageSegments[i].last) << "segment " << i + 1 << " is empty";
    if (i > 0) {
      EXPECT_EQ(ImageSegments[i].first, ImageSegments[i - 1].last + 1) << "segment " << i + 1;
    }
  }
  EXPECT_EQ(std::strlen(ImageVersion), 5u);
  EXPECT_LE(ExpectedImageChecksum, 0xFFFFFFu);
}

class ImageStore : public ::testing::Test {
 protected:
  // Two comparisons are enough because the segments adjoin: what lies between the first and the
  // fourth is the middle.
  static bool IsOuter(std::size_t pos) { return pos <= ImageSegments[0].last || pos >= ImageSegments[3].first; }

  // A fresh working copy, as a session has before its first attachment (on the heap: 128 KiB).
  std::unique_ptr<ImageWorkCopy> owned_ = std::make_unique<ImageWorkCopy>();
  ImageWorkCopy& image = *owned_;

  // Clears both buffers between passes; otherwise the second order could pass on bytes left by the
  // first.
  void Empty() {
    std::memset(image.WorkImage, 0, kImageSize);
    std::memset(image.SendBuffer, 0, kImageSize);
  }
};

TEST_F(ImageStore, BothRestoresInEitherOrderGiveTheImageThatTheChecksumDescribes) {
  for (bool middle_first : {true, false}) {
    Empty();
    image.LoadWorkImage();
    if (middle_first) {
      image.RestoreMiddleSegments();
      image.RestoreOuterSegments();
    } else {
      image.RestoreOuterSegments();
      image.RestoreMiddleSegments();
    }
    // The checksum was computed from the image in transmission order, so a wrong reversal or an
    // off-by-one at a segment edge shows here.
    EXPECT_EQ(Crc24(image.SendBuffer, StreamEnd), ExpectedImageChecksum) << "middle first: " << middle_first;
    // Reversal maps each segment's ends onto each other.
    EXPECT_EQ(image.SendBuffer[0], StoredImage[ImageSegments[0].last]);
    EXPECT_EQ(image.SendBuffer[kImageSize - 1], StoredImage[ImageSegments[3].first]);
    for (const auto& seg : ImageSegments) {
      EXPECT_EQ(image.SendBuffer[seg.first], StoredImage[seg.last]);
      EXPECT_EQ(image.SendBuffer[seg.last], StoredImage[seg.first]);
    }
  }
}

// A reversal done in place would undo itself on the second call. This one reads WorkImage and
// writes SendBuffer, so a repeat gives the same bytes.
TEST_F(ImageStore, RestoringTwiceEqualsRestoringOnce) {
  image.LoadWorkImage();
  image.RestoreMiddleSegments();
  image.RestoreOuterSegments();
  std::string once(reinterpret_cast<const char*>(image.SendBuffer), kImageSize);
  image.RestoreOuterSegments();
  image.RestoreMiddleSegments();
  image.RestoreMiddleSegments();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.SendBuffer), kImageSize), once);
}

TEST_F(ImageStore, MiddleRestoreLeavesTheOuterSegmentsAlone) {
  image.LoadWorkImage();
  image.RestoreMiddleSegments();
  std::size_t outer_nonzero = 0, middle_from_store = 0;
  for (std::size_t pos = 0; pos < kImageSize; ++pos)
    if (IsOuter(pos)) outer_nonzero += image.SendBuffer[pos] != 0;
  // Offset k from a segment's start must hold the stored byte k before its end: for a segment 10
  // to 14, position 11 takes stored byte 13.
  for (std::size_t seg = 1; seg <= 2; ++seg)
    for (uint32_t k = 0; k <= ImageSegments[seg].last - ImageSegments[seg].first; ++k)
      middle_from_store += image.SendBuffer[ImageSegments[seg].first + k] == StoredImage[ImageSegments[seg].last - k];
  EXPECT_EQ(outer_nonzero, 0u);
  EXPECT_EQ(middle_from_store, (ImageSegments[2].last - ImageSegments[1].first + 1));
}

TEST_F(ImageStore, RestoresReadTheWorkingCopyNotTheStoredImage) {
  // Before any attachment the working copy is empty, so nothing of the image may appear.
  image.RestoreMiddleSegments();
  image.RestoreOuterSegments();
  // ASSERT stops at the first wrong byte instead of reporting each of them.
  for (std::size_t pos = 0; pos < kImageSize; ++pos) ASSERT_EQ(image.SendBuffer[pos], 0) << pos;
}

TEST(StandInImage, IsMarkedAndShapedToShowOffByOneFaults) {
  if (!kImageIsStandIn) GTEST_SKIP() << "this build carries a supplied image";
  const auto owned = std::make_unique<ImageWorkCopy>();
  ImageWorkCopy& image = *owned;
  // Starts at 1 because segment 1 begins at position 0, which is a multiple of 16.
  for (std::size_t i = 1; i < ImageSegments.size(); ++i)
    EXPECT_NE(ImageSegments[i].first % 16, 0u) << "segment " << i + 1 << " starts on the chunk grid";
  image.LoadWorkImage();
  image.RestoreMiddleSegments();
  image.RestoreOuterSegments();
  for (std::size_t pos = StreamEnd; pos < kImageSize; ++pos) ASSERT_EQ(image.SendBuffer[pos], 0xFF) << pos;
  EXPECT_EQ(std::string(ImageVersion), "D1.45");
  // 18 is the text's length without its terminating zero.
  EXPECT_EQ(std::memcmp(image.SendBuffer + 0x100, "QX14FLASH STAND-IN", 18), 0);
}

}  // namespace
}  // namespace qx14

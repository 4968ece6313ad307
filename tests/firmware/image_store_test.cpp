#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/image_store.h"

namespace qx14 {
namespace {

TEST(Crc24, MatchesTheOpenPgpCheckValues) {
  const char* check = "123456789";
  EXPECT_EQ(Crc24(reinterpret_cast<const uint8_t*>(check), 9), 0x21CF02u);
  EXPECT_EQ(Crc24(nullptr, 0), 0xB704CEu);  // the initial value, no final xor
}

TEST(ImageSegments, CoverTheImageWithoutGapOrOverlap) {
  EXPECT_EQ(ImageSegments[0].first, 0u);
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
  void SetUp() override {
    std::memset(WorkImage, 0, kImageSize);
    std::memset(SendBuffer, 0, kImageSize);
  }
  static bool IsOuter(std::size_t pos) { return pos <= ImageSegments[0].last || pos >= ImageSegments[3].first; }
};

TEST_F(ImageStore, BothRestoresInEitherOrderGiveTheImageThatTheChecksumDescribes) {
  for (bool middle_first : {true, false}) {
    SetUp();
    LoadWorkImage();
    if (middle_first) {
      RestoreMiddleSegments();
      RestoreOuterSegments();
    } else {
      RestoreOuterSegments();
      RestoreMiddleSegments();
    }
    // The checksum was computed from the image in transmission order, so a wrong reversal or an
    // off-by-one at a segment edge shows here.
    EXPECT_EQ(Crc24(SendBuffer, StreamEnd), ExpectedImageChecksum) << "middle first: " << middle_first;
    // Reversal maps each segment's ends onto each other.
    EXPECT_EQ(SendBuffer[0], StoredImage[ImageSegments[0].last]);
    EXPECT_EQ(SendBuffer[kImageSize - 1], StoredImage[ImageSegments[3].first]);
    for (const auto& seg : ImageSegments) {
      EXPECT_EQ(SendBuffer[seg.first], StoredImage[seg.last]);
      EXPECT_EQ(SendBuffer[seg.last], StoredImage[seg.first]);
    }
  }
}

TEST_F(ImageStore, RestoringTwiceEqualsRestoringOnce) {
  LoadWorkImage();
  RestoreMiddleSegments();
  RestoreOuterSegments();
  std::string once(reinterpret_cast<const char*>(SendBuffer), kImageSize);
  RestoreOuterSegments();
  RestoreMiddleSegments();
  RestoreMiddleSegments();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(SendBuffer), kImageSize), once);
}

TEST_F(ImageStore, MiddleRestoreLeavesTheOuterSegmentsAlone) {
  LoadWorkImage();
  RestoreMiddleSegments();
  std::size_t outer_nonzero = 0, middle_from_store = 0;
  for (std::size_t pos = 0; pos < kImageSize; ++pos)
    if (IsOuter(pos)) outer_nonzero += SendBuffer[pos] != 0;
  for (std::size_t seg = 1; seg <= 2; ++seg)
    for (uint32_t k = 0; k <= ImageSegments[seg].last - ImageSegments[seg].first; ++k)
      middle_from_store += SendBuffer[ImageSegments[seg].first + k] == StoredImage[ImageSegments[seg].last - k];
  EXPECT_EQ(outer_nonzero, 0u);
  EXPECT_EQ(middle_from_store, (ImageSegments[2].last - ImageSegments[1].first + 1));
}

TEST_F(ImageStore, RestoresReadTheWorkingCopyNotTheStoredImage) {
  // Before any attachment the working copy is empty, so nothing of the image may appear.
  RestoreMiddleSegments();
  RestoreOuterSegments();
  for (std::size_t pos = 0; pos < kImageSize; ++pos) ASSERT_EQ(SendBuffer[pos], 0) << pos;
}

TEST(StandInImage, IsMarkedAndShapedToShowOffByOneFaults) {
  if (!kImageIsStandIn) GTEST_SKIP() << "this build carries a supplied image";
  for (std::size_t i = 1; i < ImageSegments.size(); ++i)
    EXPECT_NE(ImageSegments[i].first % 16, 0u) << "segment " << i + 1 << " starts on the chunk grid";
  LoadWorkImage();
  RestoreMiddleSegments();
  RestoreOuterSegments();
  for (std::size_t pos = StreamEnd; pos < kImageSize; ++pos) ASSERT_EQ(SendBuffer[pos], 0xFF) << pos;
  EXPECT_EQ(std::string(ImageVersion), "D1.45");
  EXPECT_EQ(std::memcmp(SendBuffer + 0x100, "QX14FLASH STAND-IN", 18), 0);
}

}  // namespace
}  // namespace qx14

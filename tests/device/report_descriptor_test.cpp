// The feature report length from HID report descriptors: real ones, and broken or hostile ones
// that must be refused without reading outside the bytes or looping.

#include "device/linux/report_descriptor.h"
#include "tests/support/param_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

namespace qx14 {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

FeatureReportLayout Parse(const Bytes& d) { return ParseFeatureReports(d.data(), d.size()); }

Bytes Repeat(uint8_t b, int n) { return Bytes(static_cast<size_t>(n), b); }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The instrument: vendor usage page, one feature report of 18 bytes, no report ID.
const Bytes kInstrument = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x02,        //   Usage (2)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x12,        //   Report Count (18)
    0xB1, 0x02,        //   Feature (Data, Var, Abs)
    0xC0,              // End Collection
};

// Boot keyboard: inputs and the LED output report, no feature report.
const Bytes kKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
                         0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05,
                         0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91,
                         0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
                         0x81, 0x00, 0xC0};

// Wheel mouse with report IDs and a resolution-multiplier feature report (ID 2) whose globals
// come back through Pop after the wheel's input items changed them.
const Bytes kWheelMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,                    // Generic Desktop, Mouse, Collection
    0x85, 0x01, 0x09, 0x01, 0xA1, 0x00,                    //   Report ID 1, Pointer, Collection (Physical)
    0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00, 0x25,  //     Buttons 1..5
    0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02,              //     5 x 1 bit input
    0x95, 0x01, 0x75, 0x03, 0x81, 0x01,                    //     padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x16, 0x01, 0x80,  //     X, Y
    0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x06,  //     2 x 16 bit input
    0xA1, 0x02,                                            //     Collection (Logical)
    0x85, 0x02, 0x09, 0x48, 0x15, 0x00, 0x25, 0x01,        //       Report ID 2, Resolution Multiplier
    0x35, 0x01, 0x45, 0x04, 0x75, 0x02, 0x95, 0x01,        //       2 bits x 1
    0xA4,                                                  //       Push
    0xB1, 0x02,                                            //       Feature: 2 bits in report 2
    0x85, 0x01, 0x09, 0x38, 0x35, 0x00, 0x45, 0x00,        //       Report ID 1, Wheel
    0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x81, 0x06,        //       8 bit input
    0xC0,                                                  //     End Collection
    0xA1, 0x02,                                            //     Collection (Logical)
    0x09, 0x48, 0xB4,                                      //       Resolution Multiplier, Pop
    0xB1, 0x02,                                            //       Feature: 2 more bits in report 2
    0x35, 0x00, 0x45, 0x00, 0x75, 0x04, 0xB1, 0x01,        //       4 bits padding in report 2
    0x85, 0x01, 0x05, 0x0C, 0x0A, 0x38, 0x02,              //       Report ID 1, AC Pan
    0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x81, 0x06,        //       8 bit input
    0xC0,                                                  //     End Collection
    0xC0,                                                  //   End Collection
    0xC0,                                                  // End Collection
};

// Vendor device with several feature reports; report 2 is declared in two parts.
const Bytes kSeveralIds = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                      //
    0x85, 0x01, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04,  //
    0xB1, 0x02,                                                                    // ID 1: 4 bytes
    0x85, 0x02, 0x09, 0x02, 0x95, 0x20, 0xB1, 0x02,                                // ID 2: 32 bytes
    0x85, 0x03, 0x09, 0x03, 0x75, 0x01, 0x95, 0x07, 0xB1, 0x02,                    // ID 3: 7 bits
    0x85, 0x02, 0x09, 0x04, 0x75, 0x08, 0x95, 0x02, 0xB1, 0x02,                    // ID 2: 2 more bytes
    0x85, 0x04, 0x09, 0x05, 0x95, 0x40, 0x81, 0x02,                                // ID 4: input only
    0xC0,
};

// The instrument's report written with 4-byte items and a long item in between.
const Bytes kWideItems = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  //
    0xFE, 0x03, 0xF0, 0x01, 0x02, 0x03,        // long item, 3 data bytes
    0x77, 0x08, 0x00, 0x00, 0x00,              // Report Size (8), 4 bytes
    0x97, 0x12, 0x00, 0x00, 0x00,              // Report Count (18), 4 bytes
    0xB1, 0x02, 0xC0,
};

struct GoodCase {
  const char* name;
  Bytes bytes;
  bool report_ids;
  int length;
  friend void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }
};

class GoodDescriptor : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodDescriptor, LongestFeatureReportPlusTheIdByte) {
  const FeatureReportLayout r = Parse(GetParam().bytes);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.report_ids, GetParam().report_ids);
  EXPECT_EQ(r.feature_report_byte_length, GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    ReportDescriptor, GoodDescriptor,
    ::testing::Values(
        GoodCase{"Instrument", kInstrument, false, 19},
        GoodCase{"KeyboardHasNoFeatureReport", kKeyboard, false, 0},
        GoodCase{"WheelMousePopRestoresReportIdAndSize", kWheelMouse, true, 2},
        GoodCase{"SeveralReportIds", kSeveralIds, true, 35},
        GoodCase{"FourByteAndLongItems", kWideItems, false, 19},
        GoodCase{"BitsRoundUpToBytes", {0x75, 0x01, 0x95, 0x09, 0xB1, 0x02}, false, 3},
        // The highest report ID there is, in a one-byte and a two-byte item.
        GoodCase{"ReportId255", {0x85, 0xFF, 0x75, 0x08, 0x95, 0x12, 0xB1, 0x02}, true, 19},
        GoodCase{"ReportId255InTwoBytes", {0x86, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x12, 0xB1, 0x02}, true, 19},
        GoodCase{"LargestReportAllowed", {0x75, 0x08, 0x96, 0x00, 0x40, 0xB1, 0x02}, false, 16385},
        GoodCase{"PushAsDeepAsAllowed", Join({Repeat(0xA4, kMaxPushDepth), Repeat(0xB4, kMaxPushDepth)}), false, 0}),
    qx14::testing::RowName());

struct BadCase {
  const char* name;
  Bytes bytes;
  const char* reason;  // part of the error text, which also names the byte offset
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadDescriptor : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptor, IsRefusedWithTheOffsetAndReason) {
  const FeatureReportLayout r = Parse(GetParam().bytes);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, HasSubstr(GetParam().reason));
  EXPECT_EQ(r.feature_report_byte_length, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ReportDescriptor, BadDescriptor,
    ::testing::Values(
        BadCase{"Empty", {}, "byte 0: empty descriptor"},
        BadCase{"TruncatedTwoByteItem", {0x06, 0x00, 0xFF, 0x75, 0x08, 0x96, 0x12}, "byte 5: item of 2 data bytes"},
        BadCase{"TruncatedFourByteItem", {0x97, 0x12, 0x00}, "byte 0: item of 4 data bytes runs past the end"},
        BadCase{"LongItemRunsPastTheEnd", {0x09, 0x01, 0xFE, 0x10, 0x00, 0x01, 0x02}, "byte 2: long item of 16 bytes"},
        BadCase{"LongItemHeaderCut", {0x09, 0x01, 0xFE, 0x05}, "byte 2: long item header"},
        BadCase{"HugeCountsWouldOverflow",
                {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xB1, 0x02},
                "byte 10: feature report 0 longer than 16384 bytes"},
        BadCase{"SumGrowsPastTheLargestReport",
                {0x75, 0x08, 0x96, 0x00, 0x40, 0xB1, 0x02, 0x95, 0x01, 0xB1, 0x02},
                "byte 9: feature report 0 longer"},
        BadCase{"PopWithoutPush", {0x75, 0x08, 0xB4}, "byte 2: Pop without Push"},
        BadCase{"MorePopsThanPushes", {0xA4, 0xB4, 0xB4}, "byte 2: Pop without Push"},
        BadCase{"PushNestedTooDeep", Repeat(0xA4, kMaxPushDepth + 1), "Push nested too deep"},
        BadCase{"ReportIdZero", {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02}, "byte 0: report ID 0 out of range"},
        BadCase{"ReportIdAbove255", {0x86, 0x00, 0x01}, "report ID 256 out of range"}),
    qx14::testing::RowName());

// Whatever the bytes, the answer is a length in range or a refusal with a reason. Run under
// AddressSanitizer, this also shows that no byte outside the buffer is read.
void ExpectSane(const Bytes& d) {
  const FeatureReportLayout r = Parse(d);
  if (r.ok) {
    EXPECT_TRUE(r.error.empty());
    EXPECT_GE(r.feature_report_byte_length, 0);
    EXPECT_LE(r.feature_report_byte_length, kMaxReportBytes + 1);
  } else {
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.feature_report_byte_length, 0);
  }
}

TEST(ReportDescriptor, EveryCutOfARealDescriptorIsHandled) {
  for (const Bytes* full : {&kInstrument, &kKeyboard, &kWheelMouse, &kSeveralIds, &kWideItems}) {
    for (size_t n = 0; n <= full->size(); ++n) {
      const Bytes cut(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(n));  // exactly n bytes on the heap
      SCOPED_TRACE(n);
      ExpectSane(cut);
    }
  }
  // A cut inside an item is refused, a cut between items is not.
  EXPECT_FALSE(Parse(Bytes(kInstrument.begin(), kInstrument.begin() + 12)).ok);  // inside Logical Maximum
  EXPECT_TRUE(Parse(Bytes(kInstrument.begin(), kInstrument.begin() + 14)).ok);
}

TEST(ReportDescriptor, RandomBytesAreHandled) {
  std::mt19937 rng(20240614);
  std::uniform_int_distribution<int> length(0, 96);
  std::uniform_int_distribution<int> byte(0, 255);
  // Mostly the items that matter, so that the random input reaches deep into the parser.
  const uint8_t interesting[] = {0xA4, 0xB4, 0xFE, 0xB1, 0xB2, 0xB3, 0x75, 0x77, 0x95, 0x97, 0x85, 0x86};
  std::uniform_int_distribution<size_t> pick(0, sizeof interesting - 1);
  for (int i = 0; i < 20000; ++i) {
    Bytes d(static_cast<size_t>(length(rng)));
    for (uint8_t& b : d) b = (byte(rng) < 128) ? interesting[pick(rng)] : static_cast<uint8_t>(byte(rng));
    ExpectSane(d);
  }
}

}  // namespace
}  // namespace qx14

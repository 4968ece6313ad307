// Cell reads and writes, one-byte queries and the device real, against the simulated instrument.

#include "device/instrument_link.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/commands.h"
#include "tests/support/param_name.h"
#include "tests/transaction/rig.h"

namespace qx14::testing {
namespace {

// The two bytes differ, so an address sent in the wrong order shows. The high byte, 0x01, is also
// what a read reports when no answer overwrites the request in OutReport.
constexpr uint16_t kCell = 0x0123;
// Differs from the bytes these tests expect to read (0x5A, 0x01), so a value left alone can be
// told from a value stored.
constexpr uint8_t kUntouched = 0xC3;

using CellsTest = InstrumentRig;

// A read is one send and two gets: the first get completes the transaction, the second fetches the
// cell. The address 0x0123 travels high byte first in bytes 1 and 2, the command in byte 18. An
// undisturbed read makes no pause, and each transfer makes exactly one caps query.
TEST_F(CellsTest, ReadCellAnswersAtOnceWithTwoReads) {
  inst.SetCell(kCell, 0x5A);
  uint8_t value = 0;
  EXPECT_TRUE(link.ReadCell(kCell, value));
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(Pattern(), "S G G");
  const auto& sent = inst.Traffic()[0].bytes;
  EXPECT_EQ(sent[1], 0x01);
  EXPECT_EQ(sent[2], 0x23);
  EXPECT_EQ(sent[18], cmdReadCell);
  EXPECT_EQ(link.OutReport[1], 0x5A);  // the second read lands in OutReport
  EXPECT_TRUE(panel.pauses.empty());
  for (const auto& t : inst.Traffic()) EXPECT_EQ(t.caps_queries, 1);
}

// One way for a plain read to go wrong, with the result, the value and the transfers it must give.
// In `traffic`, S is a send and G a get, a small letter is the same transfer failing, and ! is a
// platform error. A busy answer is still a G here, since the get itself worked.
struct ReadFailure {
  const char* name;
  sim::Faults faults;
  int fail_read_at;       // arm one failed read after this many transfers (-1: none)
  int platform_error_at;  // arm a platform error after this many transfers (-1: none)
  bool result;
  uint8_t value;
  const char* traffic;
};

// Builds a Faults with a single field changed, so a table row can do it inline. A lambda without
// captures converts to the function pointer taken here; one with captures would not compile.
sim::Faults With(void (*arm)(sim::Faults&)) {
  sim::Faults f;
  arm(f);
  return f;
}

// Result and value are independent. Three busy answers use up the transaction's gets and make the
// result false, yet the fourth G stores 0x5A. When only the second read fails, the result is true
// although the value is 0x01, left from the request for 0x0123. Only a platform error keeps the
// caller's value.
const ReadFailure kReadFailures[] = {
    // The transaction fails but the command ran: the second read still brings the cell.
    {"busy beyond the budget", With([](sim::Faults& f) { f.busy_answers = 3; }), -1, -1, false, 0x5A,
     "S G G G G"},
    {"three failed reads, second read works", With([](sim::Faults& f) { f.fail_reads = 3; }), -1, -1, false, 0x5A,
     "S g g g G"},
    // Nothing read into OutReport: byte 1 still holds the address's high byte.
    {"every read fails", With([](sim::Faults& f) { f.fail_reads = 4; }), -1, -1, false, 0x01, "S g g g g"},
    {"only the second read fails", {}, 2, -1, true, 0x01, "S G g"},
    {"platform error on the send", With([](sim::Faults& f) { f.platform_errors = 1; }), -1, -1, false, kUntouched,
     "!"},
    {"platform error on the second read", {}, -1, 2, false, kUntouched, "S G !"},
};

// Arms one failed read, or one platform error, once this many transfers have been made (-1: none).
[[nodiscard]] sim::Instrument::Subscription ArmAfter(sim::Instrument& inst, int fail_read_at, int platform_error_at) {
  // The watcher runs when the transfer is already in Traffic(), so the count includes it: with
  // fail_read_at 2, S and G are done and the next get fails. Faults set up front would hit the
  // first get instead. The test is for equality, so -1 matches nothing and a count arms once until
  // the traffic is cleared. `inst` is held by reference and must outlive the subscription.
  return inst.WatchTransfers([&inst, fail_read_at, platform_error_at](const sim::Transfer&) {
    const int n = static_cast<int>(inst.Traffic().size());
    if (n == fail_read_at) inst.faults.fail_reads = 1;
    if (n == platform_error_at) inst.faults.platform_errors = 1;
  });
}

class ReadCellFailures : public InstrumentRig, public ::testing::WithParamInterface<ReadFailure> {};

// ReadCell and QueryByte with cmdReadCell must agree on every row: same result, same value, same
// transfers.
TEST_P(ReadCellFailures, ValueComesFromTheSecondReadOrStaysUntouched) {
  const ReadFailure& c = GetParam();
  inst.SetCell(kCell, 0x5A);
  armed = ArmAfter(inst, c.fail_read_at, c.platform_error_at);
  for (bool query : {false, true}) {
    SCOPED_TRACE(query ? "QueryByte" : "ReadCell");
    // Clearing the traffic restarts the count that ArmAfter's watcher compares with, so the fault
    // strikes at the same transfer in the second pass. Assigning `faults` whole also drops
    // whatever the first pass left armed.
    inst.ClearTraffic();
    inst.faults = c.faults;
    uint8_t value = kUntouched;
    const bool result = query ? link.QueryByte(cmdReadCell, kCell, value) : link.ReadCell(kCell, value);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(Pattern(), c.traffic);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadCellFailures, ::testing::ValuesIn(kReadFailures),
                         qx14::testing::RowName());

// The confirmed read judges the transaction and the read of its answer whole: any step that fails
// makes it false, stops it there and leaves the value alone.
struct ConfirmedRead {
  const char* name;
  sim::Faults faults;
  int fail_read_at;       // arm one failed read after this many transfers (-1: none)
  int platform_error_at;  // arm a platform error after this many transfers (-1: none)
  bool result;
  uint8_t value;
  const char* traffic;
};

// The fault rows are those of kReadFailures, with other outcomes. After three busy answers the
// traffic ends at S G G G, without the extra get that fetched 0x5A there. A failed second read
// gives false and leaves kUntouched, where the plain read gives true and 0x01.
const ConfirmedRead kConfirmedReads[] = {
    {"answered", {}, -1, -1, true, 0x5A, "S G G"},
    {"busy beyond the budget", With([](sim::Faults& f) { f.busy_answers = 3; }), -1, -1, false, kUntouched, "S G G G"},
    {"three failed reads", With([](sim::Faults& f) { f.fail_reads = 3; }), -1, -1, false, kUntouched, "S g g g"},
    {"only the second read fails", {}, 2, -1, false, kUntouched, "S G g"},
    {"platform error on the send", With([](sim::Faults& f) { f.platform_errors = 1; }), -1, -1, false, kUntouched,
     "!"},
    {"platform error on the second read", {}, -1, 2, false, kUntouched, "S G !"},
};

class ReadCellConfirmedPaths : public InstrumentRig, public ::testing::WithParamInterface<ConfirmedRead> {};

// Besides result and value, the traffic shows where the call stopped. The last check shows that
// the confirmed read sends the same command as the plain one.
TEST_P(ReadCellConfirmedPaths, TrueOnlyWhenBothStepsSucceed) {
  const ConfirmedRead& c = GetParam();
  inst.SetCell(kCell, 0x5A);
  armed = ArmAfter(inst, c.fail_read_at, c.platform_error_at);
  inst.faults = c.faults;
  uint8_t value = kUntouched;
  EXPECT_EQ(link.ReadCellConfirmed(kCell, value), c.result);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(Pattern(), c.traffic);
  EXPECT_EQ(inst.Traffic()[0].bytes[18], cmdReadCell);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadCellConfirmedPaths, ::testing::ValuesIn(kConfirmedReads),
                         qx14::testing::RowName());

// The confirmed write makes the same transfers and pause as the plain one; only its result differs:
// the plain write is true whenever it ran, the confirmed one only when its transaction succeeded.
struct ConfirmedWrite {
  const char* name;
  sim::Faults faults;
  bool plain;
  bool confirmed;
  // Expected of both calls, in order: a 10 for each retry pause, then the closing 5 of the write.
  std::vector<int> pauses;
};

// Three failed reads give only two retry pauses, as none follows the last attempt, while each of
// three busy answers is followed by one. Bad echoes are retried without a pause: two are made good
// by a third attempt, four end the transaction as failed. The closing 5 follows even a failed
// transaction, but not a platform error.
const ConfirmedWrite kConfirmedWrites[] = {
    {"clean", {}, true, true, {5}},
    {"two bad echoes, then a good one", With([](sim::Faults& f) { f.corrupt_echoes = 2; }), true, true, {5}},
    {"four bad echoes", With([](sim::Faults& f) { f.corrupt_echoes = 4; }), true, false, {5}},
    {"no status read", With([](sim::Faults& f) { f.fail_reads = 3; }), true, false, {10, 10, 5}},
    {"busy beyond the budget", With([](sim::Faults& f) { f.busy_answers = 3; }), true, false, {10, 10, 10, 5}},
    {"platform error", With([](sim::Faults& f) { f.platform_errors = 1; }), false, false, {}},
};

class WriteCellConfirmedPaths : public InstrumentRig, public ::testing::WithParamInterface<ConfirmedWrite> {};

TEST_P(WriteCellConfirmedPaths, TrueOnlyWhenTheTransactionSucceeded) {
  const ConfirmedWrite& c = GetParam();
  std::string plain_traffic;
  // The plain write must go first: its traffic is the pattern that the confirmed write is compared
  // with.
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "WriteCellConfirmed" : "WriteCell");
    inst.ClearTraffic();
    inst.faults = c.faults;
    // The panel gathers pauses across calls, so without this the second pass would also see those
    // of the first.
    panel.pauses.clear();
    const bool result = confirmed ? link.WriteCellConfirmed(kCell, 0x42) : link.WriteCell(kCell, 0x42);
    EXPECT_EQ(result, confirmed ? c.confirmed : c.plain);
    EXPECT_EQ(panel.pauses, c.pauses);
    if (confirmed) {
      EXPECT_EQ(Pattern(), plain_traffic);
    } else {
      plain_traffic = Pattern();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteCellConfirmedPaths, ::testing::ValuesIn(kConfirmedWrites),
                         qx14::testing::RowName());

// With no device, both confirmed calls return false before any transfer or pause, so even the
// write's closing pause is left out.
TEST_F(CellsTest, ConfirmedAccessWithoutInstrumentTouchesNothing) {
  link.CurrentDevice = nullptr;
  uint8_t value = kUntouched;
  EXPECT_FALSE(link.ReadCellConfirmed(kCell, value));
  EXPECT_EQ(value, kUntouched);
  EXPECT_FALSE(link.WriteCellConfirmed(kCell, 1));
  EXPECT_TRUE(panel.pauses.empty());
  EXPECT_TRUE(inst.Traffic().empty());
}

TEST_F(CellsTest, OtherExceptionsAreCaughtToo) {
  // A desktop whose pause throws something that is no platform error.
  class ThrowingPause : public FakePort {
   public:
    // Replaces the port's pause, so the exception comes from inside the link's own retry and write
    // steps and not from a transfer.
    void Sleep(int) override { throw std::runtime_error("pause interrupted"); }
  };
  ThrowingPause desktop;
  InstrumentLink throwing(desktop);
  throwing.CurrentDevice = device.get();
  // A clean read doesn't pause, so one failed get is needed to reach the retry pause that throws.
  // That get uses up the fault; the write further down runs its transfers undisturbed and meets
  // the exception in its closing pause.
  inst.faults.fail_reads = 1;
  uint8_t value = kUntouched;
  EXPECT_FALSE(throwing.ReadCell(kCell, value));
  EXPECT_EQ(value, kUntouched);
  EXPECT_FALSE(throwing.WriteCell(kCell, 1));
}

// The argument takes the place of the cell address: 0x01D0 goes out as 0x01 in byte 1 and 0xD0 in
// byte 2.
TEST_F(CellsTest, QueryByteSendsTheArgumentHighByteFirst) {
  uint8_t value = 0;
  EXPECT_TRUE(link.QueryByte(cmdInfoByte, 0x01D0, value));
  EXPECT_EQ(value, 0x11);
  const auto& sent = inst.Traffic()[0].bytes;
  EXPECT_EQ(sent[1], 0x01);
  EXPECT_EQ(sent[2], 0xD0);
  EXPECT_EQ(sent[18], cmdInfoByte);
}

// A write needs one send and one get, with no second read, because the get only brings the echo to
// verify. The new value follows the address in byte 3.
TEST_F(CellsTest, WriteCellWritesVerifiedThenPauses) {
  EXPECT_TRUE(link.WriteCell(kCell, 0x42));
  EXPECT_EQ(inst.Cell(kCell), 0x42);
  EXPECT_EQ(Pattern(), "S G");
  const auto& sent = inst.Traffic()[0].bytes;
  EXPECT_EQ(sent[1], 0x01);
  EXPECT_EQ(sent[2], 0x23);
  EXPECT_EQ(sent[3], 0x42);
  EXPECT_EQ(sent[18], cmdWriteCell);
  EXPECT_EQ(panel.pauses, std::vector<int>{5});
}

TEST_F(CellsTest, WriteCellAfterFourBadEchoesShowsTheBoxThenPausesAndSucceeds) {
  inst.faults.corrupt_echoes = 4;
  std::vector<int> pauses_at_box;
  // Copies the pauses made up to the moment the box appears. The copy must be empty: the four
  // attempts ran without a pause and the closing 5 comes only after the box.
  panel.on_box = [this, &pauses_at_box] { pauses_at_box = panel.pauses; };
  EXPECT_TRUE(link.WriteCell(kCell, 0x42));
  ASSERT_EQ(panel.boxes.size(), 1u);
  EXPECT_EQ(panel.boxes[0].text, QStringLiteral("Ошибка записи"));
  EXPECT_TRUE(pauses_at_box.empty());
  EXPECT_EQ(panel.pauses, std::vector<int>{5});
  EXPECT_EQ(Count(sim::Transfer::Set), 4);
}

// The result of a plain write says that it ran to its end, not that the cell was written. Callers
// that need to know use WriteCellConfirmed, which is false for this same fault.
TEST_F(CellsTest, WriteCellTransactionFailureStillReturnsTrue) {
  inst.faults.fail_reads = 3;
  EXPECT_TRUE(link.WriteCell(kCell, 0x42));
  EXPECT_EQ(panel.pauses, (std::vector<int>{10, 10, 5}));
}

// A platform error leaves the write at once, past the closing pause. The check on the cell works
// because the cell doesn't hold 0x42 beforehand.
TEST_F(CellsTest, WriteCellPlatformErrorReturnsFalseWithoutThePause) {
  inst.faults.platform_errors = 1;
  EXPECT_FALSE(link.WriteCell(kCell, 0x42));
  EXPECT_TRUE(panel.pauses.empty());
  EXPECT_NE(inst.Cell(kCell), 0x42);
}

// Cell reads and byte queries send with verification off: an echo the instrument corrupts is
// neither logged nor boxed (verified, four of them would end in "Ошибка записи").
struct UnverifiedRead {
  // The rows take bytes 3 and 17, the first and last of the echo, so a check of either end would
  // be noticed. The value comes back in byte 1, outside that range, and is not disturbed.
  const char* name;
  bool query;     // QueryByte of the identity byte, else ReadCell
  int echo_byte;  // the reply byte the instrument inverts
};

class UnverifiedReads : public InstrumentRig, public ::testing::WithParamInterface<UnverifiedRead> {};

TEST_P(UnverifiedReads, ACorruptEchoGoesUnnoticed) {
  const UnverifiedRead& c = GetParam();
  inst.SetCell(kCell, 0x5A);
  // Four is the count that makes a verified write give up and show its box, so verification
  // switched on by mistake would change the traffic, the log and the boxes here.
  inst.faults.corrupt_echoes = 4;
  inst.faults.corrupt_echo_byte = c.echo_byte;
  uint8_t value = 0;
  EXPECT_TRUE(c.query ? link.QueryByte(cmdInfoByte, 0x0093, value) : link.ReadCell(kCell, value));
  EXPECT_EQ(value, c.query ? 3 : 0x5A);
  EXPECT_EQ(Pattern(), "S G G");
  EXPECT_TRUE(panel.log.isEmpty()) << panel.log.join('\n').toStdString();
  EXPECT_TRUE(panel.boxes.empty());
  EXPECT_TRUE(panel.pauses.empty());
}

INSTANTIATE_TEST_SUITE_P(Reads, UnverifiedReads,
                         ::testing::Values(UnverifiedRead{"read_cell_first_echo_byte", false, 3},
                                           UnverifiedRead{"read_cell_last_echo_byte", false, 17},
                                           UnverifiedRead{"query_first_echo_byte", true, 3},
                                           UnverifiedRead{"query_last_echo_byte", true, 17}),
                         qx14::testing::RowName());

// Where the pauses fall among the transfers of a cell write: the retry pause right after the
// transfer that failed or answered "busy", the write pause after the whole transaction.
struct WriteSequence {
  // One fault and the full course of a write under it. Letters are as in the traffic strings, with
  // B for a busy answer, p10 and p5 for pauses of that length, and box for the error box.
  const char* name;
  sim::Faults faults;
  const char* sequence;
};

class WriteCellSequence : public InstrumentRig, public ::testing::WithParamInterface<WriteSequence> {};

TEST_P(WriteCellSequence, PausesFallBetweenTheTransfers) {
  // Must come before the write, so that transfers and pauses land in one common sequence; the
  // separate lists can't show which came first.
  panel.Watch(inst);
  inst.faults = GetParam().faults;
  EXPECT_TRUE(link.WriteCell(kCell, 0x42));
  EXPECT_EQ(panel.Sequence(), GetParam().sequence);
}

// What is repeated depends on what failed. A lost send is sent again after p10; a failed or busy
// get repeats only the get, also after p10; a bad echo repeats send and get at once, so "S G S G
// p5" has no p10. Every row ends in p5, and every write returns true, even after the box.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteCellSequence,
    ::testing::Values(WriteSequence{"clean", {}, "S G p5"},
                      WriteSequence{"lost_send", With([](sim::Faults& f) { f.fail_sends = 1; }), "s p10 S G p5"},
                      WriteSequence{"failed_read", With([](sim::Faults& f) { f.fail_reads = 1; }), "S g p10 G p5"},
                      WriteSequence{"two_failed_reads", With([](sim::Faults& f) { f.fail_reads = 2; }),
                                    "S g p10 g p10 G p5"},
                      WriteSequence{"busy", With([](sim::Faults& f) { f.busy_answers = 1; }), "S B p10 G p5"},
                      WriteSequence{"bad_echo", With([](sim::Faults& f) { f.corrupt_echoes = 1; }), "S G S G p5"},
                      WriteSequence{"four_bad_echoes", With([](sim::Faults& f) { f.corrupt_echoes = 4; }),
                                    "S G S G S G S G box p5"}),
    qx14::testing::RowName());

TEST_F(CellsTest, WithoutInstrumentNothingHappens) {
  link.CurrentDevice = nullptr;
  // A marker in the report buffer: if it is still there at the end, the calls returned before they
  // built a request.
  link.OutReport[1] = 0x99;
  uint8_t value = kUntouched;
  EXPECT_FALSE(link.ReadCell(kCell, value));
  EXPECT_FALSE(link.QueryByte(cmdInfoByte, 0x0093, value));
  EXPECT_EQ(value, kUntouched);
  EXPECT_FALSE(link.WriteCell(kCell, 1));
  // The real has no way to report failure: the four bytes stay zero and decode like any others, to
  // 1.0 * 2^(0 - 127).
  EXPECT_EQ(link.ReadCellReal(cellBatteryScale), std::ldexp(1.0, -127));  // four zero bytes
  EXPECT_EQ(link.OutReport[1], 0x99);
  EXPECT_TRUE(panel.pauses.empty());
  EXPECT_TRUE(panel.log.isEmpty());
  EXPECT_TRUE(inst.Traffic().empty());
}

// The worked decodings, read through the instrument's cells.
struct Worked {
  // `cells` are in rising address order, lowest byte of the real first: {0x00, 0x00, 0x20, 0xC0}
  // is 0xC0200000.
  const char* name;
  uint8_t cells[4];
  double value;
};

class WorkedReal : public InstrumentRig, public ::testing::WithParamInterface<Worked> {};

TEST_P(WorkedReal, ReadCellRealDecodesIt) {
  const Worked& w = GetParam();
  for (int i = 0; i < 4; ++i) inst.SetCell(static_cast<uint16_t>(cellBatteryScale + i), w.cells[i]);
  // Each decimal of the table is the shortest text of an exact double.
  EXPECT_EQ(link.ReadCellReal(cellBatteryScale), w.value);
}

// The value is (1 + fraction / 2^23) * 2^(E - 127) with the sign in the top bit. For
// minus_two_and_a_half, 0xC0200000 has the sign set, E = 128 and fraction 0x200000, a quarter, so
// -1.25 * 2 = -2.5. The last four rows leave binary32: E = 0 and E = 255 follow the same formula,
// so zero bits give 2^-127 and exponent_255 gives 2^128.
INSTANTIATE_TEST_SUITE_P(Table, WorkedReal,
                         ::testing::Values(Worked{"two", {0x00, 0x00, 0x00, 0x40}, 2.0},
                                           Worked{"one", {0x00, 0x00, 0x80, 0x3F}, 1.0},
                                           Worked{"minus_two_and_a_half", {0x00, 0x00, 0x20, 0xC0}, -2.5},
                                           Worked{"pi", {0xDB, 0x0F, 0x49, 0x40}, 3.1415927410125732},
                                           Worked{"sixteen_thousand", {0x00, 0x00, 0x7A, 0x46}, 16000.0},
                                           Worked{"zero_bits", {0x00, 0x00, 0x00, 0x00}, 5.877471754111438e-39},
                                           Worked{"sign_only", {0x00, 0x00, 0x00, 0x80}, -5.877471754111438e-39},
                                           Worked{"exponent_255", {0x00, 0x00, 0x80, 0x7F}, 3.402823669209385e+38},
                                           Worked{"all_ones", {0xFF, 0xFF, 0xFF, 0x7F}, 6.805646932770577e+38}),
                         qx14::testing::RowName());

// The largest real has E = 255 and all fraction bits set: (2 - 2^-23) * 2^128, beyond the range of
// a float but exact in a double. Building the expected values with ldexp checks the table's
// decimals by another route.
TEST_F(CellsTest, RealsAtTheEnds) {
  const uint8_t largest[] = {0xFF, 0xFF, 0xFF, 0x7F};
  for (int i = 0; i < 4; ++i) inst.SetCell(static_cast<uint16_t>(cellBatteryScale + i), largest[i]);
  EXPECT_EQ(link.ReadCellReal(cellBatteryScale), std::ldexp(2.0 - std::ldexp(1.0, -23), 128));
  EXPECT_EQ(DecodeDeviceReal(0, 0, 0, 0), std::ldexp(1.0, -127));
  EXPECT_EQ(DecodeDeviceReal(0, 0, 0x80, 0x7F), std::ldexp(1.0, 128));
}

TEST_F(CellsTest, ReadCellRealReadsFourCellsInRisingOrder) {
  EXPECT_EQ(link.ReadCellReal(cellBatteryScale), 8.0);  // the instrument's default scale
  ASSERT_EQ(Pattern(), "S G G S G G S G G S G G");
  for (int i = 0; i < 4; ++i) {
    // Each cell takes three transfers, S G G, so the send for cell i is at index 3 * i.
    const auto& sent = inst.Traffic()[3 * i].bytes;
    EXPECT_EQ(sent[18], cmdReadCell);
    EXPECT_EQ(sent[1] << 8 | sent[2], cellBatteryScale + i);
  }
}

// A platform error in one cell doesn't end the read of the real: the other cells are still read,
// and the failed one takes the byte held from the cell before. With cell 2 failing, 0x33 becomes a
// second 0x22; with cell 0 failing there is no earlier byte and it counts as 0x00.
TEST_F(CellsTest, ReadCellRealRepeatsThePreviousByteAfterAPlatformError) {
  const uint8_t cells[] = {0x11, 0x22, 0x33, 0x44};
  for (int i = 0; i < 4; ++i) inst.SetCell(static_cast<uint16_t>(0x200 + i), cells[i]);
  const struct {
    int failing_cell;
    uint8_t decoded[4];
  } cases[] = {
      {0, {0x00, 0x22, 0x33, 0x44}},
      {2, {0x11, 0x22, 0x22, 0x44}},
      {3, {0x11, 0x22, 0x33, 0x33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_cell);
    inst.ClearTraffic();
    // Each cell read is three transfers; the error strikes on the send of the failing cell.
    armed = inst.WatchTransfers([this, &c](const sim::Transfer&) {
      // For cell 2 the count reaches 6 when cells 0 and 1 are done, so the next send is hit. That
      // cell then makes one transfer instead of three, and since the count only rises, the fault
      // is armed once per row.
      if (static_cast<int>(inst.Traffic().size()) == 3 * c.failing_cell) inst.faults.platform_errors = 1;
    });
    // The watcher first runs after a transfer, when the count is already 1, so an error on the
    // very first send has to be armed by hand.
    if (c.failing_cell == 0) inst.faults.platform_errors = 1;
    EXPECT_EQ(link.ReadCellReal(0x200), DecodeDeviceReal(c.decoded[0], c.decoded[1], c.decoded[2], c.decoded[3]));
    // Four sends, the failed one included: the cell is not tried again and the cells after it are
    // not skipped.
    EXPECT_EQ(Count(sim::Transfer::Set), 4);
  }
  // The watcher refers to a row of `cases`, which is gone when this body ends, while `armed`
  // belongs to the fixture and lives longer. The watch must therefore end here.
  armed.Reset();
}

// For E from 1 to 254 the device format and binary32 are the same, so the platform's float serves
// as the reference. Every float converts to double exactly, which allows comparison without a
// tolerance. The bytes are passed lowest first.
TEST(DeviceReal, AgreesWithBinary32ForEveryOrdinaryExponent) {
  const uint32_t fractions[] = {0x000000, 0x000001, 0x2AAAAA, 0x400000, 0x555555, 0x7FFFFE, 0x7FFFFF, 0x123456};
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t e = 1; e <= 254; ++e)
      for (uint32_t f : fractions) {
        const uint32_t bits = sign << 31 | e << 23 | f;
        const double got = DecodeDeviceReal(static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24));
        ASSERT_EQ(got, static_cast<double>(std::bit_cast<float>(bits))) << std::hex << bits;
      }
}

// At both ends the device real parts from binary32, where E = 0 means zero or subnormal and E =
// 255 infinity or NaN. The reference is therefore taken from the neighbouring exponent and scaled
// by two.
TEST(DeviceReal, ExponentsZeroAnd255ScaleLikeTheOthers) {
  const uint32_t fractions[] = {0x000000, 0x000001, 0x400000, 0x7FFFFF};
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t f : fractions) {
      auto decode = [](uint32_t bits) {
        return DecodeDeviceReal(static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24));
      };
      auto binary32 = [](uint32_t bits) { return static_cast<double>(std::bit_cast<float>(bits)); };
      const uint32_t s = sign << 31;
      // E = 0 is half of E = 1, E = 255 twice E = 254: never zero, subnormal, infinite or NaN.
      const double low = decode(s | f);
      const double high = decode(s | 255u << 23 | f);
      // Halving and doubling happen in double, which has room for both: with fraction 0, 2^-126 /
      // 2 gives 2^-127 and 2^127 * 2 gives 2^128. In float the second would overflow.
      EXPECT_EQ(low, binary32(s | 1u << 23 | f) / 2) << std::hex << f;
      EXPECT_EQ(high, binary32(s | 254u << 23 | f) * 2) << std::hex << f;
      EXPECT_TRUE(std::isnormal(low));
      EXPECT_TRUE(std::isfinite(high));
      // signbit shows that the sign survives at both ends, including for fraction 0, where
      // binary32 would have a signed zero or infinity.
      EXPECT_EQ(std::signbit(low), sign == 1);
      EXPECT_EQ(std::signbit(high), sign == 1);
    }
}

}  // namespace
}  // namespace qx14::testing

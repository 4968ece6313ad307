// SendCommand against the simulated instrument: exact transfers, pauses, log lines and boxes.

#include "device/instrument_link.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <cctype>
#include <ostream>
#include <vector>

#include "device/commands.h"
#include "device/hid_backend.h"
#include "tests/support/param_name.h"
#include "tests/transaction/rig.h"

namespace qx14::testing {
namespace {

// Calls SendCommand, often with faults armed in the simulated instrument, and compares what the
// call leaves behind: traffic as letters, pauses, log and boxes. The table runs faults given as
// counts through one test body; the single tests look at buffer contents, the compared echo bytes,
// exceptions and odd report lengths. The fixture is new for each test, but within a test traffic,
// log and pauses add up until cleared. Faults go in before the call; one that must strike midway
// is set from a WatchTransfers callback, whose subscription is kept in armed.
const QString kReadFailed = QStringLiteral("Сбой чтения");
const QString kEchoFailed = QStringLiteral("Сбой записи");
const QString kEchoRetry = QStringLiteral("Повтор записи");

struct TransactionCase {
  const char* name;
  sim::Faults faults;
  uint8_t code;
  // With 1 the answer is compared with what was sent; the last two rows show that 0 and 2 accept a
  // corrupted echo.
  uint8_t verify;
  bool result;
  const char* traffic;  // see InstrumentRig::Pattern
  // In order. A failed first send, a failed first or second read and a busy answer each add a 10;
  // a resend after a bad echo adds none.
  std::vector<int> pauses;
  QStringList log;
  int boxes;
  int commands;  // command reports the instrument executed
};

void PrintTo(const TransactionCase& c, std::ostream* os) { *os << c.name; }

sim::Faults With(void (*arm)(sim::Faults&)) {
  sim::Faults f;
  arm(f);
  return f;
}

// Must stay below the QStrings above: the rows copy them while globals are initialised, in order
// of definition. Busy answers and bad echoes share one count per call: a busy answer that brings
// it to three ends the call with a log line, a bad echo that brings it to four ends it with a box.
const TransactionCase kCases[] = {
    {"answers at once", {}, cmdReadCell, 0, true, "S G", {}, {}, 0, 1},
    {"first send fails, resend works", With([](sim::Faults& f) { f.fail_sends = 1; }), cmdReadCell, 0, true,
     "s S G", {10}, {"Повтор команды 21"}, 0, 1},
    {"both sends fail, polling follows", With([](sim::Faults& f) { f.fail_sends = 2; }), cmdReadCell, 0, true,
     "s s G", {10}, {"Повтор команды 21"}, 0, 0},
    {"first read fails", With([](sim::Faults& f) { f.fail_reads = 1; }), cmdReadCell, 0, true,
     "S g G", {10}, {}, 0, 1},
    {"third read succeeds", With([](sim::Faults& f) { f.fail_reads = 2; }), cmdReadCell, 0, true,
     "S g g G", {10, 10}, {kReadFailed}, 0, 1},
    {"all three reads fail", With([](sim::Faults& f) { f.fail_reads = 3; }), cmdReadCell, 0, false,
     "S g g g", {10, 10}, {kReadFailed, "Ошибка протокола 21"}, 0, 1},
    {"busy, busy, finished", With([](sim::Faults& f) { f.busy_answers = 2; }), cmdReadCell, 0, true,
     "S G G G", {10, 10}, {}, 0, 1},
    {"busy three times", With([](sim::Faults& f) { f.busy_answers = 3; }), cmdReadCell, 0, false,
     "S G G G", {10, 10, 10}, {"команда 21"}, 0, 1},
    {"failed read, then busy, then finished",
     With([](sim::Faults& f) {
       f.fail_reads = 1;
       f.busy_answers = 1;
     }),
     cmdReadCell, 0, true, "S g G G", {10, 10}, {}, 0, 1},
    {"echo differs once", With([](sim::Faults& f) { f.corrupt_echoes = 1; }), cmdWriteCell, 1, true,
     "S G S G", {}, {kEchoFailed, kEchoRetry}, 0, 2},
    {"echo differs four times", With([](sim::Faults& f) { f.corrupt_echoes = 4; }), cmdWriteCell, 1, false,
     "S G S G S G S G", {},
     {kEchoFailed, kEchoRetry, kEchoFailed, kEchoRetry, kEchoFailed, kEchoRetry, kEchoFailed, kEchoRetry}, 1, 4},
    {"a busy answer spends the echo budget",
     With([](sim::Faults& f) {
       // The busy answer makes the count 1 and the three bad echoes 2, 3 and 4, so the box comes
       // after three sends, not the four of the row without a busy answer.
       f.busy_answers = 1;
       f.corrupt_echoes = 3;
     }),
     cmdWriteCell, 1, false, "S G G S G S G", {10},
     {kEchoFailed, kEchoRetry, kEchoFailed, kEchoRetry, kEchoFailed, kEchoRetry}, 1, 3},
    {"two busy answers, one bad echo, then good",
     With([](sim::Faults& f) {
       f.busy_answers = 2;
       f.corrupt_echoes = 1;
     }),
     cmdWriteCell, 1, true, "S G G G S G", {10, 10}, {kEchoFailed, kEchoRetry}, 0, 2},
    {"failed send before a bad echo",
     With([](sim::Faults& f) {
       // The resend after the failed send follows a pause, the one after the bad echo comes at
       // once. The failed send is not executed, hence 2 commands for three sends.
       f.fail_sends = 1;
       f.corrupt_echoes = 1;
     }),
     cmdWriteCell, 1, true, "s S G S G", {10}, {"Повтор команды 20", kEchoFailed, kEchoRetry}, 0, 2},
    {"verify 2 ignores the echo", With([](sim::Faults& f) { f.corrupt_echoes = 1; }), cmdWriteCell, 2, true,
     "S G", {}, {}, 0, 1},
    {"verify 0 ignores the echo", With([](sim::Faults& f) { f.corrupt_echoes = 1; }), cmdWriteCell, 0, true,
     "S G", {}, {}, 0, 1},
};

// InstrumentRig already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class SendCommandCases : public InstrumentRig, public ::testing::WithParamInterface<TransactionCase> {};

TEST_P(SendCommandCases, TransfersPausesLogAndBox) {
  const TransactionCase& c = GetParam();
  inst.faults = c.faults;
  link.OutReport[1] = 0x03;
  link.OutReport[2] = 0xFF;
  link.OutReport[3] = 0x77;

  EXPECT_EQ(link.SendCommand(c.code, c.verify), c.result);
  EXPECT_EQ(Pattern(), c.traffic);
  EXPECT_EQ(panel.pauses, c.pauses);
  EXPECT_EQ(panel.log, c.log);
  ASSERT_EQ(static_cast<int>(panel.boxes.size()), c.boxes);
  if (c.boxes) {
    EXPECT_EQ(panel.boxes[0].text, QStringLiteral("Ошибка записи"));
    EXPECT_TRUE(panel.boxes[0].caption.isEmpty());
    EXPECT_EQ(panel.boxes[0].icon, BoxIcon::None);
  }
  EXPECT_EQ(inst.CommandsReceived(), c.commands);
  for (const auto& t : inst.Traffic()) {
    EXPECT_EQ(t.caps_queries, 1) << "the capabilities are queried before every transfer";
    EXPECT_EQ(t.size, kReportSize);
    if (t.kind == sim::Transfer::Set) {
      EXPECT_EQ(t.bytes[0], 0);
      EXPECT_EQ(t.bytes[1], 0x03);
      EXPECT_EQ(t.bytes[3], 0x77);
      EXPECT_EQ(t.bytes[18], c.code);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, SendCommandCases, ::testing::ValuesIn(kCases),
                         qx14::testing::RowName());

using SendCommandTest = InstrumentRig;

// Byte 18 carries the command code on the way out and the status on the way back, where 0 means
// finished; byte 0 is the report id.
TEST_F(SendCommandTest, SetsReportIdAndCodeWhateverTheCallerLeft) {
  link.OutReport[0] = 0x55;
  link.OutReport[18] = 0x66;
  ASSERT_TRUE(link.SendCommand(cmdPollStart, 0));
  EXPECT_EQ(link.OutReport[0], 0);
  EXPECT_EQ(link.OutReport[18], cmdPollStart);
  EXPECT_EQ(inst.Traffic()[0].bytes[0], 0);
  EXPECT_EQ(link.InReport[18], 0);
  EXPECT_EQ(link.LastHidResult, 1);
}

TEST_F(SendCommandTest, OnlyBytes3To17OfTheEchoAreCompared) {
  for (int byte = 1; byte <= 17; ++byte) {
    SCOPED_TRACE(byte);
    inst.faults.corrupt_echoes = 1;
    inst.faults.corrupt_echo_byte = byte;
    inst.ClearTraffic();
    panel.log.clear();
    const bool compared = byte >= 3;
    EXPECT_TRUE(link.SendCommand(cmdWriteCell, 1));
    EXPECT_EQ(Count(sim::Transfer::Set), compared ? 2 : 1);
    EXPECT_EQ(panel.log.size(), compared ? 2 : 0);
    inst.faults.corrupt_echoes = 0;
  }
}

// The answer carries a sum in bytes 1 and 2, low byte first, where the offset and the first data
// byte were sent. Here 0x20 + 16 * 0x80 + 120 = 2200 = 0x0898, so byte 1 holds 0x98 against the
// sent 0x20; comparing it would cause a needless resend.
TEST_F(SendCommandTest, ChunkSumInEchoBytes1And2IsNoMismatch) {
  link.OutReport[1] = 0x20;  // offset
  for (int k = 0; k < 16; ++k) link.OutReport[2 + k] = static_cast<uint8_t>(0x80 + k);
  EXPECT_TRUE(link.SendCommand(cmdLoadChunk, 1));
  EXPECT_EQ(Count(sim::Transfer::Set), 1);
  EXPECT_EQ(link.VerifyMismatch, 0);
  unsigned sum = 0x20;
  for (int k = 0; k < 16; ++k) sum += 0x80 + k;
  EXPECT_EQ(link.InReport[1] + 256u * link.InReport[2], sum);
}

TEST_F(SendCommandTest, MismatchFlagFollowsTheLatestComparison) {
  inst.faults.corrupt_echoes = 4;
  EXPECT_FALSE(link.SendCommand(cmdWriteCell, 1));
  EXPECT_EQ(link.VerifyMismatch, 1);
  EXPECT_TRUE(link.SendCommand(cmdWriteCell, 1));
  EXPECT_EQ(link.VerifyMismatch, 0);
}

// Two bad echoes bring the shared count to 2 and the busy answer to 3, where a busy answer ends
// the call: a log line with the command, but no box.
TEST_F(SendCommandTest, AfterTwoBadEchoesOneBusyAnswerFails) {
  inst.faults.corrupt_echoes = 2;
  // Busy on the read that follows the third send.
  armed = inst.WatchTransfers([this](const sim::Transfer&) {
    if (inst.Traffic().size() == 5) inst.faults.busy_answers = 1;
  });
  EXPECT_FALSE(link.SendCommand(cmdWriteCell, 1));
  EXPECT_EQ(Pattern(), "S G S G S G");
  EXPECT_EQ(panel.pauses, std::vector<int>{10});
  EXPECT_EQ(panel.log, (QStringList{kEchoFailed, kEchoRetry, kEchoFailed, kEchoRetry, "команда 20"}));
  EXPECT_TRUE(panel.boxes.empty());
}

// Byte 18 is preset before each read. A failed read delivers nothing, so the earlier answer stays
// in bytes 0 to 17 and byte 18 keeps 3, the preset of the third read.
TEST_F(SendCommandTest, FailedCallKeepsTheLastAnswerWithTheLastPreset) {
  link.OutReport[1] = 0x03;
  link.OutReport[2] = 0xFF;
  ASSERT_TRUE(link.SendCommand(cmdReadCell, 0));
  uint8_t before[kReportSize];
  std::copy(std::begin(link.InReport), std::end(link.InReport), before);

  inst.faults.fail_reads = 3;
  EXPECT_FALSE(link.SendCommand(cmdWriteCell, 0));
  for (int i = 0; i < 18; ++i) EXPECT_EQ(link.InReport[i], before[i]) << i;
  EXPECT_EQ(link.InReport[18], 3);
  EXPECT_EQ(link.LastHidResult, 0);
}

// A HidError is not handled as a failed transfer: no retry, no log line. The panel is not cleared
// between the two halves, so the single pause, from the failed read, also shows that the first
// call made none.
TEST_F(SendCommandTest, PlatformErrorsPassToTheCaller) {
  inst.faults.platform_errors = 1;
  EXPECT_THROW(link.SendCommand(cmdReadCell, 0), HidError);
  EXPECT_EQ(Pattern(), "!");
  EXPECT_TRUE(panel.log.isEmpty());

  inst.ClearTraffic();
  armed = inst.WatchTransfers([this](const sim::Transfer&) {
    if (inst.Traffic().size() == 2) inst.faults.platform_errors = 1;
  });
  inst.faults.fail_reads = 1;
  EXPECT_THROW(link.SendCommand(cmdReadCell, 0), HidError);  // on the second read of the cycle
  EXPECT_EQ(Pattern(), "S g !");
  EXPECT_EQ(panel.pauses, std::vector<int>{10});
  EXPECT_TRUE(panel.log.isEmpty());
}

// The buffers get different patterns and the two flags a 7, which the other tests never expect
// there, so that a stray write shows.
TEST_F(SendCommandTest, WithoutInstrumentNothingIsTouched) {
  link.CurrentDevice = nullptr;
  for (int i = 0; i < kReportSize; ++i) {
    link.OutReport[i] = static_cast<uint8_t>(0xA0 + i);
    link.InReport[i] = static_cast<uint8_t>(0x10 + i);
  }
  link.LastHidResult = 7;
  link.VerifyMismatch = 7;
  EXPECT_FALSE(link.SendCommand(cmdWriteCell, 1));
  for (int i = 0; i < kReportSize; ++i) {
    EXPECT_EQ(link.OutReport[i], 0xA0 + i);
    EXPECT_EQ(link.InReport[i], 0x10 + i);
  }
  EXPECT_EQ(link.LastHidResult, 7);
  EXPECT_EQ(link.VerifyMismatch, 7);
  EXPECT_TRUE(panel.log.isEmpty());
  EXPECT_TRUE(panel.pauses.empty());
  EXPECT_TRUE(panel.boxes.empty());
  EXPECT_TRUE(inst.Traffic().empty());
  EXPECT_EQ(link.TransferLength(), 0);
}

TEST_F(SendCommandTest, TransferLengthIsClampedToTheBuffers) {
  const struct {
    int declared;
    int used;
  } lengths[] = {{19, 19}, {64, 19}, {8, 8}, {1, 1}, {0, 0}, {-5, 0}};
  for (const auto& l : lengths) {
    inst.declared_report_length = l.declared;
    EXPECT_EQ(link.TransferLength(), l.used) << l.declared;
  }
}

TEST_F(SendCommandTest, LongerDeclaredLengthNeverOverrunsTheBuffers) {
  inst.declared_report_length = 64;  // the sim refuses anything but 64, so every transfer fails
  EXPECT_FALSE(link.SendCommand(cmdReadCell, 0));
  EXPECT_EQ(Pattern(), "s s g g g");
  for (const auto& t : inst.Traffic()) EXPECT_EQ(t.size, kReportSize);
  EXPECT_EQ(panel.log, (QStringList{"Повтор команды 21", kReadFailed, "Ошибка протокола 21"}));
}

TEST_F(SendCommandTest, ShorterDeclaredLengthLeavesTheStatusPresetBusy) {
  inst.declared_report_length = 8;
  for (int i = 8; i < kReportSize; ++i) link.InReport[i] = 0xEE;
  EXPECT_FALSE(link.SendCommand(cmdReadCell, 0));
  // Byte 18 never arrives: each successful read leaves the pre-set 2, which counts as busy.
  EXPECT_EQ(Pattern(), "S G G G");
  for (const auto& t : inst.Traffic()) EXPECT_EQ(t.size, 8);
  EXPECT_EQ(panel.pauses, (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(panel.log, QStringList{"команда 21"});
  EXPECT_EQ(link.InReport[18], 2);
  for (int i = 8; i < 18; ++i) EXPECT_EQ(link.InReport[i], 0xEE) << i;
  // The command code sits in byte 18, past the 8 bytes sent, so the instrument sees no command.
  EXPECT_EQ(inst.CommandsReceived(), 0);
}

// The first, second and third read of a cycle preset byte 18 to 2, 1 and 3. With one failed read,
// the second succeeds without delivering that byte and the callback sees 1. All three values count
// as busy, hence the false result.
TEST_F(SendCommandTest, EachReadOfACycleHasItsOwnBusyPreset) {
  inst.declared_report_length = 8;  // reads succeed without delivering byte 18
  const struct {
    int failed_reads;
    uint8_t preset;
  } cases[] = {{0, 2}, {1, 1}, {2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed_reads);
    inst.ClearTraffic();
    inst.faults.fail_reads = c.failed_reads;
    std::vector<int> seen;
    armed = inst.WatchTransfers([this, &seen](const sim::Transfer&) {
      const auto& t = inst.Traffic().back();
      if (t.kind == sim::Transfer::Get && t.ok) seen.push_back(link.InReport[18]);
    });
    EXPECT_FALSE(link.SendCommand(cmdReadCell, 0));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), c.preset);
    // The callback holds a reference to seen, which dies with this pass, so it is removed first.
    armed.Reset();
  }
}

// No transfer is made for length 0, yet the usual retries run, so the log matches that of an
// instrument failing them all.
TEST_F(SendCommandTest, ZeroLengthFailsEveryTransferWithoutTouchingTheDevice) {
  inst.declared_report_length = 0;
  EXPECT_FALSE(link.SendCommand(cmdReadCell, 0));
  EXPECT_TRUE(inst.Traffic().empty());
  EXPECT_EQ(inst.CapsQueries(), 5);  // two sends and three reads, each asked first
  EXPECT_EQ(panel.log, (QStringList{"Повтор команды 21", kReadFailed, "Ошибка протокола 21"}));
}

// The reads fail without reaching the instrument, so Pattern stays at S. The two pauses follow the
// first and second read; with no echo to compare, no box opens although verify is 1.
TEST_F(SendCommandTest, InstrumentGoneAfterTheSendFailsLikeASilentOne) {
  inst.faults.vanish_after = 1;
  EXPECT_FALSE(link.SendCommand(cmdWriteCell, 1));
  EXPECT_FALSE(backend.IsPlugged(key));
  EXPECT_EQ(Pattern(), "S");
  EXPECT_EQ(panel.pauses, (std::vector<int>{10, 10}));
  EXPECT_EQ(panel.log, (QStringList{kReadFailed, "Ошибка протокола 20"}));
  EXPECT_TRUE(panel.boxes.empty());
}

}  // namespace
}  // namespace qx14::testing

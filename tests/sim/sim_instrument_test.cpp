// The simulated instrument on its own: its answers to the command set and its faults, driven
// with raw feature reports the way a host would send them.

#include "sim/sim_instrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "device/commands.h"
#include "device/hid_backend.h"
#include "firmware/image_store.h"
#include "tests/support/param_name.h"

namespace qx14::sim {
namespace {

using Report = std::array<uint8_t, kSimReportSize>;

// Lays out a command the way the instrument reads it: arguments from byte 1 on, the code in byte
// 18, zeros between. {0x03, 0xFF, 0x5A} fills bytes 1 to 3. At most 17 arguments fit; an
// eighteenth would be overwritten by the code, and more would run past the array.
Report Command(uint8_t code, const std::vector<uint8_t>& args = {}) {
  Report r{};
  int i = 1;
  for (uint8_t a : args) r[i++] = a;
  r[18] = code;
  return r;
}

// Sends a command report and reads the reply once.
Report Exchange(Instrument& inst, const Report& command) {
  // These checks do not stop the test. If a transfer fails, the caller still gets a reply, zeroed
  // unless the read filled it, so later checks may fail as well.
  EXPECT_TRUE(inst.SetFeature(command.data(), kSimReportSize));
  Report reply{};
  EXPECT_TRUE(inst.GetFeature(reply.data(), kSimReportSize));
  return reply;
}

// For commands that take two arguments and answer with one byte, which arrives in byte 1 of the
// reply.
uint8_t Answer(Instrument& inst, uint8_t code, uint8_t arg1, uint8_t arg2) {
  return Exchange(inst, Command(code, {arg1, arg2}))[1];
}

// The offset within the page goes in byte 1 and sixteen rising values in bytes 2 to 17, which
// leaves byte 18 for the code. Values wrap at 256, so the pattern stays valid for any first value.
Report Chunk(uint8_t offset, uint8_t first_value) {
  Report r = Command(cmdLoadChunk, {offset});
  for (int k = 0; k < 16; ++k) r[2 + k] = static_cast<uint8_t>(first_value + k);
  return r;
}

TEST(SimInstrument, DefaultCells) {
  Instrument inst;
  // Unnamed settings cells hold the low byte of their address.
  for (int a : {0, 1, 255, 256, 831, 900, 2047}) EXPECT_EQ(inst.Cell(static_cast<uint16_t>(a)), a & 0xFF) << a;
  EXPECT_EQ(inst.VersionText(), "D1.44");
  EXPECT_EQ(inst.Cell(cellFirmwareValid), 1);
  EXPECT_EQ(inst.Cell(cellCapacitanceU), 1);
  EXPECT_EQ(inst.Cell(cellAutoSave), 1);
  EXPECT_EQ(inst.Cell(cellRework), 0);
  EXPECT_EQ(inst.Cell(cellMenuSwap), 0);
  // 8.0 as a binary32, least significant byte first.
  const uint8_t scale[] = {0x00, 0x00, 0x00, 0x41};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(inst.Cell(static_cast<uint16_t>(cellBatteryScale + i)), scale[i]);
  // ASSERT stops at the first wrong byte; otherwise a fault in the erased state could print up to
  // 65536 failures.
  for (uint8_t b : inst.Flash()) ASSERT_EQ(b, 0xFF);
  EXPECT_EQ(inst.Flash().size(), 65536u);
}

TEST(SimInstrument, ReplyEchoesBytes3To17AndReportsDone) {
  Instrument inst;
  // Bytes 1 and 2 are set as well but not compared below, because the reply uses them for answers;
  // only bytes 3 to 17 come back as sent.
  Report cmd = Command(cmdPollStart, {0x11, 0x18});
  for (int k = 3; k <= 17; ++k) cmd[k] = static_cast<uint8_t>(0xA0 + k);
  const Report reply = Exchange(inst, cmd);
  EXPECT_EQ(reply[0], 0);
  // Byte 18 changes its meaning with the direction: it holds the command code when sent, and in a
  // reply 0 says that the command is done.
  EXPECT_EQ(reply[18], 0);
  for (int k = 3; k <= 17; ++k) EXPECT_EQ(reply[k], cmd[k]) << "byte " << k;
  // Every later read returns the same reply until the next command.
  Report again{};
  ASSERT_TRUE(inst.GetFeature(again.data(), kSimReportSize));
  EXPECT_EQ(again, reply);
  EXPECT_EQ(inst.CommandsReceived(), 1);
}

TEST(SimInstrument, IdentityAnswersGiveTheExampleIdentity) {
  Instrument inst;
  std::vector<uint8_t> answers;
  answers.push_back(Answer(inst, cmdInfoByte, 0x00, 0x93));
  // The answers have to be asked for in exactly this order. After the leading 3, the eleven bank A
  // indexes give 1 to 11, the five bank B indexes give 12 to 16 and the last info byte gives 17,
  // so a swapped or shifted index breaks the run.
  for (uint8_t i : {8, 9, 10, 11, 12, 13, 16, 18, 19, 20, 21}) answers.push_back(Answer(inst, cmdIdBankA, i, 0));
  for (uint8_t i : {0, 1, 2, 4, 5}) answers.push_back(Answer(inst, cmdIdBankB, i, 0));
  answers.push_back(Answer(inst, cmdInfoByte, 0x01, 0xD0));
  std::vector<uint8_t> expected{3};
  for (uint8_t v = 0x01; v <= 0x11; ++v) expected.push_back(v);
  EXPECT_EQ(answers, expected);
}

TEST(SimInstrument, CellWriteThenRead) {
  Instrument inst;
  // The cell address goes high byte first: 0x03, 0xFF is 3 * 256 + 255 = 1023. The value follows
  // in byte 3.
  Report write = Command(cmdWriteCell, {0x03, 0xFF, 0x5A});
  Exchange(inst, write);
  EXPECT_EQ(inst.Cell(1023), 0x5A);
  EXPECT_EQ(Answer(inst, cmdReadCell, 0x03, 0xFF), 0x5A);
  // This cell was not written, so it still holds the low byte of its address, which shows that the
  // write did not spill over.
  EXPECT_EQ(Answer(inst, cmdReadCell, 0x00, 0x7B), 0x7B);
  EXPECT_EQ(Answer(inst, cmdReadCell, 0x03, 0x40), 'D');  // cellVersionText
}

TEST(SimInstrument, MeasureAnswersTheBatteryReadingHighByteFirst) {
  Instrument inst;
  Report reply = Exchange(inst, Command(cmdMeasure, {0x20, 0x01, 0x02}));
  // 3700 is 14 * 256 + 116, so byte 1 is 14 and byte 2 is 116. This is the reverse of the byte
  // order used for chunk sums and image checksums.
  EXPECT_EQ(reply[1] * 256 + reply[2], 3700);
  inst.SetLowBattery(true);
  reply = Exchange(inst, Command(cmdMeasure, {0x20, 0x01, 0x02}));
  EXPECT_EQ(reply[1] * 256 + reply[2], 2400);
}

TEST(SimInstrument, ChunkSumIncludesTheOffsetAndFillsThePageBuffer) {
  Instrument inst;
  const Report reply = Exchange(inst, Chunk(48, 0x10));
  // The offset is part of the sum: 48 plus the bytes 16 to 31, which add up to 376, gives 424.
  // That is 168 in byte 1 and 1 in byte 2, so the case also exercises the high byte.
  unsigned sum = 48;
  for (int k = 0; k < 16; ++k) sum += 0x10 + k;
  EXPECT_EQ(reply[1] + 256u * reply[2], sum);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(inst.PageBuffer()[48 + k], 0x10 + k);
  // Sixteen zero bytes: the sum is the offset alone.
  Report zeros = Command(cmdLoadChunk, {240});
  EXPECT_EQ(Exchange(inst, zeros)[1], 240);
}

TEST(SimInstrument, ChunkPastThePageEndIsRejected) {
  Instrument inst;
  const auto before = inst.PageBuffer();
  // A chunk holds 16 bytes, so 240 is the last offset that fits a page of 256; at 241 one byte
  // would fall outside. The chunk is refused whole: the sum reads 0 and not even the 15 bytes that
  // would fit are stored.
  const Report reply = Exchange(inst, Chunk(241, 0x10));
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[2], 0);
  EXPECT_EQ(inst.PageBuffer(), before);
}

TEST(SimInstrument, CommitStoresThePageOnlyWithTheMarker) {
  Instrument inst;
  for (int offset = 0; offset < 256; offset += 16)
    Exchange(inst, Chunk(static_cast<uint8_t>(offset), static_cast<uint8_t>(offset)));
  Exchange(inst, Command(cmdCommitPage, {5, 13}));
  EXPECT_EQ(inst.Flash()[5 * 256], 0xFF);
  Exchange(inst, Command(cmdCommitPage, {5, kCommitMarker}));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(inst.Flash()[5 * 256 + i], static_cast<uint8_t>(i));
  EXPECT_EQ(inst.Flash()[4 * 256 + 255], 0xFF);
  EXPECT_EQ(inst.Flash()[6 * 256], 0xFF);
}

TEST(SimInstrument, ImageChecksumCoversTheSentPartOfFlashLeastSignificantFirst) {
  Instrument inst;
  for (int offset = 0; offset < 256; offset += 16) Exchange(inst, Chunk(static_cast<uint8_t>(offset), 7));
  // Page 225 covers 0xE100 to 0xE1FF, and the checksum runs over the first 0xE200 bytes, so this
  // page is the last one that counts.
  Exchange(inst, Command(cmdCommitPage, {225, kCommitMarker}));  // the last page the image covers
  std::vector<uint8_t> expected_flash(65536, 0xFF);
  for (int offset = 0; offset < 256; offset += 16)
    for (int k = 0; k < 16; ++k) expected_flash[225 * 256 + offset + k] = static_cast<uint8_t>(7 + k);
  const uint32_t expected = Crc24(expected_flash.data(), 0xE200);
  // Guards the test itself: if the written page did not alter the checksum, the comparisons below
  // would also pass for an instrument that ignored the commit.
  ASSERT_NE(expected, Crc24(std::vector<uint8_t>(0xE200, 0xFF).data(), 0xE200));

  const Report reply = Exchange(inst, Command(cmdImageCrc));
  // The 24-bit checksum is spread over bytes 1 to 3, lowest byte first, and is put back together
  // by shifts of 0, 8 and 16.
  EXPECT_EQ(reply[1] | reply[2] << 8 | reply[3] << 16, static_cast<int>(expected));
  EXPECT_EQ(inst.ImageChecksum(), expected);
  // A page past 0xE200 changes flash but not the checksum.
  Exchange(inst, Command(cmdCommitPage, {226, kCommitMarker}));
  EXPECT_EQ(inst.ImageChecksum(), expected);
}

TEST(SimInstrument, UnknownCommandAndShortReportAreNotExecuted) {
  Instrument inst;
  // The arguments are those of a write of 0 to cell 1023. The send is accepted as a transfer, but
  // a command with an unknown code is neither counted nor carried out.
  Report unknown = Command(26, {0x03, 0xFF, 0x00});
  EXPECT_TRUE(inst.SetFeature(unknown.data(), kSimReportSize));
  EXPECT_EQ(inst.CommandsReceived(), 0);

  // The declared length is lowered to match the 8-byte send below. A mismatch would be refused
  // outright, and the case of a report too short to hold its code would not be reached.
  inst.declared_report_length = 8;
  Report write = Command(cmdWriteCell, {0x03, 0xFF, 0x00});
  EXPECT_TRUE(inst.SetFeature(write.data(), 8));  // accepted, but byte 18 never arrives
  EXPECT_EQ(inst.CommandsReceived(), 0);
  // The cell keeps its initial 1, although both reports carried the arguments to clear it.
  EXPECT_EQ(inst.Cell(cellFirmwareValid), 1);
}

TEST(SimInstrument, TransfersOfAnotherLengthThanDeclaredAreRefused) {
  Instrument inst;
  inst.declared_report_length = 64;
  Report write = Command(cmdWriteCell, {0x03, 0xFF, 0x00});
  Report reply{};
  // The pattern makes it visible if a refused read touches the caller's buffer, which a zeroed
  // buffer would hide.
  reply.fill(0xCC);
  EXPECT_FALSE(inst.SetFeature(write.data(), kSimReportSize));
  EXPECT_FALSE(inst.GetFeature(reply.data(), kSimReportSize));
  EXPECT_EQ(inst.Cell(cellFirmwareValid), 1);
  EXPECT_EQ(reply[0], 0xCC);
  EXPECT_EQ(inst.FeatureReportByteLength(), 64);
}

TEST(SimInstrument, TrafficLogRecordsEveryTransferInOrder) {
  Instrument inst;
  // Only the first read fails; the second one, after the two length queries, succeeds and returns
  // the same command's answer.
  inst.faults.fail_reads = 1;
  const Report cmd = Command(cmdReadCell, {0x00, 0x10});
  inst.FeatureReportByteLength();
  inst.SetFeature(cmd.data(), kSimReportSize);
  Report reply{};
  inst.GetFeature(reply.data(), kSimReportSize);
  inst.FeatureReportByteLength();
  inst.FeatureReportByteLength();
  inst.GetFeature(reply.data(), kSimReportSize);

  const auto& t = inst.Traffic();
  // Length queries get no entry of their own. Each transfer records how many came since the
  // transfer before it: 1 for the send, 0 for the failed read and 2 for the last read, which
  // together make the 3 checked at the end.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, Transfer::Set);
  EXPECT_TRUE(t[0].ok);
  EXPECT_EQ(t[0].bytes, cmd);
  EXPECT_EQ(t[0].caps_queries, 1);
  EXPECT_EQ(t[1].kind, Transfer::Get);
  EXPECT_FALSE(t[1].ok);
  EXPECT_EQ(t[1].caps_queries, 0);
  EXPECT_EQ(t[2].kind, Transfer::Get);
  EXPECT_TRUE(t[2].ok);
  EXPECT_EQ(t[2].bytes[1], 0x10);
  EXPECT_EQ(t[2].size, kSimReportSize);
  EXPECT_EQ(t[2].caps_queries, 2);
  EXPECT_EQ(inst.CapsQueries(), 3);
}

// Each counting fault strikes exactly as often as armed, then the instrument behaves again.
struct CountedFault {
  const char* name;
  int Faults::*counter;
  Faults setting;  // how it strikes
  uint8_t code;
  std::vector<uint8_t> args;
  // True if the exchange shows the fault.
  bool (*struck)(const Instrument& inst, bool sent, bool read, const Report& reply);
  void (*before)(Instrument& inst) = nullptr;  // before each exchange, so that a strike is seen anew
  friend void PrintTo(const CountedFault& f, std::ostream* os) { *os << f.name; }
};

const CountedFault kCountedFaults[] = {
    {"fail_sends",
     &Faults::fail_sends,
     {},
     cmdPollStart,
     {},
     [](const Instrument&, bool sent, bool, const Report&) { return !sent; }},
    {"fail_reads",
     &Faults::fail_reads,
     {},
     cmdPollStart,
     {},
     [](const Instrument&, bool, bool read, const Report&) { return !read; }},
    {"busy_answers",
     &Faults::busy_answers,
     {},
     cmdPollStart,
     {},
     [](const Instrument&, bool, bool, const Report& r) { return r[18] != 0; }},
    {"corrupt_echoes",
     &Faults::corrupt_echoes,
     {},
     cmdWriteCell,
     {0x00, 0x20, 0x33},
     [](const Instrument&, bool, bool, const Report& r) { return r[17] != 0; }},
    {"wrong_chunk_sums",
     &Faults::wrong_chunk_sums,
     {},
     cmdLoadChunk,
     {0x10, 0x01},
     [](const Instrument&, bool, bool, const Report& r) { return r[1] + 256 * r[2] != 0x11; }},
    // Off in the high byte alone: the low byte is right.
    {"wrong_chunk_sums_high_byte",
     &Faults::wrong_chunk_sums,
     [] {
       Faults f;
       f.chunk_sum_error = 256;
       return f;
     }(),
     cmdLoadChunk,
     {0x10, 0x01},
     [](const Instrument&, bool, bool, const Report& r) { return r[1] == 0x11 && r[2] == 0x01; }},
    {"ignore_commits",
     &Faults::ignore_commits,
     {},
     cmdCommitPage,
     {0x00, kCommitMarker},
     [](const Instrument& inst, bool, bool, const Report&) { return inst.Flash()[0] == 0xFF; }},
    {"wrong_checksums",
     &Faults::wrong_checksums,
     {},
     cmdImageCrc,
     {},
     [](const Instrument& inst, bool, bool, const Report& r) {
       return static_cast<uint32_t>(r[1] | r[2] << 8 | r[3] << 16) != inst.ImageChecksum();
     }},
    {"ignore_valid_marks",
     &Faults::ignore_valid_marks,
     {},
     cmdWriteCell,
     {0x03, 0xFF, kFirmwareValid},
     [](const Instrument& inst, bool sent, bool read, const Report& r) {
       // Acknowledged like a stored write, echo included.
       return sent && read && r[18] == 0 && r[3] == kFirmwareValid && inst.Cell(cellFirmwareValid) != kFirmwareValid;
     }},
    // A setting set before each chunk: the chunk wipes it while the fault lasts.
    {"forget_settings",
     &Faults::forget_settings,
     {},
     cmdLoadChunk,
     {0x10, 0x01},
     [](const Instrument& inst, bool, bool, const Report&) { return inst.Cell(cellCapacitanceU) == 0xFF; },
     [](Instrument& inst) { inst.SetCell(cellCapacitanceU, 1); }},
    {"keep_old_cells",
     &Faults::keep_old_cells,
     {},
     cmdWriteCell,
     {0x00, 0x20, 0x33},
     [](const Instrument& inst, bool sent, bool read, const Report& r) {
       // Acknowledged like a stored write, echo included.
       return sent && read && r[18] == 0 && r[3] == 0x33 && inst.Cell(0x20) == 0x20;
     }},
    {"keep_old_cells_of_one_cell",
     &Faults::keep_old_cells,
     [] {
       Faults f;
       f.kept_cell = 0x20;
       return f;
     }(),
     cmdWriteCell,
     {0x00, 0x20, 0x33},
     [](const Instrument& inst, bool, bool, const Report&) { return inst.Cell(0x20) == 0x20; }},
};

class CountedFaults : public ::testing::TestWithParam<CountedFault> {};

TEST_P(CountedFaults, StrikeAsOftenAsArmed) {
  const CountedFault& f = GetParam();
  Instrument inst;
  // Page buffer byte 0 differs from erased flash, so a stored commit is visible; the valid mark is
  // "updating", so a stored mark of 1 is visible.
  Exchange(inst, Chunk(0, 0x00));
  inst.SetCell(cellFirmwareValid, kFirmwareUpdating);
  inst.faults = f.setting;
  inst.faults.*f.counter = 2;
  std::vector<bool> struck;
  for (int i = 0; i < 3; ++i) {
    if (f.before) f.before(inst);
    const Report cmd = Command(f.code, f.args);
    const bool sent = inst.SetFeature(cmd.data(), kSimReportSize);
    Report reply{};
    const bool read = inst.GetFeature(reply.data(), kSimReportSize);
    struck.push_back(f.struck(inst, sent, read, reply));
  }
  EXPECT_EQ(struck, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(inst.faults.*f.counter, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CountedFaults, ::testing::ValuesIn(kCountedFaults), qx14::testing::RowName());

// The fault table: every field once, counters idle at 0, the position at -1; a fresh set of
// faults has nothing pending, and any one armed fault is pending.
TEST(SimInstrument, FaultTableCoversEveryFault) {
  const Faults none;
  EXPECT_FALSE(none.Pending());
  std::vector<int Faults::*> seen;
  for (const FaultKind& k : kFaultKinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(none.*k.field, k.Idle());
    // Comparing member pointers catches a field that is listed twice, even under two different
    // names.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), k.field), 0);
    seen.push_back(k.field);
    Faults armed;
    // Either value differs from the idle one, which is 0 for a counter and -1 for a position.
    armed.*k.field = k.counted ? 1 : 3;
    EXPECT_TRUE(armed.Pending());
    EXPECT_TRUE(k.Armed(armed));
    EXPECT_NE(armed, none);
  }
}

// Subscriptions end with their scope, may end themselves while they run, and a hook that starts
// another sees the transfers from the next one on.
TEST(SimInstrument, TransferWatchesAreScoped) {
  Instrument inst;
  const Report cmd = Command(cmdPollStart);
  std::vector<std::string> seen;
  Instrument::Subscription second;
  // The hook captures both subscriptions by reference, so they are declared before it can run. It
  // ends its own subscription and then goes on using its captures, so the instrument must keep a
  // running hook alive until it returns.
  Instrument::Subscription first = inst.WatchTransfers([&](const Transfer& t) {
    seen.push_back(t.kind == Transfer::Set ? "first S" : "first G");
    first.Reset();
    second = inst.WatchTransfers([&](const Transfer&) { seen.push_back("second"); });
  });
  {
    Instrument::Subscription scoped = inst.WatchTransfers([&](const Transfer&) { seen.push_back("scoped"); });
    EXPECT_EQ(inst.Watchers(), 2);
    inst.SetFeature(cmd.data(), kSimReportSize);
  }
  Report reply{};
  inst.GetFeature(reply.data(), kSimReportSize);
  // The send reaches "first" and "scoped". "second" is added during that send and is not called
  // for it. By the read, "first" has ended itself and "scoped" has left its block, so only
  // "second" sees it.
  EXPECT_EQ(seen, (std::vector<std::string>{"first S", "scoped", "second"}));
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(inst.Watchers(), 1);
  second.Reset();
  EXPECT_EQ(inst.Watchers(), 0);
}

TEST(SimInstrument, ASubscriptionMayOutliveItsInstrument) {
  Instrument::Subscription watch;
  {
    Instrument inst;
    watch = inst.WatchTransfers([](const Transfer&) {});
    EXPECT_TRUE(watch);
  }
  // The subscription notices by itself that its instrument is gone and reads as false; the Reset
  // that follows must then do nothing.
  EXPECT_FALSE(watch);
  watch.Reset();
}

TEST(SimInstrument, CorruptEchoStillExecutesTheCommand) {
  Instrument inst;
  inst.faults.corrupt_echoes = 1;
  // Byte 3 carries the value written, so its echo comes back inverted: 0x33 becomes 0xCC. The
  // fault touches the reply only, and the cell still receives 0x33.
  inst.faults.corrupt_echo_byte = 3;
  const Report reply = Exchange(inst, Command(cmdWriteCell, {0x00, 0x20, 0x33}));
  EXPECT_EQ(reply[3], 0x33 ^ 0xFF);
  EXPECT_EQ(inst.Cell(0x20), 0x33);
}

// Only the mark of valid firmware is ignored, and only that spends the fault.
TEST(SimInstrument, IgnoredValidMarkSparesEveryOtherWrite) {
  struct Case {
    const char* name;
    uint16_t cell;
    uint8_t value;
  };
  const Case cases[] = {
      {"the updating mark", cellFirmwareValid, kFirmwareUpdating},
      {"another value in the mark's cell", cellFirmwareValid, 0},
      {"1 into the next cell", cellFirmwareValid + 1, kFirmwareValid},
      {"1 into a version cell", cellVersionText, kFirmwareValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instrument inst;
    inst.SetCell(cellFirmwareValid, 7);
    inst.SetCell(c.cell, 7);
    inst.faults.ignore_valid_marks = 1;
    Exchange(inst,
             Command(cmdWriteCell, {static_cast<uint8_t>(c.cell >> 8), static_cast<uint8_t>(c.cell & 0xFF), c.value}));
    EXPECT_EQ(inst.Cell(c.cell), c.value);
    EXPECT_EQ(inst.faults.ignore_valid_marks, 1);
  }
}

// A new firmware that forgets its settings: every cell of 0..2047 reads 0xFF after the update's
// first chunk, but those the update writes itself, which keep what they held (the "updating" mark
// written before the chunk among them); cells past the settings and flash are not settings.
TEST(SimInstrument, ForgottenSettingsSpareTheUpdatesOwnCells) {
  Instrument inst;
  inst.SetCell(cellFirmwareValid, kFirmwareUpdating);
  inst.SetCell(cellPostUpdate, 0x5C);
  inst.SetCell(kSettingsCells, 0x42);
  inst.faults.forget_settings = 1;
  Exchange(inst, Chunk(0, 0x30));
  for (int a = 0; a < kSettingsCells; ++a) {
    const bool own = (a >= cellVersionText && a < cellVersionText + kVersionTextLength) || a == cellPostUpdate ||
                     a == cellFirmwareValid;
    if (!own) {
      ASSERT_EQ(inst.Cell(static_cast<uint16_t>(a)), 0xFF) << a;
    }
  }
  EXPECT_EQ(inst.VersionText(), "D1.44");
  EXPECT_EQ(inst.Cell(cellPostUpdate), 0x5C);
  EXPECT_EQ(inst.Cell(cellFirmwareValid), kFirmwareUpdating);
  EXPECT_EQ(inst.Cell(kSettingsCells), 0x42);
  // The chunk itself is taken as ever.
  EXPECT_EQ(inst.PageBuffer()[0], 0x30);
  EXPECT_FALSE(inst.faults.Pending());
}

// A kept cell: only writes to it spend the fault; every other cell takes its write.
TEST(SimInstrument, OneKeptCellSparesTheOthers) {
  Instrument inst;
  inst.faults.keep_old_cells = 1;
  inst.faults.kept_cell = cellCapacitanceU;
  for (uint16_t cell : {uint16_t(cellCapacitanceU - 1), uint16_t(cellCapacitanceU + 1), cellFirmwareValid})
    Exchange(inst, Command(cmdWriteCell, {static_cast<uint8_t>(cell >> 8), static_cast<uint8_t>(cell & 0xFF), 0x66}));
  EXPECT_EQ(inst.Cell(cellCapacitanceU - 1), 0x66);
  EXPECT_EQ(inst.Cell(cellCapacitanceU + 1), 0x66);
  EXPECT_EQ(inst.Cell(cellFirmwareValid), 0x66);
  EXPECT_EQ(inst.faults.keep_old_cells, 1);
  const Report reply = Exchange(inst, Command(cmdWriteCell, {0x03, 0x58, 0x00}));
  EXPECT_EQ(reply[3], 0x00);
  EXPECT_EQ(inst.Cell(cellCapacitanceU), 1);
  EXPECT_FALSE(inst.faults.Pending());
}

TEST(SimInstrument, PlatformErrorsThrowOnSendsAndReadsAndTakePrecedence) {
  Instrument inst;
  // Sends and reads draw on the same count: the first send and the first read each use one. The
  // failed send stays armed meanwhile and strikes on the third transfer, so only the fourth
  // carries out the write.
  inst.faults.platform_errors = 2;
  inst.faults.fail_sends = 1;
  const Report cmd = Command(cmdWriteCell, {0x00, 0x20, 0x33});
  Report reply{};
  EXPECT_THROW(inst.SetFeature(cmd.data(), kSimReportSize), HidError);
  EXPECT_THROW(inst.GetFeature(reply.data(), kSimReportSize), HidError);
  EXPECT_FALSE(inst.SetFeature(cmd.data(), kSimReportSize));  // then the armed failed send
  EXPECT_TRUE(inst.SetFeature(cmd.data(), kSimReportSize));
  EXPECT_EQ(inst.Cell(0x20), 0x33);
  EXPECT_EQ(inst.CommandsReceived(), 1);
  // Transfers that threw are logged too, marked as such, which keeps the log in step with the
  // calls made.
  ASSERT_EQ(inst.Traffic().size(), 4u);
  EXPECT_TRUE(inst.Traffic()[0].threw);
  EXPECT_TRUE(inst.Traffic()[1].threw);
  EXPECT_FALSE(inst.Traffic()[2].threw);
}

TEST(SimInstrument, VanishesAfterTheArmedNumberOfCommands) {
  Instrument inst;
  int vanished = 0;
  inst.on_vanish = [&] { ++vanished; };
  inst.faults.vanish_after = 2;
  const Report cmd = Command(cmdPollStart);
  EXPECT_TRUE(inst.SetFeature(cmd.data(), kSimReportSize));
  Report reply{};
  EXPECT_TRUE(inst.GetFeature(reply.data(), kSimReportSize));  // reads do not count
  EXPECT_EQ(vanished, 0);
  EXPECT_TRUE(inst.SetFeature(cmd.data(), kSimReportSize));  // the second command is received
  EXPECT_EQ(vanished, 1);
  EXPECT_EQ(inst.faults.vanish_after, -1);

  // Armed at 0: the very next transfer finds it gone.
  inst.faults.vanish_after = 0;
  EXPECT_FALSE(inst.GetFeature(reply.data(), kSimReportSize));
  EXPECT_EQ(vanished, 2);
}

}  // namespace
}  // namespace qx14::sim

// QX14_SIM_FAULT=NAME@K: the fault on simulated instrument K alone, so that a run over several
// instruments can show that one fault stays with its instrument; K is bounded by the instruments
// plugged. And the report of one instrument, as a child of qx14ctl --all prints it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/commands.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"
#include "tests/support/param_name.h"

namespace qx14::sim {
namespace {

using Variables = std::map<std::string, std::string>;

// The returned lookup holds a reference to the map, so the map must outlive it; both callers use a
// variable set that lives beyond the ReadSimSettings call. A name missing from the map gives
// nullopt, which is how a row leaves a variable unset.
VariableLookup LookupIn(const Variables& variables) {
  return [&variables](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

struct TargetCase {
  const char* name;
  Variables variables;
  std::string fault;     // read when `error` is empty
  // 0 stands for a value without '@', where the fault is on every instrument; numbers from 1 name
  // a single one. So "chunk-sum" reads as 0 and "chunk-sum@2" as 2.
  int fault_instrument;  // read when `error` is empty
  std::string error;     // the whole refusal
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// Builds the refusal that the test compares character for character, so a change to the parser's
// wording must be made here too. The whole value is quoted, and the upper bound is the number of
// instruments plugged: ("chunk-sum@4", 3) ends in "from 1 to 3".
std::string NotATarget(const char* value, int instruments) {
  return std::string("QX14_SIM_FAULT: '") + value +
         "' is not a fault of the simulator followed by '@' and an instrument from 1 to " + std::to_string(instruments);
}

class FaultTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(FaultTarget, IsTakenWithinTheInstrumentsAndRefusedOtherwise) {
  const TargetCase& c = GetParam();
  std::string error;
  const std::optional<SimSettings> read = ReadSimSettings(LookupIn(c.variables), &error);
  if (c.error.empty()) {
    // Stops the test here on a refusal, because the next lines dereference the optional; the
    // parser's own message is printed as the reason.
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(read->fault, c.fault);
    EXPECT_EQ(read->fault_instrument, c.fault_instrument);
  } else {
    EXPECT_FALSE(read.has_value());
    EXPECT_EQ(error, c.error);
  }
}

constexpr char kInstruments[] = "QX14_SIM_INSTRUMENTS";
constexpr char kFault[] = "QX14_SIM_FAULT";

// The rows sit on both sides of each bound: with three instruments @3 is taken while @0 and @4 are
// refused, and with the count unset the bound is 1, so @1 is taken and @2 refused. Rows that
// expect a refusal fill the fault with "" and 0, which the test does not read.
INSTANTIATE_TEST_SUITE_P(
    Sim, FaultTarget,
    ::testing::Values(
        TargetCase{"EveryInstrument", {{kInstruments, "3"}, {kFault, "chunk-sum"}}, "chunk-sum", 0, ""},
        TargetCase{"Second", {{kInstruments, "3"}, {kFault, "chunk-sum@2"}}, "chunk-sum", 2, ""},
        TargetCase{"Last", {{kInstruments, "3"}, {kFault, "silent@3"}}, "silent", 3, ""},
        TargetCase{"OneInstrumentByDefault", {{kFault, "checksum@1"}}, "checksum", 1, ""},
        TargetCase{"LeadingZero", {{kInstruments, "3"}, {kFault, "checksum@02"}}, "checksum", 2, ""},
        TargetCase{"BeyondTheInstruments",
                   {{kInstruments, "3"}, {kFault, "chunk-sum@4"}},
                   "",
                   0,
                   NotATarget("chunk-sum@4", 3)},
        TargetCase{"BeyondTheDefaultOne", {{kFault, "chunk-sum@2"}}, "", 0, NotATarget("chunk-sum@2", 1)},
        TargetCase{"Zero", {{kInstruments, "3"}, {kFault, "chunk-sum@0"}}, "", 0, NotATarget("chunk-sum@0", 3)},
        TargetCase{"NoNumber", {{kInstruments, "3"}, {kFault, "chunk-sum@"}}, "", 0, NotATarget("chunk-sum@", 3)},
        TargetCase{"Word", {{kInstruments, "3"}, {kFault, "chunk-sum@two"}}, "", 0, NotATarget("chunk-sum@two", 3)},
        TargetCase{"Negative", {{kInstruments, "3"}, {kFault, "chunk-sum@-1"}}, "", 0, NotATarget("chunk-sum@-1", 3)},
        TargetCase{"Twice", {{kInstruments, "3"}, {kFault, "chunk-sum@1@2"}}, "", 0, NotATarget("chunk-sum@1@2", 3)},
        TargetCase{"NoName", {{kInstruments, "3"}, {kFault, "@2"}}, "", 0, NotATarget("@2", 3)},
        // An unknown name is refused as before, the whole value quoted.
        TargetCase{"UnknownName",
                   {{kInstruments, "3"}, {kFault, "nonsense@2"}},
                   "",
                   0,
                   "QX14_SIM_FAULT: 'nonsense@2' is not a fault of the simulator (chunk-sum, checksum, "
                   "mid-update-error, mark-ignored, silent, forget-settings, cell-keeps-old)"}),
    qx14::testing::RowName{});

TEST(SimRigFaultTarget, OnlyTheNamedInstrumentCarriesTheFault) {
  SimSettings settings;
  settings.instruments = 3;
  settings.fault = "silent";
  // Counted from 1, unlike the index of InstrumentAt: instrument 2 is index 1, hence the
  // comparison with i != 1 below.
  settings.fault_instrument = 2;
  SimRig rig(settings);
  ASSERT_EQ(rig.InstrumentCount(), 3u);
  for (size_t i = 0; i < rig.InstrumentCount(); ++i) {
    SCOPED_TRACE(i);
    uint8_t reply[kSimReportSize] = {};
    EXPECT_EQ(rig.InstrumentAt(i).GetFeature(reply, kSimReportSize), i != 1);
  }
}

// The two faults of the instrument's memory, named in the variable alike: each strikes where the
// update begins (the "updating" mark, then the first chunk), on the instruments it names only.
struct MemoryFaultCase {
  const char* name;
  const char* fault;  // QX14_SIM_FAULT
  // Looks at the cells themselves after both commands, since the replies are the same whether or
  // not the fault struck.
  bool (*struck)(const Instrument& inst);
  std::vector<bool> struck_on;  // sim-1, sim-2, sim-3
  friend void PrintTo(const MemoryFaultCase& c, std::ostream* os) { *os << c.name; }
};

// Two ordinary settings must read 0xFF while the mark just written and the version text survive.
// Without the last two checks, a fault that wiped every cell would pass as well.
bool SettingsForgotten(const Instrument& inst) {
  return inst.Cell(cellCapacitanceU) == 0xFF && inst.Cell(cellBatteryScale) == 0xFF &&
         inst.Cell(cellFirmwareValid) == kFirmwareUpdating && inst.VersionText() == "D1.44";
}
// The mark was the first cell written: it answered as taken and still says valid firmware.
bool MarkKeptOld(const Instrument& inst) { return inst.Cell(cellFirmwareValid) == kFirmwareValid; }

class MemoryFaults : public ::testing::TestWithParam<MemoryFaultCase> {};

TEST_P(MemoryFaults, StrikeTheNamedInstrumentsAsAnUpdateBegins) {
  const MemoryFaultCase& c = GetParam();
  // A named variable rather than a temporary, as LookupIn keeps a reference to it.
  const Variables variables{{kInstruments, "3"}, {kFault, c.fault}};
  std::string error;
  const std::optional<SimSettings> settings = ReadSimSettings(LookupIn(variables), &error);
  ASSERT_TRUE(settings.has_value()) << error;
  SimRig rig(*settings);
  std::vector<bool> struck;
  for (size_t i = 0; i < rig.InstrumentCount(); ++i) {
    Instrument& inst = rig.InstrumentAt(i);
    uint8_t reply[kSimReportSize] = {};
    // Byte 0 stays 0, then come the cell address, high byte first, and the value. Cell 1023 is
    // sent as 0x03, 0xFF.
    uint8_t mark[kSimReportSize] = {0, cellFirmwareValid >> 8, cellFirmwareValid & 0xFF, kFirmwareUpdating};
    mark[18] = cmdWriteCell;
    // Byte 1 is the offset in the page, here 0, and the data starts at byte 2 with 0x12; the other
    // data bytes are zero.
    uint8_t chunk[kSimReportSize] = {0, 0, 0x12};
    chunk[18] = cmdLoadChunk;
    // The order matters: the mark has to be in its cell before the chunk sets off the wipe, or
    // SettingsForgotten could not tell that the wipe spares it. Both arrays decay to pointers in
    // this list, so the length is passed separately.
    for (const uint8_t* command : {mark, chunk}) {
      ASSERT_TRUE(inst.SetFeature(command, kSimReportSize));
      ASSERT_TRUE(inst.GetFeature(reply, kSimReportSize));
      EXPECT_EQ(reply[18], 0) << "answered as done";
    }
    // Collected for all instruments and compared once, so that a failure shows the whole pattern,
    // such as {false, true, false} for "@2".
    struck.push_back(c.struck(inst));
  }
  EXPECT_EQ(struck, c.struck_on);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, MemoryFaults,
    ::testing::Values(MemoryFaultCase{"ForgetSettings", "forget-settings", SettingsForgotten, {true, true, true}},
                      MemoryFaultCase{
                          "ForgetSettingsOnTheSecond", "forget-settings@2", SettingsForgotten, {false, true, false}},
                      MemoryFaultCase{"CellKeepsOld", "cell-keeps-old", MarkKeptOld, {true, true, true}},
                      MemoryFaultCase{"CellKeepsOldOnTheThird", "cell-keeps-old@3", MarkKeptOld, {false, false, true}}),
    qx14::testing::RowName{});

TEST(SimRigReport, NamesOnlyTheInstrumentAskedFor) {
  SimSettings settings;
  settings.instruments = 3;
  settings.report = true;
  SimRig rig(settings);
  // Index 1 is sim-2. The value differs from the 1 that an untouched instrument holds, so the
  // report must read this cell to print 136.
  rig.InstrumentAt(1).SetCell(cellFirmwareValid, 136);
  struct Row {
    std::string key;
    std::string printed;
  };
  // Ends before the checksum's value, so the test does not depend on how that is computed or
  // printed.
  const std::string line2 = "sim-2: firmware-valid 136, version D1.44, image checksum ";
  for (const Row& row : {Row{"sim-2", line2}, Row{"sim-3", "sim-3: firmware-valid 1, version D1.44, "}}) {
    SCOPED_TRACE(row.key);
    ::testing::internal::CaptureStderr();
    rig.Report(row.key);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(printed.rfind(row.printed, 0), 0u) << printed;
    // A single newline shows that no other instrument's line was printed along with the one asked
    // for.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  }
  ::testing::internal::CaptureStderr();
  // Without a key every instrument reports: three lines, one of them the same sim-2 line as
  // before.
  rig.Report();
  const std::string all = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
  EXPECT_NE(all.find(line2), std::string::npos) << all;
}

}  // namespace
}  // namespace qx14::sim

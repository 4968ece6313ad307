// The QX14_SIM_* variables: each value within its bounds is taken, everything else is refused
// with the variable's name; the named faults and what the settings put into an instrument.

#include "sim/sim_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "device/commands.h"
#include "device/hid_backend.h"
#include "tests/support/param_name.h"

namespace qx14::sim {
namespace {

using Variables = std::map<std::string, std::string>;

}  // namespace

// Stays in qx14::sim itself, outside the unnamed namespaces on both sides of it: GoogleTest finds
// PrintTo by argument-dependent lookup in the namespace of SimSettings, and that lookup does not
// look inside an unnamed namespace nested there.
void PrintTo(const SimSettings& s, std::ostream* os) {
  *os << "{instruments " << s.instruments << ", low_battery " << s.low_battery << ", latency_us " << s.latency_us
      << ", fault '" << s.fault << "', physical " << s.physical << ", no_access " << s.no_access << ", report "
      << s.report << "}";
}

namespace {

// The returned lookup holds a reference to `variables`, so the map must outlive it; a temporary
// map stored this way would dangle.
VariableLookup LookupIn(const Variables& variables) {
  return [&variables](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    // A name missing from the map reads as unset, while one mapped to "" reads as set but empty.
    // The table has rows for both, and both must end in the defaults.
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// Starts from default settings and lets `change` alter them, so a row names only the fields that
// should differ, and the comparison of the whole struct also catches a variable that touched some
// other field.
SimSettings With(const std::function<void(SimSettings&)>& change) {
  SimSettings s;
  change(s);
  return s;
}

// One row: the variables that are set and the one outcome expected of them. A row with a non-empty
// `error` never has its `settings` compared, which is why the refused rows pass {} there.
struct VariableCase {
  const char* name;
  Variables variables;
  SimSettings settings;  // what is read when `error` is empty
  std::string error;     // the whole refusal
  // Without this GoogleTest would print a row as raw bytes, as the struct has no output operator.
  friend void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }
};

const SimSettings kDefaults{};

// The refusal is compared in full, with the value quoted exactly as given and the lower bound
// fixed at 0. For example, "-5" for the latency gives "QX14_SIM_LATENCY_US: '-5' is not a whole
// number from 0 to 100000".
std::string NotANumber(const char* variable, const char* value, int max) {
  return std::string(variable) + ": '" + value + "' is not a whole number from 0 to " + std::to_string(max);
}
// Flags are stricter than numbers: "01" is refused here although "02" is accepted as a count of
// instruments.
std::string NotAFlag(const char* variable, const char* value) {
  return std::string(variable) + ": '" + value + "' is not 0 or 1";
}
// The fault names are written out by hand, in order, and not built from NamedFaults(). Adding,
// renaming or reordering a fault in the refusal therefore needs the same change here.
std::string NotAFault(const char* value) {
  return std::string("QX14_SIM_FAULT: '") + value +
         "' is not a fault of the simulator (chunk-sum, checksum, mid-update-error, mark-ignored, silent, "
         "forget-settings, cell-keeps-old)";
}

class SimVariables : public ::testing::TestWithParam<VariableCase> {};

TEST_P(SimVariables, AreTakenWithinTheirBoundsAndRefusedOtherwise) {
  const VariableCase& c = GetParam();
  std::string error;
  const std::optional<SimSettings> read = ReadSimSettings(LookupIn(c.variables), &error);
  // An empty `error` marks a row whose variables must be accepted.
  if (c.error.empty()) {
    // Must be an ASSERT: the next check dereferences the optional, which is undefined when it is
    // empty. The refusal is printed to show why the read failed.
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(*read, c.settings);
  } else {
    EXPECT_FALSE(read.has_value());
    EXPECT_EQ(error, c.error);
  }
}

// These names serve twice in a row, as the key looked up and as the start of the expected refusal,
// so the two cannot drift apart.
constexpr char kInstruments[] = "QX14_SIM_INSTRUMENTS";
constexpr char kLatency[] = "QX14_SIM_LATENCY_US";
constexpr char kLowBattery[] = "QX14_SIM_LOW_BATTERY";
constexpr char kPhysical[] = "QX14_SIM_PHYSICAL";
constexpr char kNoAccess[] = "QX14_SIM_NO_ACCESS";
constexpr char kReport[] = "QX14_SIM_REPORT";
constexpr char kFault[] = "QX14_SIM_FAULT";
constexpr char kVersion[] = "QX14_SIM_VERSION";

// The length counts characters after decoding, not bytes. "\x1b[2J\xc3\xbf" is six bytes but five
// characters, and its last pair becomes the single byte FF. "D1.4\xd0\x96" also has five
// characters, but the last is U+0416, above U+00FF, so it is refused.
std::string NotAVersion(const char* value) {
  return std::string("QX14_SIM_VERSION: '") + value + "' is not five characters from U+0000 to U+00FF";
}

// Rows come in pairs around each bound: 32 instruments are taken and 33 refused, 100000
// microseconds taken and 100001 refused. The value of twenty nines does not fit even in 64 bits,
// so it shows that overflow ends in a refusal and not in a wrapped number that happens to be in
// range.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimVariables,
    ::testing::Values(
        VariableCase{"NothingSet", {}, kDefaults, ""},
        VariableCase{"EveryOneGood",
                     {{kInstruments, "3"},
                      {kLowBattery, "1"},
                      {kLatency, "1000"},
                      {kFault, "mid-update-error"},
                      {kPhysical, "1"},
                      {kNoAccess, "1"},
                      {kReport, "1"}},
                     With([](SimSettings& s) {
                       // The four flags are all true here, so two of them swapped would go
                       // unnoticed in this row; the rows that switch on one flag alone catch that.
                       s.instruments = 3;
                       s.low_battery = true;
                       s.latency_us = 1000;
                       s.fault = "mid-update-error";
                       s.physical = true;
                       s.no_access = true;
                       s.report = true;
                     }),
                     ""},
        // Instruments: 0 to 32.
        VariableCase{"InstrumentsNone", {{kInstruments, "0"}}, With([](SimSettings& s) { s.instruments = 0; }), ""},
        VariableCase{
            "InstrumentsAtTheBound", {{kInstruments, "32"}}, With([](SimSettings& s) { s.instruments = 32; }), ""},
        VariableCase{
            "InstrumentsLeadingZero", {{kInstruments, "02"}}, With([](SimSettings& s) { s.instruments = 2; }), ""},
        VariableCase{"InstrumentsBeyondTheBound", {{kInstruments, "33"}}, {}, NotANumber(kInstruments, "33", 32)},
        VariableCase{"InstrumentsMillion", {{kInstruments, "1000000"}}, {}, NotANumber(kInstruments, "1000000", 32)},
        VariableCase{"InstrumentsPastInt",
                     {{kInstruments, "99999999999999999999"}},
                     {},
                     NotANumber(kInstruments, "99999999999999999999", 32)},
        VariableCase{"InstrumentsNegative", {{kInstruments, "-1"}}, {}, NotANumber(kInstruments, "-1", 32)},
        VariableCase{"InstrumentsWithSign", {{kInstruments, "+2"}}, {}, NotANumber(kInstruments, "+2", 32)},
        VariableCase{"InstrumentsWord", {{kInstruments, "two"}}, {}, NotANumber(kInstruments, "two", 32)},
        VariableCase{"InstrumentsTrailingText", {{kInstruments, "2x"}}, {}, NotANumber(kInstruments, "2x", 32)},
        VariableCase{"InstrumentsBlankFirst", {{kInstruments, " 2"}}, {}, NotANumber(kInstruments, " 2", 32)},
        VariableCase{"InstrumentsEmpty", {{kInstruments, ""}}, kDefaults, ""},
        // Latency: 0 to 100000 microseconds.
        VariableCase{"LatencyZero", {{kLatency, "0"}}, kDefaults, ""},
        VariableCase{
            "LatencyAtTheBound", {{kLatency, "100000"}}, With([](SimSettings& s) { s.latency_us = 100000; }), ""},
        VariableCase{"LatencyBeyondTheBound", {{kLatency, "100001"}}, {}, NotANumber(kLatency, "100001", 100000)},
        VariableCase{"LatencyTwoBillion", {{kLatency, "2000000000"}}, {}, NotANumber(kLatency, "2000000000", 100000)},
        VariableCase{"LatencyNegative", {{kLatency, "-5"}}, {}, NotANumber(kLatency, "-5", 100000)},
        VariableCase{"LatencyFraction", {{kLatency, "1.5"}}, {}, NotANumber(kLatency, "1.5", 100000)},
        VariableCase{"LatencyEmpty", {{kLatency, ""}}, kDefaults, ""},
        // Flags: 0 or 1.
        VariableCase{"LowBatteryOn", {{kLowBattery, "1"}}, With([](SimSettings& s) { s.low_battery = true; }), ""},
        VariableCase{"LowBatteryOff", {{kLowBattery, "0"}}, kDefaults, ""},
        VariableCase{"LowBatteryTwo", {{kLowBattery, "2"}}, {}, NotAFlag(kLowBattery, "2")},
        VariableCase{"LowBatteryWord", {{kLowBattery, "yes"}}, {}, NotAFlag(kLowBattery, "yes")},
        VariableCase{"PhysicalOn", {{kPhysical, "1"}}, With([](SimSettings& s) { s.physical = true; }), ""},
        VariableCase{"PhysicalNegative", {{kPhysical, "-1"}}, {}, NotAFlag(kPhysical, "-1")},
        VariableCase{"NoAccessOn", {{kNoAccess, "1"}}, With([](SimSettings& s) { s.no_access = true; }), ""},
        VariableCase{"NoAccessLeadingZero", {{kNoAccess, "01"}}, {}, NotAFlag(kNoAccess, "01")},
        VariableCase{"ReportOn", {{kReport, "1"}}, With([](SimSettings& s) { s.report = true; }), ""},
        VariableCase{"ReportEmpty", {{kReport, ""}}, kDefaults, ""},
        // Faults: the names of the table.
        VariableCase{"FaultChunkSum", {{kFault, "chunk-sum"}}, With([](SimSettings& s) { s.fault = "chunk-sum"; }), ""},
        VariableCase{"FaultChecksum", {{kFault, "checksum"}}, With([](SimSettings& s) { s.fault = "checksum"; }), ""},
        VariableCase{"FaultSilent", {{kFault, "silent"}}, With([](SimSettings& s) { s.fault = "silent"; }), ""},
        VariableCase{"FaultUnknown", {{kFault, "nonsense"}}, {}, NotAFault("nonsense")},
        VariableCase{"FaultOtherCase", {{kFault, "Silent"}}, {}, NotAFault("Silent")},
        VariableCase{"FaultEmpty", {{kFault, ""}}, kDefaults, ""},
        // Version text: five characters of one byte each, given as UTF-8.
        VariableCase{"VersionPlain", {{kVersion, "D1.45"}}, With([](SimSettings& s) { s.version = "D1.45"; }), ""},
        VariableCase{"VersionControlsAndLatin1",
                     {{kVersion, "\x1b[2J\xc3\xbf"}},
                     With([](SimSettings& s) { s.version = "\x1b[2J\xff"; }),
                     ""},
        VariableCase{"VersionTooShort", {{kVersion, "D1.4"}}, {}, NotAVersion("D1.4")},
        VariableCase{"VersionTooLong", {{kVersion, "D1.450"}}, {}, NotAVersion("D1.450")},
        VariableCase{"VersionBeyondLatin1", {{kVersion, "D1.4\xd0\x96"}}, {}, NotAVersion("D1.4\xd0\x96")},
        VariableCase{"VersionEmpty", {{kVersion, ""}}, kDefaults, ""},
        // The first bad variable is named, whatever else is good.
        VariableCase{"BadAmongGood",
                     {{kInstruments, "2"}, {kLatency, "-1"}, {kLowBattery, "1"}},
                     {},
                     NotANumber(kLatency, "-1", 100000)}),
    qx14::testing::RowName{});

TEST(NamedFaults, EachArmsSomethingOnTheInstrument) {
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(NamedFaults().empty());
  for (const FaultKind* fault : NamedFaults()) {
    const char* name = fault->variable.name;
    // A new instrument for each fault, so that nothing armed by the previous one can satisfy the
    // check.
    Instrument inst;
    // Kept in a named variable because a discarded result would be destroyed at the end of this
    // statement, before the check.
    const Instrument::Subscription watch = ArmNamedFault(*fault, inst);
    // A fault takes hold in one of two ways: it is pending at once, or a subscription waits to
    // raise it later, as mid-update-error does.
    EXPECT_TRUE(inst.faults.Pending() || static_cast<bool>(watch)) << name;
    // Compares pointers, so the lookup must return this very entry; two entries sharing one name
    // would fail here.
    EXPECT_EQ(FindNamedFault(name), fault) << name;
  }
  EXPECT_EQ(FindNamedFault("nonsense"), nullptr);
  EXPECT_EQ(FindNamedFault(""), nullptr);
  // A field's own name is not a value of the variable.
  EXPECT_EQ(FindNamedFault("wrong_chunk_sums"), nullptr);
}

// mid-update-error waits for the 3000th command: that one is received, and the transfer after
// it (the read of its answer) is a platform error.
TEST(NamedFaults, MidUpdateErrorStrikesAfterItsCommand) {
  const FaultKind* fault = FindNamedFault("mid-update-error");
  ASSERT_NE(fault, nullptr);
  Instrument inst;
  const Instrument::Subscription watch = ArmNamedFault(*fault, inst);
  // Nothing is pending yet, so the live subscription is the sign that the fault is armed.
  EXPECT_TRUE(watch);
  uint8_t command[kSimReportSize] = {};
  // Byte 18 of a report carries the command code; the rest stays zero.
  command[18] = cmdPollStart;
  // Starts at 1 to send one command fewer than the limit: 2999 when the limit is 3000. Each must
  // be accepted, and the next line shows that none of them raised the fault early.
  for (int i = 1; i < kMidUpdateCommand; ++i) ASSERT_TRUE(inst.SetFeature(command, kSimReportSize)) << i;
  EXPECT_FALSE(inst.faults.Pending());
  // The command that reaches the limit still succeeds, and the count below includes it; only the
  // read that follows fails.
  EXPECT_TRUE(inst.SetFeature(command, kSimReportSize));
  EXPECT_EQ(inst.CommandsReceived(), kMidUpdateCommand);
  uint8_t reply[kSimReportSize] = {};
  // A platform error is an exception, unlike the "silent" fault, where GetFeature returns false.
  EXPECT_THROW(inst.GetFeature(reply, kSimReportSize), HidError);
}

TEST(ApplyToInstrument, PutsBatteryLatencyAndFaultIntoTheInstrument) {
  Instrument inst;
  // The subscription is held to the end of the test, so whatever it keeps armed is still there for
  // the read below.
  const Instrument::Subscription watch = ApplyToInstrument(With([](SimSettings& s) {
                                                             s.low_battery = true;
                                                             s.latency_us = 250;
                                                             s.fault = "silent";
                                                           }),
                                                           inst);
  EXPECT_EQ(inst.battery_reading, Instrument::kLowBatteryReading);
  EXPECT_EQ(inst.latency_us, 250);
  uint8_t reply[kSimReportSize] = {};
  // "silent" is checked by its effect: the instrument gives no answer to a read.
  EXPECT_FALSE(inst.GetFeature(reply, kSimReportSize));
}

TEST(ApplyToInstrument, DefaultsLeaveTheInstrumentAsMade) {
  Instrument inst;
  const Instrument::Subscription watch = ApplyToInstrument(kDefaults, inst);
  // With no fault asked for, both ways of arming one must be unused: no subscription here and
  // nothing pending below.
  EXPECT_FALSE(watch);
  EXPECT_FALSE(inst.faults.Pending());
  EXPECT_EQ(inst.battery_reading, Instrument::kNormalBatteryReading);
  EXPECT_EQ(inst.latency_us, 0);
}

}  // namespace
}  // namespace qx14::sim

#include "sim/sim_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iterator>

#include "device/commands.h"

namespace qx14::sim {
namespace {

static_assert(kSimStateSections >= kMaxSimInstruments, "a state file has a section for every instrument");

// The named rows of kFaultKinds by their place in the list; every place from 1 is taken once.
constexpr size_t kNamedFaultCount = std::count_if(std::begin(kFaultKinds), std::end(kFaultKinds),
                                                  [](const FaultKind& k) { return k.variable.name != nullptr; });

// The array has as many places as there are named rows, so once each row has its own place in
// range, no entry is left null and callers can dereference them all.
constexpr std::array<const FaultKind*, kNamedFaultCount> kNamedFaults = [] {
  std::array<const FaultKind*, kNamedFaultCount> listed{};
  for (const FaultKind& k : kFaultKinds) {
    if (!k.variable.name) continue;
    // Out of range or taken twice: not a constant expression, so the build stops here.
    const auto place = static_cast<size_t>(k.variable.listed - 1);
    // A listed place left at 0 wraps to a huge size_t and is caught by the range test.
    if (place >= listed.size() || listed[place] != nullptr) throw "listed places of QX14_SIM_FAULT's names";
    listed[place] = &k;
  }
  return listed;
}();

// The lower bound needs no field because ParseCount accepts digits alone.
struct NumberVariable {
  const char* name;
  int SimSettings::*field;
  int max;  // from 0
};

constexpr NumberVariable kNumbers[] = {
    {"QX14_SIM_INSTRUMENTS", &SimSettings::instruments, kMaxSimInstruments},
    {"QX14_SIM_LATENCY_US", &SimSettings::latency_us, kMaxSimLatencyUs},
};

struct FlagVariable {
  const char* name;
  bool SimSettings::*field;
};

constexpr FlagVariable kFlags[] = {
    {"QX14_SIM_LOW_BATTERY", &SimSettings::low_battery},
    {"QX14_SIM_PHYSICAL", &SimSettings::physical},
    {"QX14_SIM_NO_ACCESS", &SimSettings::no_access},
    {"QX14_SIM_REPORT", &SimSettings::report},
};

constexpr char kFaultVariable[] = "QX14_SIM_FAULT";
constexpr char kVersionVariable[] = "QX14_SIM_VERSION";

// UTF-8 of code points up to U+00FF to one byte each; false for anything else.
bool DecodeLatin1(const std::string& utf8, std::string* out) {
  // On failure the output holds the part decoded so far, so callers must discard it.
  out->clear();
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      // C3 A9 becomes (3 << 6) | 0x29 = 0xE9. Lead bytes C0 and C1 are refused above, as they
      // would only be overlong forms of ASCII. The ++i consumes the second byte.
      out->push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

// Digits only: no sign, no blanks, no fraction; false also when it does not fit an int.
bool ParseCount(const std::string& text, int* out) {
  // from_chars alone would accept a leading minus sign.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Empty text passes the loop but fails here, as does a number too large for int, such as
  // 9999999999.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string FaultNames() {
  std::string names;
  for (const FaultKind* k : kNamedFaults) names += std::string(names.empty() ? "" : ", ") + k->variable.name;
  return names;
}

std::string RefusalText(const SimVariableRefusal& r) {
  using Takes = SimVariableRefusal::Takes;
  std::string takes;
  switch (r.takes) {
    case Takes::Count:
      takes = "a whole number from 0 to " + std::to_string(r.max);
      break;
    case Takes::Flag:
      takes = "0 or 1";
      break;
    case Takes::Version:
      takes = "five characters from U+0000 to U+00FF";
      break;
    case Takes::Fault:
      takes = "a fault of the simulator (" + FaultNames() + ")";
      break;
    case Takes::FaultOnInstrument:
      takes = "a fault of the simulator followed by '@' and an instrument from 1 to " + std::to_string(r.max);
      break;
    case Takes::StateFile:
      return r.detail;
  }
  return r.variable + ": '" + r.value + "' is not " + takes;
}

std::optional<SimSettings> ReadSimSettings(const VariableLookup& lookup, std::string* error) {
  SimVariableRefusal refusal;
  std::optional<SimSettings> settings = ReadSimSettings(lookup, &refusal);
  if (!settings) *error = RefusalText(refusal);
  return settings;
}

std::optional<std::string> ProcessVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::span<const FaultKind* const> NamedFaults() { return kNamedFaults; }

const FaultKind* FindNamedFault(std::string_view name) {
  // An empty name matches no row, which is how settings without a fault end up arming nothing.
  for (const FaultKind* k : kNamedFaults)
    if (name == k->variable.name) return k;
  return nullptr;
}

Instrument::Subscription ArmNamedFault(const FaultKind& kind, Instrument& instrument) {
  const VariableFault& v = kind.variable;
  if (v.at_command == 0) {
    instrument.faults.*kind.field = v.strikes;
    return {};
  }
  // The row's values are copied but the instrument is captured by reference, so it must stay at
  // its address while the watch lives.
  return instrument.WatchTransfers([&instrument, field = kind.field, v](const Transfer&) {
    // The count is raised before the transfer is logged, so with at_command 3000 that command
    // itself goes through and the fault can first strike the transfer after it.
    if (instrument.CommandsReceived() == v.at_command) instrument.faults.*field = v.strikes;
  });
}

std::optional<SimSettings> ReadSimSettings(const VariableLookup& lookup, SimVariableRefusal* refusal) {
  using Takes = SimVariableRefusal::Takes;
  SimSettings s;
  // Unset and empty alike keep the default, so that `QX14_SIM_FAULT= qx14ctl ...` clears one.
  auto value_of = [&lookup](const char* name) { return lookup(name).value_or(std::string()); };
  auto refuse = [refusal](const char* name, const std::string& value, Takes takes, int max = 0) {
    *refusal = {name, value, takes, max, {}};
    return std::nullopt;
  };

  for (const NumberVariable& v : kNumbers) {
    const std::string value = value_of(v.name);
    if (value.empty()) continue;
    int n = 0;
    if (!ParseCount(value, &n) || n > v.max) return refuse(v.name, value, Takes::Count, v.max);
    s.*v.field = n;
  }
  for (const FlagVariable& v : kFlags) {
    const std::string value = value_of(v.name);
    if (value.empty()) continue;
    if (value != "0" && value != "1") return refuse(v.name, value, Takes::Flag);
    s.*v.field = value == "1";
  }
  const std::string version = value_of(kVersionVariable);
  if (!version.empty() && (!DecodeLatin1(version, &s.version) || s.version.size() != kVersionTextLength))
    return refuse(kVersionVariable, version, Takes::Version);
  // NAME or NAME@K: the fault on every instrument, or on sim-K alone (read after the instruments'
  // count, which bounds K).
  const std::string fault = value_of(kFaultVariable);
  const size_t at = fault.find('@');
  s.fault = fault.substr(0, at);
  if (!s.fault.empty() && FindNamedFault(s.fault) == nullptr) return refuse(kFaultVariable, fault, Takes::Fault);
  if (at != std::string::npos && (s.fault.empty() || !ParseCount(fault.substr(at + 1), &s.fault_instrument) ||
                                  s.fault_instrument < 1 || s.fault_instrument > s.instruments))
    return refuse(kFaultVariable, fault, Takes::FaultOnInstrument, s.instruments);
  const std::string state = value_of(kSimStateVariable);
  if (!state.empty()) {
    std::string why;
    if (!(s.state = SimState::Open(state, &why))) {
      *refusal = {kSimStateVariable, state, Takes::StateFile, 0, why};
      return std::nullopt;
    }
  }
  return s;
}

Instrument::Subscription ApplyToInstrument(const SimSettings& settings, Instrument& instrument) {
  // False leaves the battery reading as it is rather than restoring the normal one, whereas
  // latency is overwritten in either case.
  if (settings.low_battery) instrument.SetLowBattery(true);
  instrument.latency_us = settings.latency_us;
  if (!settings.version.empty()) instrument.SetVersionText(settings.version);
  const FaultKind* fault = FindNamedFault(settings.fault);
  return fault ? ArmNamedFault(*fault, instrument) : Instrument::Subscription{};
}

}  // namespace qx14::sim

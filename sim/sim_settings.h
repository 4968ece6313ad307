#pragma once
// The QX14_SIM_* variables that qx14ctl --sim and the demo read: what they ask of the simulated
// instruments, each value checked against its bounds. A bad value is refused with the variable's
// name, never taken as 0 or ignored.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/sim_instrument.h"
#include "sim/sim_state.h"

namespace qx14::sim {

// Instruments that QX14_SIM_INSTRUMENTS may plug; each holds its whole memory and flash.
inline constexpr int kMaxSimInstruments = 32;
// The longest QX14_SIM_LATENCY_US: a transfer waits this long without looking at signals.
inline constexpr int kMaxSimLatencyUs = 100000;

struct SimSettings {
  int instruments = 1;       // QX14_SIM_INSTRUMENTS: 0..kMaxSimInstruments
  bool low_battery = false;  // QX14_SIM_LOW_BATTERY: 0 or 1
  int latency_us = 0;        // QX14_SIM_LATENCY_US: 0..kMaxSimLatencyUs, per transfer
  std::string fault;         // QX14_SIM_FAULT: a name from NamedFaults(); empty for none
  // QX14_SIM_FAULT's "@K" after the name: only instrument K (sim-K) carries the fault; 0: every one.
  int fault_instrument = 0;
  bool physical = false;   // QX14_SIM_PHYSICAL: 0 or 1, the backend claims real hardware
  bool no_access = false;  // QX14_SIM_NO_ACCESS: 0 or 1, every open refused for permission
  bool report = false;     // QX14_SIM_REPORT: 0 or 1, qx14ctl prints the instruments at its end
  // QX14_SIM_VERSION: the version text's five cells, one character U+0000..U+00FF each (UTF-8 in
  // the variable), as a corrupted instrument may send them; empty keeps the instrument's own.
  std::string version;
  // QX14_SIM_STATE: the file that keeps the instruments' memory, opened and checked; nullptr: the
  // memory lasts as long as the process.
  std::shared_ptr<SimState> state;

  bool operator==(const SimSettings&) const = default;
};

// A variable's value, or nullopt when it is not set.
using VariableLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment (getenv).
std::optional<std::string> ProcessVariable(const char* name);

// Why a variable's value was refused: the variable, the value as set and what the variable takes.
// Each program says it in its own words.
struct SimVariableRefusal {
  enum class Takes {
    Count,              // a whole number from 0 to `max`
    Flag,               // 0 or 1
    Version,            // five characters from U+0000 to U+00FF
    Fault,              // one of FaultNames()
    FaultOnInstrument,  // one of FaultNames(), '@' and an instrument from 1 to `max`
    StateFile,          // a memory file of the simulator; `detail` says what is wrong, as SimState words it
  };
  std::string variable;
  std::string value;
  Takes takes = Takes::Count;
  int max = 0;
  std::string detail;
};

// Reads every QX14_SIM_* variable through `lookup`; a variable unset or empty keeps its default.
// Returns nullopt on the first bad value, with why in `refusal`. The state file is opened (made
// when missing) last, once every other value is good.
std::optional<SimSettings> ReadSimSettings(const VariableLookup& lookup, SimVariableRefusal* refusal);
// The same with the refusal in English in `error`, as the demo says it, e.g.
// "QX14_SIM_LATENCY_US: '-5' is not a whole number from 0 to 100000".
std::optional<SimSettings> ReadSimSettings(const VariableLookup& lookup, std::string* error);
std::string RefusalText(const SimVariableRefusal& refusal);
// The names QX14_SIM_FAULT takes, in their order, separated by ", ".
std::string FaultNames();

// The faults QX14_SIM_FAULT names: the rows of kFaultKinds that carry a variable name, in the
// order they are listed.
std::span<const FaultKind* const> NamedFaults();
// The row the variable names so, or nullptr.
const FaultKind* FindNamedFault(std::string_view name);
// Arms the row's fault on an instrument as the variable does. A fault that waits for its command
// returns the watch that keeps it waiting (held for as long as the instrument runs), the others
// an empty subscription.
[[nodiscard]] Instrument::Subscription ArmNamedFault(const FaultKind& kind, Instrument& instrument);

// Puts what concerns one instrument into it: battery, latency, version text and the fault. Returns the fault's
// watch (see ArmNamedFault).
[[nodiscard]] Instrument::Subscription ApplyToInstrument(const SimSettings& settings, Instrument& instrument);

}  // namespace qx14::sim

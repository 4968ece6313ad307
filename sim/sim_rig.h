#pragma once
// The simulated instruments of qx14ctl --sim and the demo, made as the QX14_SIM_* variables (read
// and checked before) describe them, and the backend they are plugged into.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"
#include "sim/sim_settings.h"

namespace qx14::sim {

class SimRig {
 public:
  // Makes settings.instruments instruments, each with the settings put into it (the fault into the
  // one settings.fault_instrument names, when it names one); their identities differ in their last
  // identity byte. With a state file, instrument i lives in its section i: as it was left there,
  // or, the first time, fresh from the factory with the settings' version text.
  explicit SimRig(const SimSettings& settings);
  SimRig(const SimRig&) = delete;
  SimRig& operator=(const SimRig&) = delete;

  enum class Plugged { All, None };
  // The backend, claiming real hardware and refusing every open when the settings ask for it,
  // with the instruments plugged in order (sim-1, sim-2, ...) or none of them (the demo plugs its
  // one from the simulator window). The instruments must outlive it.
  std::unique_ptr<SimBackend> MakeBackend(Plugged plugged = Plugged::All);

  size_t InstrumentCount() const { return instruments_.size(); }
  Instrument& InstrumentAt(size_t index) { return *instruments_.at(index); }

  // Test-only: what the instruments hold at the end, one line each on stderr (QX14_SIM_REPORT=1);
  // with a key (sim-K), that instrument's line alone.
  void Report(const std::string& only_key = {}) const;

 private:
  SimSettings settings_;
  // Declared before the watches: an instrument outlives its subscriptions.
  std::vector<std::unique_ptr<Instrument>> instruments_;
  std::vector<Instrument::Subscription> watches_;
};

}  // namespace qx14::sim

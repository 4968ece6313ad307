#include "sim/sim_rig.h"

#include <cstdio>
#include <string>

#include "device/commands.h"

namespace qx14::sim {

SimRig::SimRig(const SimSettings& settings) : settings_(settings) {
  for (int i = 0; i < settings_.instruments; ++i) {
    SimSettings own = settings_;
    std::unique_ptr<Instrument> inst;
    if (settings_.state) {
      // The version text goes into an instrument the file does not hold yet, never over one that
      // another process may be updating (each child of --all makes every instrument).
      const Instrument::Memory memory = settings_.state->Section(i, [&](Instrument::Memory fresh) {
        Instrument made(fresh, Instrument::Contents::Factory);
        if (!own.version.empty()) made.SetVersionText(own.version);
      });
      own.version.clear();
      inst = std::make_unique<Instrument>(memory, Instrument::Contents::Kept);
    } else {
      inst = std::make_unique<Instrument>();
    }
    inst->id_bank_b[5] = static_cast<uint8_t>(inst->id_bank_b[5] + i);
    if (own.fault_instrument != 0 && own.fault_instrument != i + 1) own.fault.clear();
    watches_.push_back(ApplyToInstrument(own, *inst));
    instruments_.push_back(std::move(inst));
  }
}

std::unique_ptr<SimBackend> SimRig::MakeBackend(Plugged plugged) {
  auto backend = std::make_unique<SimBackend>();
  backend->SetPhysical(settings_.physical);
  // As on a desktop without the udev rule: every open refused for lack of permission.
  if (settings_.no_access) backend->SetAccessible(false);
  if (plugged == Plugged::All)
    for (auto& inst : instruments_) backend->Plug(inst.get());
  return backend;
}

void SimRig::Report(const std::string& only_key) const {
  if (!settings_.report) return;
  for (size_t i = 0; i < instruments_.size(); ++i) {
    // The keys the backend gives them, plugged in order.
    if (!only_key.empty() && only_key != "sim-" + std::to_string(i + 1)) continue;
    const Instrument& inst = *instruments_[i];
    std::fprintf(stderr, "sim-%zu: firmware-valid %d, version %s, image checksum %06X, cells %d %d\n", i + 1,
                 inst.Cell(cellFirmwareValid), inst.VersionText().c_str(), inst.ImageChecksum(),
                 inst.Cell(cellCapacitanceU), inst.Cell(cellMenuSwap));
  }
}

}  // namespace qx14::sim

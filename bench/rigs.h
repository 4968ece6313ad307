#pragma once
// What the benchmarks run against: the window on the simulated backend, and a bare link to a
// simulated instrument for the baselines.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_backend.h"
#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"
#include "ui/tmform.h"

namespace qx14::bench {

// TMForm on the simulated backend, one instrument plugged in and polled once, so that B1 is
// enabled and the identity for the backup file name is known. Message boxes are collected.
class WindowRig {
 public:
  explicit WindowRig(int latency_us);
  ~WindowRig();
  WindowRig(const WindowRig&) = delete;
  WindowRig& operator=(const WindowRig&) = delete;

  // Why the rig cannot run an update; empty when it can.
  std::string NotReady() const;
  // The first message box, or empty.
  std::string Box() const { return boxes_.empty() ? std::string() : boxes_.front(); }

  TMForm& Form() { return *form_; }
  sim::Instrument& Instrument() { return instrument_; }

 private:
  std::vector<std::string> boxes_;
  sim::Instrument instrument_;  // outlives the window and its device links
  sim::SimBackend* backend_ = nullptr;
  std::unique_ptr<TMForm> form_;
};

// A simulated instrument reached through its backend's link, without window or controller.
class BareLink {
 public:
  explicit BareLink(int latency_us);
  // Sends the Sets and makes the Gets of traffic[begin, end) again.
  void Replay(const std::vector<sim::Transfer>& traffic, size_t begin, size_t end);

 private:
  sim::Instrument instrument_;
  sim::SimBackend backend_;
  std::unique_ptr<HidLink> link_;
  std::array<uint8_t, sim::kSimReportSize> buffer_{};
};

}  // namespace qx14::bench

/*
 * Keeps the list of plugged devices and hands out links to them. Each slot is shared between the
 * list and its links, so unplugging both removes the slot from the list and marks it for links
 * already handed out. Plugging and unplugging end in Notify, which runs the handler before the
 * call returns, so the list must be up to date by then.
 */
#include "sim/sim_backend.h"

#include <algorithm>

namespace qx14::sim {

// The state a link shares with the backend. The instrument is not owned, and is null for a device
// without feature reports.
struct SimBackend::Slot {
  SimBackend* backend = nullptr;  // cleared when the backend goes; links may outlive it
  HidPresentDevice info;
  Instrument* instrument = nullptr;
  bool plugged = true;
};

class SimBackend::Link : public HidLink {
 public:
  explicit Link(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  // Access is read from the backend at each call, so SetAccessible also affects links made
  // earlier. A link already in use is not cut off, as the feature calls test only plugged and
  // instrument. Being unplugged is reported ahead of being denied.
  OpenStatus Open(std::string* error) override {
    if (!slot_->plugged) {
      if (error) *error = "open: no such device (" + slot_->info.key + " unplugged)";
      return OpenStatus::Failed;
    }
    if (slot_->backend && !slot_->backend->accessible_) {
      if (error) *error = "open " + slot_->info.key + ": Permission denied";
      return OpenStatus::AccessDenied;
    }
    return OpenStatus::Ok;
  }
  void Close() override {}

  int FeatureReportByteLength() override {
    if (!slot_->plugged || !slot_->instrument) return 0;
    return slot_->instrument->FeatureReportByteLength();
  }
  bool SetFeature(const uint8_t* report, int size) override {
    if (!Reachable("SetFeature")) return false;
    return Outcome("SetFeature", slot_->instrument->SetFeature(report, size));
  }
  bool GetFeature(uint8_t* report, int size) override {
    if (!Reachable("GetFeature")) return false;
    return Outcome("GetFeature", slot_->instrument->GetFeature(report, size));
  }
  std::string LastError() const override { return error_; }

 private:
  // Must pass before the instrument is dereferenced; on failure it leaves the reason for
  // LastError.
  bool Reachable(const char* call) {
    if (!slot_->plugged) {
      error_ = std::string(call) + ": no such device (" + slot_->info.key + " unplugged)";
      return false;
    }
    if (!slot_->instrument) {
      error_ = std::string(call) + ": the device has no feature reports";
      return false;
    }
    return true;
  }
  bool Outcome(const char* call, bool ok) {
    if (ok) {
      // Success clears the text, so an old failure is not reported after a good transfer.
      error_.clear();
    } else {
      error_ = std::string(call) + ": refused by the simulated instrument";
    }
    return ok;
  }

  std::shared_ptr<Slot> slot_;
  std::string error_;
};

SimBackend::SimBackend() = default;

// Links may outlive the backend; they then see an unplugged device.
SimBackend::~SimBackend() {
  // No notice is sent here. Clearing the backend pointer also turns a later on_vanish into a
  // no-op.
  for (auto& slot : slots_) {
    slot->backend = nullptr;
    slot->plugged = false;
  }
}

std::string SimBackend::Plug(Instrument* instrument, uint16_t vendor_id, uint16_t product_id) {
  auto slot = std::make_shared<Slot>();
  slot->backend = this;
  // Serials are not reused: an instrument plugged again after "sim-1" gets a new key such as
  // "sim-2", and links to the old slot stay dead.
  slot->info.key = "sim-" + std::to_string(next_serial_++);
  slot->info.vendor_id = vendor_id;
  slot->info.product_id = product_id;
  slot->instrument = instrument;
  if (instrument) {
    // The callback is stored in the instrument, which may outlive the backend; a weak pointer
    // keeps it from holding the slot alive.
    std::weak_ptr<Slot> weak = slot;
    instrument->on_vanish = [weak] {
      // The lock also keeps the slot, and the key passed by reference, alive while Unplug erases
      // it from the list.
      auto s = weak.lock();
      if (s && s->backend) s->backend->Unplug(s->info.key);
    };
  }
  // Listed before the notice, since the handler may scan at once.
  slots_.push_back(slot);
  Notify();
  return slot->info.key;
}

std::string SimBackend::PlugUnidentifiable(const std::string& reason) {
  auto slot = std::make_shared<Slot>();
  slot->backend = this;
  slot->info.key = "sim-" + std::to_string(next_serial_++);
  slot->info.identified = false;
  slot->info.error = reason;
  slots_.push_back(slot);
  Notify();
  return slot->info.key;
}

void SimBackend::Unplug(const std::string& key) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->info.key == key; });
  // An unknown or already removed key changes nothing and sends no notice.
  if (it == slots_.end()) return;
  (*it)->plugged = false;
  (*it)->backend = nullptr;
  slots_.erase(it);
  Notify();
}

void SimBackend::UnplugAll() {
  if (slots_.empty()) return;
  for (auto& slot : slots_) {
    slot->plugged = false;
    slot->backend = nullptr;
  }
  // One notice covers all the devices, and an empty list sends none.
  slots_.clear();
  Notify();
}

bool SimBackend::IsPlugged(const std::string& key) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s->info.key == key; });
}

std::vector<HidPresentDevice> SimBackend::Scan() {
  std::vector<HidPresentDevice> present;
  present.reserve(slots_.size());
  for (const auto& slot : slots_) present.push_back(slot->info);
  return present;
}

std::unique_ptr<HidLink> SimBackend::Connect(const HidPresentDevice& device) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->info.key == device.key; });
  if (it != slots_.end()) return std::make_unique<Link>(*it);
  // A private slot, never listed, stands for the missing device: the caller gets a link rather
  // than null, and its Open fails as unplugged.
  auto gone = std::make_shared<Slot>();
  gone->info = device;
  gone->plugged = false;
  return std::make_unique<Link>(gone);
}

void SimBackend::SetNoticeHandler(std::function<void()> handler) { notice_ = std::move(handler); }

void SimBackend::Notify() {
  // Counted even when no handler is set.
  ++notices_;
  if (notice_) notice_();
}

}  // namespace qx14::sim

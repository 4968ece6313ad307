#pragma once
// A HID backend whose devices do what a test tells them: refuse to be opened (no permission),
// stay unidentifiable for a few scans, fail Connect, fail or throw on transfers. It counts what
// the controller does to them. Like the simulated backend it sends notices only when asked.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_backend.h"

namespace qx14::testing {

struct ScriptedDevice {
  HidPresentDevice info;
  // Behaviour.
  OpenStatus open_status = OpenStatus::Ok;
  std::string open_error;
  int unidentified_scans = 0;  // reported unidentified for this many more scans
  std::string unidentified_reason = "HID_ID: missing";
  bool connect_returns_null = false;
  bool connect_throws = false;
  bool transfers_fail = false;
  bool transfers_throw = false;
  std::string transfer_error = "ioctl (SFEATURE): Broken pipe";
  int feature_length = 19;   // as the report descriptor declares it; 0: unreadable
  std::string length_error;  // the reason of a length of 0
  // What happened to it.
  int opens = 0;
  int closes = 0;
  int transfers = 0;
  bool open = false;
};

class ScriptedLink : public HidLink {
 public:
  explicit ScriptedLink(std::shared_ptr<ScriptedDevice> d) : d_(std::move(d)) {}
  OpenStatus Open(std::string* error) override {
    if (d_->open) return OpenStatus::Ok;
    ++d_->opens;
    if (d_->open_status != OpenStatus::Ok) {
      if (error) *error = d_->open_error;
      return d_->open_status;
    }
    d_->open = true;
    return OpenStatus::Ok;
  }
  void Close() override {
    ++d_->closes;
    d_->open = false;
  }
  int FeatureReportByteLength() override { return d_->feature_length; }
  bool SetFeature(const uint8_t*, int) override { return Transfer(); }
  bool GetFeature(uint8_t*, int) override { return Transfer(); }
  std::string LastError() const override {
    if (d_->feature_length <= 0) return d_->length_error;
    return d_->transfers_fail ? d_->transfer_error : std::string();
  }

 private:
  bool Transfer() {
    ++d_->transfers;
    if (d_->transfers_throw) throw HidError(d_->transfer_error);
    return !d_->transfers_fail;
  }
  std::shared_ptr<ScriptedDevice> d_;
};

class ScriptedBackend : public HidBackend {
 public:
  // Present from now on, at the end of the list; no notice.
  std::shared_ptr<ScriptedDevice> Add(const std::string& key, uint16_t vendor_id, uint16_t product_id) {
    auto d = std::make_shared<ScriptedDevice>();
    d->info.key = key;
    d->info.vendor_id = vendor_id;
    d->info.product_id = product_id;
    devices_.push_back(d);
    return d;
  }
  void Remove(const std::string& key) {
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->info.key == key; }),
                   devices_.end());
  }
  void Notify() {
    if (notice_) notice_();
  }

  std::vector<HidPresentDevice> Scan() override {
    ++scans;
    std::vector<HidPresentDevice> out;
    for (const auto& d : devices_) {
      HidPresentDevice p = d->info;
      if (d->unidentified_scans > 0) {
        --d->unidentified_scans;
        p.identified = false;
        p.error = d->unidentified_reason;
      }
      out.push_back(p);
    }
    return out;
  }
  std::unique_ptr<HidLink> Connect(const HidPresentDevice& device) override {
    for (const auto& d : devices_) {
      if (d->info.key != device.key) continue;
      if (d->connect_throws) throw HidError("connect " + device.key + ": Input/output error");
      if (d->connect_returns_null) return nullptr;
      return std::make_unique<ScriptedLink>(d);
    }
    return nullptr;
  }
  bool Physical() const override { return true; }
  void SetNoticeHandler(std::function<void()> handler) override { notice_ = std::move(handler); }

  int scans = 0;

 private:
  std::vector<std::shared_ptr<ScriptedDevice>> devices_;
  std::function<void()> notice_;
};

}  // namespace qx14::testing

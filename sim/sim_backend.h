#pragma once
// A HID backend of simulated instruments, plugged and unplugged by calls. Deterministic and
// without threads: Plug and Unplug call the notice handler at once.

#include <memory>
#include <string>
#include <vector>

#include "device/commands.h"
#include "device/hid_backend.h"
#include "sim/sim_instrument.h"

namespace qx14::sim {

class SimBackend : public HidBackend {
 public:
  SimBackend();
  ~SimBackend() override;

  // Plugs in an instrument (the backend does not own it; it must outlive the links made to it)
  // under a new key and returns the key. Vendor/product default to the QX-14; other values model
  // any other HID device, for which instrument may be nullptr (a device without feature reports).
  // The instrument's on_vanish is wired to unplug this slot.
  std::string Plug(Instrument* instrument, uint16_t vendor_id = kInstrumentVendorId,
                   uint16_t product_id = kInstrumentProductId);
  // A device that is present but cannot be identified (a create error) until unplugged.
  std::string PlugUnidentifiable(const std::string& reason);
  void Unplug(const std::string& key);
  void UnplugAll();
  bool IsPlugged(const std::string& key) const;

  std::vector<HidPresentDevice> Scan() override;
  // A link to the slot of that key; a key no longer present gives a link to an unplugged device.
  std::unique_ptr<HidLink> Connect(const HidPresentDevice& device) override;
  bool Physical() const override { return physical_; }
  void SetNoticeHandler(std::function<void()> handler) override;

  // Notices sent to the handler so far.
  int NoticesSent() const { return notices_; }

  // Whether the user may open the devices: false is a desktop without the udev rule, where every
  // open is refused for lack of permission. ChangeNotice() is the "change" uevent that
  // `udevadm trigger` sends once the rule is in place.
  void SetAccessible(bool accessible) { accessible_ = accessible; }
  bool Accessible() const { return accessible_; }
  void ChangeNotice() { Notify(); }

  // Whether the backend claims real hardware: true lets the stand-in image's refusal, meant for
  // real instruments only, be tried on simulated ones.
  void SetPhysical(bool physical) { physical_ = physical; }

 private:
  struct Slot;
  class Link;
  void Notify();
  std::vector<std::shared_ptr<Slot>> slots_;  // plugged in, in the order plugged
  std::function<void()> notice_;
  int next_serial_ = 1;
  int notices_ = 0;
  bool accessible_ = true;
  bool physical_ = false;
};

}  // namespace qx14::sim

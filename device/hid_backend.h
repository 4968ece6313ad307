#pragma once
// The one choke point between the program and HID hardware: every feature report passes
// through a HidLink of some HidBackend (Linux hidraw, simulated, ...).

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx14 {

// A platform error raised by a transfer (as opposed to a transfer that merely failed).
struct HidError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class OpenStatus { Ok, AccessDenied, Failed };

// One present device as a backend sees it.
struct HidPresentDevice {
  std::string key;          // stable while the device stays plugged in (sysfs path, sim serial)
  // The device node that every program opens for this device (/dev/hidrawN); empty when there
  // is none (a simulated device). The instrument lock is taken on it.
  std::string node;
  bool identified = true;   // false: its IDs could not be read, the controller reports a create error
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string error;        // why it could not be identified or opened ("call: reason")
  // Filled in by the controller for a create error.
  bool access_denied = false;  // the open was refused for lack of permission
  bool failed_before = false;  // its object could not be made at the previous notice either (same plug)
};

// An openable device. Opens on demand; transfers on an unplugged or failing device return false.
class HidLink {
 public:
  virtual ~HidLink() = default;
  // Idempotent; keeps the device open once it worked. `error` gets "call: reason" on failure.
  virtual OpenStatus Open(std::string* error) = 0;
  virtual void Close() = 0;
  // Feature report length including the report-ID byte, as the device declares it; 0 if unknown.
  virtual int FeatureReportByteLength() = 0;
  // report[0] is the report ID; size includes it. May throw HidError for a platform error.
  virtual bool SetFeature(const uint8_t* report, int size) = 0;
  virtual bool GetFeature(uint8_t* report, int size) = 0;
  // Why the latest failed call failed ("call: reason"); empty if the link cannot tell.
  virtual std::string LastError() const { return {}; }
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // The HID devices present now, in the order in which they were found.
  virtual std::vector<HidPresentDevice> Scan() = 0;
  // nullptr or a HidError (with its reason) when no link can be made: the controller reports a
  // create error for the device.
  virtual std::unique_ptr<HidLink> Connect(const HidPresentDevice& device) = 0;
  // True for real hardware; the simulated instrument is not physical.
  virtual bool Physical() const = 0;
  // Called (from the event loop) whenever devices may have come or gone.
  virtual void SetNoticeHandler(std::function<void()> handler) = 0;
};

}  // namespace qx14

#pragma once
// A HID device plugged into the guest's kernel without hardware, by one of two paths:
//  - uhid: /dev/uhid hands the feature reports straight to user space;
//  - usbhid: a USB device on usbip's virtual host controller (vhci-hcd), so that usbcore, usbhid
//    and hid-generic build the control transfers as they do for a real instrument.
// The kernel's hidraw driver sees either like a plugged-in instrument; the feature reports that
// reach it are answered by a responder on the bridge's own thread, so they are answered while the
// caller's thread blocks in a transfer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qx14::vm {

enum class Path { Uhid, Usbhid };

// "uhid" or "usbhid", as the guest's --path argument and its output name them.
const char* PathName(Path path);
bool ParsePath(const std::string& name, Path* path);
// The path this run of the guest uses (uhid unless main chose another).
Path CurrentPath();
void SetCurrentPath(Path path);

// The instrument's side of feature-report traffic, the same over both paths: byte 0 is the
// report number (0: the device has no report IDs), then the report's bytes. Called on the
// bridge thread with the bridge's lock held. False makes the transfer fail.
struct FeatureResponder {
  std::function<bool(const uint8_t* report, int size)> set_feature;
  std::function<bool(uint8_t* report, int size)> get_feature;
};

// One vendor-defined feature report of 18 bytes, no report ID.
std::vector<uint8_t> InstrumentReportDescriptor();

struct PlugIdentity {
  uint16_t vendor = 0xFF4D;
  uint16_t product = 0xF538;
  std::string name = "QX-14 tweezers";  // the HID name (uhid) or the USB product string
  std::vector<uint8_t> report_descriptor = InstrumentReportDescriptor();
  int reply_size = 19;  // bytes the responder fills for a GET_REPORT, report number included
};

class VirtualDevice {
 public:
  virtual ~VirtualDevice() = default;

  // Plugs the device in and starts answering. `error` gets "call: reason".
  virtual bool Create(std::string* error) = 0;
  // Unplugs it. Safe from the bridge thread itself (a responder may unplug the device in the
  // middle of a transfer; the pending request then fails).
  virtual void Destroy() = 0;
  virtual bool Created() const = 0;

  // Held while the responder runs: take it to look at the responder's state from another thread.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(mutex_); }

  struct Counters {
    int set_reports = 0;
    int get_reports = 0;
    int failed_replies = 0;  // answered with an error (uhid) or a stall (usbhid)
    int opens = 0;           // uhid: UHID_OPEN; usbhid: interrupt IN transfers submitted
    // The latest feature report as the device saw it: bytes on the wire (uhid: the report
    // number included; usbhid: the data stage of the control transfer) and its report number.
    int set_wire_length = 0;
    int get_wire_length = 0;
    int report_number = -1;
  };
  Counters counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
  }

 protected:
  mutable std::mutex mutex_;  // responder and counters
  Counters counters_;
};

std::unique_ptr<VirtualDevice> MakeVirtualDevice(Path path, PlugIdentity identity, FeatureResponder responder);

}  // namespace qx14::vm

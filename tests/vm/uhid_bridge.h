#pragma once
// A HID device made in the kernel through /dev/uhid: the kernel's hidraw driver sees it like a
// plugged-in USB instrument, and the feature reports that reach it are answered by a responder
// on the bridge's own thread, so they are answered while the caller's thread blocks in a transfer.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx14::vm {

// The instrument's side of feature-report traffic, as the kernel passes it: byte 0 is the report
// number (0: the device has no report IDs), then the report's bytes. Called on the bridge thread
// with the bridge's lock held. False answers the kernel with EIO.
struct FeatureResponder {
  std::function<bool(const uint8_t* report, int size)> set_feature;
  std::function<bool(uint8_t* report, int size)> get_feature;
};

// One vendor-defined feature report of 18 bytes, no report ID.
std::vector<uint8_t> InstrumentReportDescriptor();

struct UhidIdentity {
  uint16_t vendor = 0xFF4D;
  uint16_t product = 0xF538;
  std::string name = "QX-14 tweezers (uhid)";
  std::vector<uint8_t> report_descriptor = InstrumentReportDescriptor();
  int reply_size = 19;  // bytes in a GET_REPORT reply, report number included
};

class UhidDevice {
 public:
  UhidDevice(UhidIdentity identity, FeatureResponder responder);
  ~UhidDevice();
  UhidDevice(const UhidDevice&) = delete;
  UhidDevice& operator=(const UhidDevice&) = delete;

  // Plugs the device in (UHID_CREATE2) and starts answering. `error` gets "call: reason".
  bool Create(std::string* error);
  // Unplugs it (UHID_DESTROY). Safe from the bridge thread itself (a responder may unplug the
  // device in the middle of a transfer; the pending request then fails with EIO).
  void Destroy();
  bool Created() const;

  // Held while the responder runs: take it to look at the responder's state from another thread.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(mutex_); }

  struct Counters {
    int set_reports = 0;
    int get_reports = 0;
    int failed_replies = 0;  // answered with an error
    int opens = 0;           // UHID_OPEN: a reader opened the hidraw node
  };
  Counters counters() const;

 private:
  void Run(int fd, int stop_fd);
  void Answer(int fd, const void* event);
  void Join();

  UhidIdentity identity_;
  FeatureResponder responder_;
  mutable std::mutex mutex_;          // responder and counters
  mutable std::mutex control_mutex_;  // fd_, stop pipe, thread
  int fd_ = -1;          // open until the thread is joined
  bool created_ = false;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  Counters counters_;
};

}  // namespace qx14::vm

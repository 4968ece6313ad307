#pragma once
// The HID backend on Linux: udev lists the hidraw devices and reports hot-plug events, hidapi
// (hidraw) carries the feature reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_backend.h"

struct udev;
class QSocketNotifier;

namespace qx14 {

// Where hot-plug events come from: a descriptor that turns readable while events wait, and the
// receive that takes one of them. The backend's own is udev's monitor; a test may put a pipe in
// its place.
class HotplugMonitor {
 public:
  virtual ~HotplugMonitor() = default;
  virtual int Fd() const = 0;
  // Takes one waiting event; false when none is left, with errno set (EAGAIN: simply none).
  virtual bool Receive() = 0;
  // The event source, for diagnostics ("udev", "kernel").
  virtual std::string Source() const = 0;
};

class LinuxBackend : public HidBackend {
 public:
  // Starts the hot-plug monitor when an event loop (QCoreApplication) exists.
  LinuxBackend();
  // Hears hot-plug events from `monitor` instead of udev's; the rest as above.
  explicit LinuxBackend(std::unique_ptr<HotplugMonitor> monitor);
  ~LinuxBackend() override;
  LinuxBackend(const LinuxBackend&) = delete;
  LinuxBackend& operator=(const LinuxBackend&) = delete;

  // Every hidraw device, by node number; keys are the hidraw devices' sysfs paths.
  std::vector<HidPresentDevice> Scan() override;
  std::unique_ptr<HidLink> Connect(const HidPresentDevice& device) override;
  bool Physical() const override { return true; }
  void SetNoticeHandler(std::function<void()> handler) override;

  // The udev event source the monitor listens to ("udev" or "kernel"), or "" without a monitor.
  const std::string& MonitorSource() const { return monitor_source_; }
  // Why there is no hot-plug monitor ("call: reason"); empty when it runs.
  const std::string& MonitorError() const { return monitor_error_; }

 private:
  void StartMonitor();
  void Listen(std::unique_ptr<HotplugMonitor> monitor);
  void Drain();

  struct udev* udev_ = nullptr;
  std::unique_ptr<HotplugMonitor> monitor_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> notice_;
  std::string monitor_source_;
  std::string monitor_error_;
};

// A link to one hidraw node; the feature report length comes from the report descriptor file
// (read once). Nothing is opened before Open() or the first transfer.
std::unique_ptr<HidLink> MakeHidrawLink(std::string node, std::string report_descriptor_path);

// What a failed open(2) of a hidraw node with errno `err` means: AccessDenied when the user may
// not open it (EACCES for the node's permissions; EPERM from a sandbox or a device cgroup),
// Failed for anything else (the node gone, the device busy or unplugged, ...).
OpenStatus OpenFailure(int err);

// "0003:0000FF4D:0000F538" (bus:vendor:product, hex) -> vendor and product; false if malformed.
bool ParseHidId(const char* text, uint16_t* vendor_id, uint16_t* product_id);

}  // namespace qx14

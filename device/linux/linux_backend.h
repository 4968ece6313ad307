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
struct udev_monitor;
class QSocketNotifier;

namespace qx14 {

class LinuxBackend : public HidBackend {
 public:
  // Starts the hot-plug monitor when an event loop (QCoreApplication) exists.
  LinuxBackend();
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
  void Drain();

  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> notice_;
  std::string monitor_source_;
  std::string monitor_error_;
};

// A link to one hidraw node; the feature report length comes from the report descriptor file
// (read once). Nothing is opened before Open() or the first transfer.
std::unique_ptr<HidLink> MakeHidrawLink(std::string node, std::string report_descriptor_path);

// "0003:0000FF4D:0000F538" (bus:vendor:product, hex) -> vendor and product; false if malformed.
bool ParseHidId(const char* text, uint16_t* vendor_id, uint16_t* product_id);

}  // namespace qx14

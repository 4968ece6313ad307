#pragma once
// The usbhid path: a full-speed USB HID device on usbip's virtual host controller. One end of a
// socket pair goes to vhci-hcd (written to its sysfs "attach" file); the bridge thread serves the
// usbip protocol on the other end: the descriptors and the HID class requests on endpoint 0, and an
// interrupt IN endpoint whose transfers stay pending until they are unlinked (usbhid insists on
// one). Unplugging closes the socket; vhci-hcd then disconnects the device. An unplug by the
// responder first fails the transfer at hand with a protocol error, as a host controller does when
// the device stops answering: vhci-hcd alone would leave it to the 5 s control-transfer timeout.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/vm/virtual_device.h"

namespace qx14::vm {

class UsbipDevice : public VirtualDevice {
 public:
  UsbipDevice(PlugIdentity identity, FeatureResponder responder);
  ~UsbipDevice() override;
  UsbipDevice(const UsbipDevice&) = delete;
  UsbipDevice& operator=(const UsbipDevice&) = delete;

  bool Create(std::string* error) override;
  void Destroy() override;
  bool Created() const override;

 private:
  struct Header;
  void Run(int fd);
  // False when the connection is gone.
  bool Submit(int fd, const Header& cmd, const std::vector<uint8_t>& out);
  bool Unlink(int fd, const Header& cmd);
  // The data stage of a control IN request, or false for a stall.
  bool ControlIn(const uint8_t* setup, std::vector<uint8_t>* data);
  bool ControlOut(const uint8_t* setup, const std::vector<uint8_t>& data);
  std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index) const;
  void Join();

  PlugIdentity identity_;
  FeatureResponder responder_;
  mutable std::mutex control_mutex_;  // fd_, thread
  int fd_ = -1;                       // our end of the socket pair; open until the thread is joined
  bool created_ = false;
  // Unplugged by the responder: the transfer at hand fails, then the connection closes.
  bool vanishing_ = false;
  std::thread thread_;
  std::set<uint32_t> pending_in_;  // sequence numbers of the interrupt IN transfers (bridge thread)
};

}  // namespace qx14::vm

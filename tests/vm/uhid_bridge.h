#pragma once
// The uhid path: a HID device made in the kernel through /dev/uhid.

#include <mutex>
#include <string>
#include <thread>

#include "tests/vm/virtual_device.h"

namespace qx14::vm {

class UhidDevice : public VirtualDevice {
 public:
  UhidDevice(PlugIdentity identity, FeatureResponder responder);
  ~UhidDevice() override;
  UhidDevice(const UhidDevice&) = delete;
  UhidDevice& operator=(const UhidDevice&) = delete;

  // UHID_CREATE2 and UHID_DESTROY.
  bool Create(std::string* error) override;
  void Destroy() override;
  bool Created() const override;

 private:
  void Run(int fd, int stop_fd);
  void Answer(int fd, const void* event);
  void Join();

  PlugIdentity identity_;
  FeatureResponder responder_;
  mutable std::mutex control_mutex_;  // fd_, stop pipe, thread
  int fd_ = -1;                       // open until the thread is joined
  bool created_ = false;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qx14::vm

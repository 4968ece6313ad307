#pragma once
// A HID backend that never finds a device: the window or the tool with nothing plugged in.

#include <functional>
#include <memory>
#include <vector>

#include "device/hid_backend.h"

namespace qx14::testing {

class NoDevices : public HidBackend {
 public:
  std::vector<HidPresentDevice> Scan() override { return {}; }
  std::unique_ptr<HidLink> Connect(const HidPresentDevice&) override { return nullptr; }
  bool Physical() const override { return false; }
  void SetNoticeHandler(std::function<void()>) override {}
};

}  // namespace qx14::testing

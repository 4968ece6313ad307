#pragma once
// Devices on the simulated backend, plugged and unplugged by the names a test gives them:
//   "+A" plugs A, "?A" plugs A as a device that cannot be identified, "-A" unplugs A.
// A name's first letter says what A is: 'M' another HID device (a mouse), 'V' one with the
// instrument's vendor ID and another product ID, 'P' one with another vendor ID and the
// instrument's product ID (both answer feature reports like the instrument); any other letter
// is the instrument.

#include <deque>
#include <map>
#include <string>

#include "device/commands.h"
#include "device/hid_controller.h"
#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"

namespace qx14::testing {

inline constexpr uint16_t kMouseVendor = 0x046D;
inline constexpr uint16_t kMouseProduct = 0xC077;

class NamedDevices {
 public:
  // The key of the device the action plugged or unplugged.
  std::string Act(const std::string& action) {
    const char op = action[0];
    const std::string name = action.substr(1);
    if (op == '+') {
      switch (name[0]) {
        case 'M': keys[name] = sim->Plug(nullptr, kMouseVendor, kMouseProduct); break;
        case 'V': keys[name] = sim->Plug(&instruments.emplace_back(), kInstrumentVendorId, kMouseProduct); break;
        case 'P': keys[name] = sim->Plug(&instruments.emplace_back(), kMouseVendor, kInstrumentProductId); break;
        default: keys[name] = sim->Plug(&instruments.emplace_back()); break;
      }
    } else if (op == '?') {
      keys[name] = sim->PlugUnidentifiable("HID_ID of " + name + ": missing");
    } else if (op == '-') {
      sim->Unplug(keys.at(name));
    }
    return keys.at(name);
  }

  // The controller's device of that name; nullptr for "" or a device it does not hold.
  HidDevice* FindIn(const HidDeviceController& controller, const std::string& name) const {
    if (name.empty()) return nullptr;
    for (const auto& d : controller.Devices()) {
      if (d->Key() == keys.at(name)) return d.get();
    }
    return nullptr;
  }

  sim::SimBackend* sim = nullptr;
  std::deque<sim::Instrument> instruments;  // stable addresses
  std::map<std::string, std::string> keys;  // name -> backend key
};

}  // namespace qx14::testing

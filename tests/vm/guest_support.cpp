/*
 * Polls hidapi's device list every 20 ms until a device appears or disappears.
 */
#include "tests/vm/guest_support.h"

#include <hidapi/hidapi.h>

#include <chrono>
#include <thread>

namespace qx14::vm {

std::string WaitForHidraw(uint16_t vendor, uint16_t product, bool present, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string path;
    hid_device_info* list = hid_enumerate(vendor, product);
    if (list) path = list->path;
    hid_free_enumeration(list);
    // While waiting for a device, an empty path gives true != true, so polling goes on.
    if (present != path.empty() || std::chrono::steady_clock::now() > deadline) return path;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qx14::vm

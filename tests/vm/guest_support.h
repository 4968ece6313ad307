#pragma once
// Routines shared by the guest's tests.

#include <cstdint>
#include <string>

namespace qx14::vm {

// The hidraw node (/dev/hidrawN) of the first HID device with these IDs once it is present
// (present = true), or "" once none is left (present = false); the kernel binds a uhid device
// asynchronously. Gives up after `timeout_ms` and returns what it saw last.
std::string WaitForHidraw(uint16_t vendor, uint16_t product, bool present, int timeout_ms = 10000);

}  // namespace qx14::vm

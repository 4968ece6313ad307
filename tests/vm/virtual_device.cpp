/*
 * Holds the run-wide choice between the uhid and usbhid paths, the default report descriptor, and
 * the factory that turns a path into a device.
 */
#include "tests/vm/virtual_device.h"

#include "tests/vm/uhid_bridge.h"
#include "tests/vm/usbip_bridge.h"

namespace qx14::vm {

namespace {
Path current_path = Path::Uhid;
}  // namespace

const char* PathName(Path path) { return path == Path::Uhid ? "uhid" : "usbhid"; }

// Compares against PathName, so both directions share one spelling. An unknown name leaves *path
// untouched.
bool ParsePath(const std::string& name, Path* path) {
  for (Path p : {Path::Uhid, Path::Usbhid}) {
    if (name == PathName(p)) {
      *path = p;
      return true;
    }
  }
  return false;
}

Path CurrentPath() { return current_path; }
void SetCurrentPath(Path path) { current_path = path; }

// 18 fields of 8 bits make 18 bytes. With no Report ID item the report number is 0, and that extra
// leading byte gives the 19 of PlugIdentity::reply_size.
std::vector<uint8_t> InstrumentReportDescriptor() {
  return {
      0x06, 0x00, 0xFF,  // Usage Page (vendor-defined 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8)
      0x95, 0x12,        //   Report Count (18)
      0x09, 0x01,        //   Usage (1)
      0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
      0xC0,              // End Collection
  };
}

// The device is only constructed here; it is plugged in by Create.
std::unique_ptr<VirtualDevice> MakeVirtualDevice(Path path, PlugIdentity identity, FeatureResponder responder) {
  if (path == Path::Usbhid) return std::make_unique<UsbipDevice>(std::move(identity), std::move(responder));
  return std::make_unique<UhidDevice>(std::move(identity), std::move(responder));
}

}  // namespace qx14::vm

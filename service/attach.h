#pragma once
// Which HID device is the instrument: the handlers of the controller's events, and the window
// captions that go with attaching it.

#include <QString>

#include "device/hid_controller.h"
#include "device/link_state.h"

namespace qx14 {

// The log line of an attachment; an update run starts its fresh log with it too.
QString ConnectedLine();
// The caption before any instrument was attached: "Прошивка версии <image version> для QX-14".
QString StartCaption();

bool HIDEnumerate(HidDevice* HidDev, int Idx);
void HIDDeviceChange(HidDeviceController* controller);
void HIDRemoval(HidDevice* HidDev);
void HIDDeviceCreateError(HidDeviceController* Controller, const HidPresentDevice& PnPInfo, bool& Handled,
                          bool& RetryCreate);
void FormClose();

// Binds the four handlers above to a controller's events: the window and every test use it.
void BindInstrumentHandlers(HidDeviceController& controller);

inline const char kAccessHint[] = "Нет доступа к прибору: установите правило udev (см. README)";
inline const char kCaptionPrefix[] = "Прошивка версии ";
inline const char kCaptionSuffix[] = " для QX-14";

}  // namespace qx14

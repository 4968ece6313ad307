#pragma once
// Which HID device is the instrument: the handlers of the controller's events.

#include <QString>

#include "device/hid_controller.h"

namespace qx14 {

// The attached instrument (owned by the controller), or nullptr.
extern HidDevice* CurrentDevice;
// The model number text, "14" once an instrument was attached.
extern QString ModelText;
// Rises with every attachment (also a repeated one of the same device): what the service keeps
// per attachment starts afresh when it changes.
extern unsigned AttachmentCount;
// The log line of an attachment; an update run starts its fresh log with it too.
QString ConnectedLine();

bool HIDEnumerate(HidDevice* HidDev, int Idx);
void HIDDeviceChange(HidDeviceController* controller);
void HIDRemoval(HidDevice* HidDev);
void HIDDeviceCreateError(HidDeviceController* Controller, const HidPresentDevice& PnPInfo, bool& Handled,
                          bool& RetryCreate);
void FormClose();

// Binds the four handlers above to a controller's events.
void BindInstrumentHandlers(HidDeviceController& controller);

inline const char kAccessHint[] = "Нет доступа к прибору: установите правило udev (см. README)";

}  // namespace qx14

#pragma once
// Which HID device is the instrument: the handlers of the controller's events, and the window
// captions that go with attaching it.

#include <QString>
#include <string>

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
// The controller goes: no instrument stays attached or locked, and no busy one is remembered.
void ForgetInstruments();

// Binds the four handlers above to a controller's events: the window and every test use it.
void BindInstrumentHandlers(HidDeviceController& controller);

// Keeps two programs from talking to one instrument at once: two processes interleaving feature
// reports would corrupt an update. The attachment takes the instrument's lock before it attaches
// and gives it back when it lets the instrument go. Without a guard every instrument is free.
// A lock that cannot be taken for another reason than another holder (Failed) is no busy
// instrument: the attachment says the reason, not "Прибор занят другой программой".
enum class LockResult { Held, Busy, Failed };
class InstrumentGuard {
 public:
  virtual ~InstrumentGuard() = default;
  // `node` is the instrument's device node (HidDevice::Node), empty for a simulated one.
  // Held also when this program holds it already; Failed carries its reason in `error`.
  virtual LockResult Acquire(const std::string& key, const std::string& node, std::string* error) = 0;
  virtual void Release(const std::string& key) = 0;
};
void SetInstrumentGuard(InstrumentGuard* guard);

// An instrument found locked is tried again this often, until it is free and attached.
inline constexpr int kBusyRetryMs = 1000;
inline const char kTextInstrumentBusy[] = "Прибор занят другой программой";

inline const char kAccessHint[] = "Нет доступа к прибору: установите правило udev (см. README)";
inline const char kCaptionPrefix[] = "Прошивка версии ";
inline const char kCaptionSuffix[] = " для QX-14";

}  // namespace qx14

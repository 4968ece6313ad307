#include "service/attach.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtGlobal>
#include <set>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "platform/logging.h"
#include "service/panel.h"
#include "service/session.h"
#include "service/update.h"

namespace qx14 {

namespace {

InstrumentGuard* g_guard = nullptr;
// Keys whose lock the attachment took and has not given back.
std::set<std::string> g_locked;
// Device objects found locked by another program: told once per attachment, then retried.
std::set<HidDevice*> g_busy;
// Device objects whose lock could not be taken at all: the reason is said once per object.
std::set<HidDevice*> g_lock_failed;
// The controller a retry is scheduled on; null when none is (or the controller went).
QPointer<HidDeviceController> g_retry_on;

bool IsInstrument(const HidDevice* dev) {
  return dev->Attributes().VendorID == kInstrumentVendorId && dev->Attributes().ProductID == kInstrumentProductId;
}

// True if this program may talk to the instrument now.
bool TakeInstrument(HidDevice* dev) {
  if (g_guard == nullptr) return true;
  std::string error;
  const LockResult result = g_guard->Acquire(dev->Key(), dev->Node(), &error);
  if (result == LockResult::Held) {
    g_locked.insert(dev->Key());
    g_busy.erase(dev);
    g_lock_failed.erase(dev);
    return true;
  }
  if (result == LockResult::Failed) {
    // Not attached, and not waited for either: the next device notice tries again.
    if (g_lock_failed.insert(dev).second) qCWarning(lcService, "instrument lock: %s", error.c_str());
    return false;
  }
  if (g_busy.insert(dev).second) LogLine(QString::fromUtf8(kTextInstrumentBusy));
  return false;
}

void ReleaseLock(const std::string& key) {
  if (g_locked.erase(key) > 0 && g_guard != nullptr) g_guard->Release(key);
}

// Gives back every lock but that of the attached instrument.
void ReleaseUnattached() {
  const std::set<std::string> locked = g_locked;
  for (const std::string& key : locked) {
    if (CurrentDevice == nullptr || CurrentDevice->Key() != key) ReleaseLock(key);
  }
}

void ReleaseAll() {
  const std::set<std::string> locked = g_locked;
  for (const std::string& key : locked) ReleaseLock(key);
}

void ScheduleBusyRetry(HidDeviceController* controller);

// Attaches the instruments found locked once their lock is free. Only those are enumerated again:
// a full device change would announce the attached instrument anew every second.
void RetryBusy(HidDeviceController* controller) {
  if (g_busy.empty()) return;
  // Never while an instrument is attached: switching to another one could happen inside an
  // exchange (a message box's loop runs timers) or in the middle of an update run, and end it.
  if (CurrentDevice == nullptr) {
    const auto& devices = controller->Devices();
    for (size_t idx = 0; idx < devices.size(); ++idx) {
      HidDevice* dev = devices[idx].get();
      if (dev->IsPluggedIn() && g_busy.count(dev) > 0) HIDEnumerate(dev, static_cast<int>(idx));
    }
    ReleaseUnattached();
  }
  ScheduleBusyRetry(controller);
}

void ScheduleBusyRetry(HidDeviceController* controller) {
  if (g_busy.empty() || !g_retry_on.isNull() || controller == nullptr) return;
  g_retry_on = controller;
  QTimer::singleShot(kBusyRetryMs, controller, [controller] {
    g_retry_on = nullptr;
    RetryBusy(controller);
  });
}

}  // namespace

void SetInstrumentGuard(InstrumentGuard* guard) {
  if (guard != g_guard) {
    ReleaseAll();
    g_busy.clear();
    g_lock_failed.clear();
  }
  g_guard = guard;
}

bool HIDEnumerate(HidDevice* HidDev, int /*Idx*/) {
  if (HidDev == nullptr) return true;
  if (!IsInstrument(HidDev)) return true;
  // Another program talks to it: not attached now, retried once its lock is free.
  if (!TakeInstrument(HidDev)) return true;
  ModelText = QStringLiteral("14");
  if (Panel* form = Form()) {
    form->SetCaption(QStringLiteral("Прошивка версии ") + QString::fromLatin1(ImageVersion) +
                     QStringLiteral(" для пинцет QX-") + ModelText);
  }
  LogLine(ConnectedLine());
  CurrentDevice = HidDev;
  ++g_service.Attachments;
  HidDev->CheckOut();  // false on a repeated attachment: still checked out from before
  LoadWorkImage();
  return true;
}

QString StartCaption() {
  return QString::fromUtf8(kCaptionPrefix) + QString::fromLatin1(ImageVersion) + QString::fromUtf8(kCaptionSuffix);
}

QString ConnectedLine() { return QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" подключен"); }

void HIDDeviceChange(HidDeviceController* controller) {
  HidDevice* const attached = CurrentDevice;
  const unsigned attachments = g_service.Attachments;
  CurrentDevice = nullptr;
  if (controller != nullptr) controller->Enumerate();
  // The attached instrument enumerated again (another device came or went) is the same
  // attachment: the battery's line and question carry on.
  if (attached != nullptr && CurrentDevice == attached) g_service.Attachments = attachments;
  ReleaseUnattached();
  ScheduleBusyRetry(controller);
  // No timer runs in a halted run: one whose instrument is no longer the attached one ends here.
  EndHaltedRunIfReplaced();
}

void HIDRemoval(HidDevice* HidDev) {
  g_busy.erase(HidDev);
  g_lock_failed.erase(HidDev);
  if (CurrentDevice == nullptr || HidDev != CurrentDevice) return;
  ReleaseLock(HidDev->Key());
  LogLine(QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" отключен"));
  if (Panel* form = Form()) {
    form->StartTimer(FormTimer::Timer1);
    form->StopTimer(FormTimer::Timer3);
    form->StopTimer(FormTimer::Timer2);
    form->SetProgressPosition(0);
  }
  CurrentDevice = nullptr;
}

void HIDDeviceCreateError(HidDeviceController* /*Controller*/, const HidPresentDevice& PnPInfo, bool& Handled,
                          bool& /*RetryCreate*/) {
  Handled = true;
  // An instrument whose node the user may not open: said once per plug, not at every notice.
  // The next notice (a replug, or the "change" that installing the udev rule sends) tries again.
  if (PnPInfo.access_denied && !PnPInfo.failed_before && PnPInfo.identified &&
      PnPInfo.vendor_id == kInstrumentVendorId && PnPInfo.product_id == kInstrumentProductId) {
    LogLine(QString::fromUtf8(kAccessHint));
  }
}

void FormClose() {
  CurrentDevice = nullptr;
  ReleaseAll();
}

void ForgetInstruments() {
  CurrentDevice = nullptr;
  ReleaseAll();
  g_busy.clear();
  g_lock_failed.clear();
}

void BindInstrumentHandlers(HidDeviceController& controller) {
  HidDeviceController* c = &controller;
  controller.OnEnumerate = HIDEnumerate;
  controller.OnDeviceChange = [c] { HIDDeviceChange(c); };
  controller.OnRemoval = HIDRemoval;
  controller.OnDeviceCreateError = HIDDeviceCreateError;
  // The controller frees its device objects; none may stay attached past it.
  QObject::connect(c, &QObject::destroyed, [] { ForgetInstruments(); });
}

}  // namespace qx14

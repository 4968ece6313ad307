#include "service/attach.h"

#include <QObject>
#include <QTimer>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "platform/logging.h"
#include "service/instrument_session.h"

namespace qx14 {

namespace {

bool IsInstrument(const HidDevice& device) {
  return IsInstrumentId(device.Attributes().VendorID, device.Attributes().ProductID);
}

}  // namespace

QString StartCaption() {
  return QString::fromUtf8(kCaptionPrefix) + QString::fromLatin1(ImageVersion) + QString::fromUtf8(kCaptionSuffix);
}

InstrumentAttacher::InstrumentAttacher(HidDeviceController& controller, InstrumentSession& session,
                                       InstrumentGuard* guard)
    : controller_(controller), session_(session), guard_(guard) {
  session_.denied_instrument_present = [this] { return DeniedInstrumentPresent(); };
}

InstrumentAttacher::~InstrumentAttacher() {
  session_.denied_instrument_present = nullptr;
  ForgetInstruments();
}

bool InstrumentAttacher::DeniedInstrumentPresent() const {
  for (const auto& [key, info] : controller_.Skipped()) {
    if (info.access_denied && info.identified && IsInstrumentId(info.vendor_id, info.product_id)) return true;
  }
  return false;
}

void InstrumentAttacher::Bind() {
  // The controller frees its device objects: none may stay attached past it, whoever goes first.
  QObject::connect(&controller_, &QObject::destroyed, &retry_context_, [this] { ForgetInstruments(); });
  controller_.OnEnumerate = [this](HidDevice* device, int) { return ConsiderDevice(device); };
  controller_.OnDeviceChange = [this] { DevicesChanged(); };
  controller_.OnRemoval = [this](HidDevice* device) { DeviceRemoved(device); };
  controller_.OnDeviceCreateError = [this](HidDeviceController*, const HidPresentDevice& info, bool& handled,
                                           bool&) { CreateFailed(info, handled); };
}

void InstrumentAttacher::SetGuard(InstrumentGuard* guard) {
  if (guard != guard_) {
    ReleaseAll();
    busy_.clear();
    lock_failed_.clear();
  }
  guard_ = guard;
}

void InstrumentAttacher::AttachOnly(const std::string& key) {
  only_set_ = true;
  only_key_ = key;
}

// True if this program may talk to the instrument now.
bool InstrumentAttacher::TakeInstrument(HidDevice* device) {
  if (guard_ == nullptr) return true;
  std::string error;
  const LockResult result = guard_->Acquire(device->Key(), device->Node(), &error);
  if (result == LockResult::Held) {
    locked_.insert(device->Key());
    busy_.erase(device);
    lock_failed_.erase(device);
    return true;
  }
  if (result == LockResult::Failed) {
    // Not attached, and not waited for either: the next device notice tries again.
    if (lock_failed_.insert(device).second) qCWarning(lcService, "instrument lock: %s", error.c_str());
    return false;
  }
  if (busy_.insert(device).second) session_.desktop().LogMessage(LogLines(kTextInstrumentBusyLines));
  return false;
}

void InstrumentAttacher::ReleaseLock(const std::string& key) {
  if (locked_.erase(key) > 0 && guard_ != nullptr) guard_->Release(key);
}

// Gives back every lock but that of the attached instrument.
void InstrumentAttacher::ReleaseUnattached() {
  const std::set<std::string> locked = locked_;
  HidDevice* const attached = session_.CurrentDevice();
  for (const std::string& key : locked) {
    if (attached == nullptr || attached->Key() != key) ReleaseLock(key);
  }
}

void InstrumentAttacher::ReleaseAll() {
  const std::set<std::string> locked = locked_;
  for (const std::string& key : locked) ReleaseLock(key);
}

// Attaches the instruments found locked once their lock is free. Only those are enumerated again:
// a full device change would announce the attached instrument anew every second.
void InstrumentAttacher::RetryBusy() {
  if (busy_.empty()) return;
  // Never while an instrument is attached: switching to another one could happen inside an
  // exchange (a message box's loop runs timers) or in the middle of an update run, and end it.
  if (session_.CurrentDevice() == nullptr) {
    for (const auto& owned : controller_.Devices()) {
      HidDevice* device = owned.get();
      if (device->IsPluggedIn() && busy_.count(device) > 0) ConsiderDevice(device);
    }
    ReleaseUnattached();
  }
  ScheduleBusyRetry();
}

void InstrumentAttacher::ScheduleBusyRetry() {
  if (busy_.empty() || retry_scheduled_) return;
  retry_scheduled_ = true;
  QTimer::singleShot(kBusyRetryMs, &retry_context_, [this] {
    retry_scheduled_ = false;
    RetryBusy();
  });
}

bool InstrumentAttacher::ConsiderDevice(HidDevice* device) {
  if (device == nullptr || !IsInstrument(*device)) return true;
  if (only_set_ && device->Key() != only_key_) return true;
  // Another program talks to it: not attached now, retried once its lock is free.
  if (!TakeInstrument(device)) return true;
  session_.Attach(device);
  return true;
}

void InstrumentAttacher::DevicesChanged() {
  HidDevice* const attached = session_.CurrentDevice();
  const unsigned attachments = session_.Attachments();
  session_.ClearCurrentDevice();
  controller_.Enumerate();
  // The attached instrument enumerated again (another device came or went) is the same
  // attachment: the battery's line and question carry on.
  if (attached != nullptr && session_.CurrentDevice() == attached) session_.KeepAttachments(attachments);
  ReleaseUnattached();
  ScheduleBusyRetry();
  // No timer runs in a halted run: one whose instrument is no longer the attached one ends here.
  session_.EndHaltedRunIfReplaced();
}

void InstrumentAttacher::DeviceRemoved(HidDevice* device) {
  busy_.erase(device);
  lock_failed_.erase(device);
  if (session_.CurrentDevice() == nullptr || device != session_.CurrentDevice()) return;
  ReleaseLock(device->Key());
  session_.InstrumentRemoved();
}

void InstrumentAttacher::CreateFailed(const HidPresentDevice& info, bool& handled) {
  handled = true;
  // An instrument whose node the user may not open: said once per plug, not at every notice.
  // The next notice (a replug, or the "change" that installing the udev rule sends) tries again.
  if (!info.access_denied || !info.identified || !IsInstrumentId(info.vendor_id, info.product_id)) return;
  if (!info.failed_before) session_.desktop().LogMessage(LogLines(kAccessHintLines));
  // At every notice: the label stays true also when the hint is not said again.
  session_.ShowAccessDenied();
}

void InstrumentAttacher::LetGo() {
  session_.ClearCurrentDevice();
  ReleaseAll();
}

void InstrumentAttacher::ForgetInstruments() {
  session_.ClearCurrentDevice();
  ReleaseAll();
  busy_.clear();
  lock_failed_.clear();
}

}  // namespace qx14

#pragma once
// Which HID device is the instrument: what the controller's events do to a session, and the
// instrument lock that keeps two programs from talking to one instrument at once.

#include <QPointer>
#include <QString>
#include <array>
#include <set>
#include <string>

#include "device/hid_controller.h"

namespace qx14 {

class InstrumentSession;

// The caption before any instrument was attached: "Прошивка версии <image version> для QX-14".
QString StartCaption();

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

// Attaches the instrument among a controller's devices to a session, and lets it go again.
class InstrumentAttacher {
 public:
  // Both must outlive the attacher; `guard` may be nullptr (every instrument is free).
  InstrumentAttacher(HidDeviceController& controller, InstrumentSession& session, InstrumentGuard* guard = nullptr);
  ~InstrumentAttacher();
  InstrumentAttacher(const InstrumentAttacher&) = delete;
  InstrumentAttacher& operator=(const InstrumentAttacher&) = delete;

  // Binds the controller's events to the operations below (the window binds its own handlers,
  // which call them).
  void Bind();
  // Changing the guard gives back every lock taken with the old one.
  void SetGuard(InstrumentGuard* guard);

  // A device of an enumeration: attached if it is an instrument and its lock is free. Always true:
  // the enumeration goes on.
  bool ConsiderDevice(HidDevice* device);
  // Devices came or went: enumerates again, and ends a halted run whose instrument was replaced.
  void DevicesChanged();
  // A device was unplugged.
  void DeviceRemoved(HidDevice* device);
  // A device object could not be made: an instrument the user may not open is said once per plug.
  void CreateFailed(const HidPresentDevice& info, bool& handled);
  // The busy retry's tick, every kBusyRetryMs while an instrument is found locked: attaches one
  // whose lock is free now, unless an instrument is attached.
  void RetryBusy();
  // Lets the attached instrument go and gives back every lock (the window closes).
  void LetGo();
  // The controller goes: no instrument stays attached or locked, and no busy one is remembered.
  void ForgetInstruments();

  // Only the device with this key is attached from now on; empty attaches none. Unset, any
  // instrument is (the window's way).
  void AttachOnly(const std::string& key);

 private:
  bool TakeInstrument(HidDevice* device);
  // An instrument this user may not open was present at the controller's latest notice.
  bool DeniedInstrumentPresent() const;
  void ReleaseLock(const std::string& key);
  void ReleaseUnattached();
  void ReleaseAll();
  void ScheduleBusyRetry();

  HidDeviceController& controller_;
  InstrumentSession& session_;
  InstrumentGuard* guard_;
  // Keys whose lock the attachment took and has not given back.
  std::set<std::string> locked_;
  // Device objects found locked by another program: told once per attachment, then retried.
  std::set<HidDevice*> busy_;
  // Device objects whose lock could not be taken at all: the reason is said once per object.
  std::set<HidDevice*> lock_failed_;
  bool retry_scheduled_ = false;
  bool only_set_ = false;
  std::string only_key_;
  QObject retry_context_;  // the busy retry's timer dies with the attacher
};

// An instrument found locked is tried again this often, until it is free and attached.
inline constexpr int kBusyRetryMs = 1000;
// Its lines, and the hint's, as kTextHaltedLines (service/update.h).
inline const char kTextInstrumentBusy[] = "Прибор занят другой программой";
inline constexpr std::array kTextInstrumentBusyLines{"Прибор занят", "другой программой"};

// Short enough for two rows of the window's log; the manual page says how to install the rule.
inline const char kAccessHint[] = "Нет доступа к прибору: нужно правило udev (man qx14flash)";
inline constexpr std::array kAccessHintLines{"Нет доступа к прибору: нужно", "правило udev (man qx14flash)"};

inline const char kCaptionPrefix[] = "Прошивка версии ";
inline const char kCaptionSuffix[] = " для QX-14";

}  // namespace qx14

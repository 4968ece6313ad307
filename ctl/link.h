#pragma once
// The link of one qx14ctl command to its instrument: the controller, the session and the attacher
// (service/attach.h), attaching only the instrument the command works on, which it chooses from
// those present (--device, or the only one) and locks for the whole command.

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "app/instrument_lock.h"
#include "device/hid_controller.h"
#include "service/attach.h"
#include "service/instrument_session.h"

namespace qx14 {
class TransferRecorder;
}

namespace qx14::ctl {

class ConsoleFrontEnd;
class Voice;

// The node a device key names: a sysfs path by its last part ("/dev/hidraw3"), else the key.
QString NodeOf(const std::string& key);

// A lock that could not be taken for another reason than a holder: "Не удалось занять прибор: …".
QString LockFailedText(const std::string& error);

class CommandLink {
 public:
  CommandLink(std::unique_ptr<HidBackend> backend, ConsoleFrontEnd& console, TransferRecorder* recorder);
  CommandLink(const CommandLink&) = delete;
  CommandLink& operator=(const CommandLink&) = delete;

  // The instruments present that have a device object.
  std::vector<HidDevice*> Instruments() const;
  // Instruments present that this user may not open, by key.
  const std::vector<std::string>& DeniedInstruments() const { return denied_; }

  // A device change that attaches the instrument of `key` (or none for an empty key).
  bool Attach(const std::string& key);

  // The instrument `device` names (any of its names), or the only one present; kExitOk and
  // `*chosen`, or the exit code, said on `voice`.
  int Choose(const QString& device, Voice& voice, HidDevice** chosen);
  // Locks and attaches `dev` for the whole command; kExitOk or the exit code, said on `voice`.
  int Take(HidDevice* dev, Voice& voice);
  // The hint to install the udev rule and the node this user may not open: kExitNoAccess.
  static int NoAccess(const std::string& key, Voice& voice);

  InstrumentSession& Session() { return session_; }
  InstrumentLocks& Locks() { return locks_; }

 private:
  InstrumentLocks locks_;  // last to go: the attacher lets its instrument's lock go first
  HidDeviceController controller_;
  InstrumentSession session_;    // paces itself on its own timers
  InstrumentAttacher attacher_;  // first to go: lets the instrument and its lock go
  std::vector<std::string> denied_;
};

}  // namespace qx14::ctl

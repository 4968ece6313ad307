#pragma once
// The instrument service's state of one session: what the poll found, the option boxes' guard and
// the update run's position and guards. One object, reset with the device link's state by
// ResetSession(); the names below are how the service reads and writes it.

#include <QString>

#include "platform/session.h"

namespace qx14 {

class HidDevice;

struct ServiceState : SessionState {
  // A letter, 34 hex digits of 17 identity bytes and the 5-character version text after a
  // complete poll tick; never cleared within a session.
  QString DeviceIdentity;
  // False while SyncOptions sets the boxes, so that its own changes are never written back.
  bool OptionsArmed = false;
  // Position in SendBuffer of the next byte to send.
  int StreamPos = 0;
  // An update handler (start, streaming or finishing tick) has not returned yet.
  bool UpdateHandlerRunning = false;
  // The device object the current update run was started on.
  HidDevice* UpdateDevice = nullptr;
  // The update start waits for the answer to the low-battery question.
  bool UpdateAsking = false;
  // Rises with every new attachment, not when a device change enumerates the attached instrument
  // again: what is kept per attachment starts afresh when it changes.
  unsigned Attachments = 0;
  // The battery as the poll saw it, for the attachment `BatteryAttachment` of `BatteryDevice`:
  // "Зарядите батарею" logged and not yet re-armed by a good level; the latest reading low.
  const HidDevice* BatteryDevice = nullptr;
  unsigned BatteryAttachment = 0;
  bool BatteryLogged = false;
  bool BatteryLowAtLastReading = false;

  // Also clears the image's working copy and send buffer, which only the service fills.
  void Reset() override;
};

extern ServiceState g_service;

inline QString& DeviceIdentity = g_service.DeviceIdentity;
inline bool& OptionsArmed = g_service.OptionsArmed;
inline int& StreamPos = g_service.StreamPos;

}  // namespace qx14

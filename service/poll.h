#pragma once
// The identification poll: once a second while idle, read what the instrument reports.

#include <QString>
#include <cstdint>

#include "service/session.h"

namespace qx14 {

void Timer1Timer();

// What the latest tick with an instrument read, for a caller that reports it (the command line).
// Nothing in the poll reads it back. Each tick starts it afresh.
struct PollReadings {
  bool valid_read = false;     // the firmware-valid cell was read
  uint8_t firmware_valid = 0;  // its value: 1 valid, 136 while or after an unfinished update
  bool battery_read = false;   // the tick got as far as the battery level
  uint16_t battery_reading = 0;
  double battery_scale = 0;
  double battery_level = 0;
  bool battery_low = false;    // at or below the warning level
  bool identity_read = false;  // DeviceIdentity holds this instrument's 35 identity characters
  QString version;             // the version text, once all five cells were read
  bool complete = false;       // the tick ran to its end (options synchronised)
};
const PollReadings& LastPoll();
// The latest battery reading of this attachment of the attached instrument was low (1.4 or less),
// whether its tick went on to its end or not. False when no tick of this attachment has read the
// battery yet.
bool LowBatteryAtLastReading();

inline const char kTextConnect[] = "Подключите устройство ";
inline const char kTextChargeBattery[] = "Зарядите батарею";
inline const char kTextCurrentVersion[] = "Текущая версия прошивки ";
inline const char kTextReloadFirmware[] = "Перезагрузите прошивку ";

}  // namespace qx14

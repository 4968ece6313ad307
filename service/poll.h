#pragma once
// The identification poll: once a second while idle, read what the instrument reports.

#include <QString>
#include <array>
#include <cstdint>

#include "service/options.h"

namespace qx14 {

// What one poll tick read, as far as it got. Each tick starts it afresh.
struct PollReadings {
  bool instrument = false;     // an instrument was attached: the tick read something
  bool valid_read = false;     // the firmware-valid cell was read
  uint8_t firmware_valid = 0;  // its value: 1 valid, 136 while or after an unfinished update
  bool battery_read = false;   // the tick got as far as the battery level
  uint16_t battery_reading = 0;
  double battery_scale = 0;
  double battery_level = 0;
  bool battery_low = false;    // at or below the warning level
  bool identity_read = false;  // `identity` holds this instrument's 35 identity characters
  QString identity;            // the identity, with the version text once that was read
  QString version;             // the version text, once all five cells were read
  bool complete = false;       // the tick ran to its end (options synchronised)
  std::array<OptionReading, kOptionCount> options{};  // set by a complete tick
};

// Kept on purpose, byte for byte as users know them (the trailing blank included).
inline const char kTextConnect[] = "Подключите устройство ";
inline const char kTextChargeBattery[] = "Зарядите батарею";
inline const char kTextCurrentVersion[] = "Текущая версия прошивки ";
inline const char kTextReloadFirmware[] = "Перезагрузите прошивку ";

// In place of kTextConnect while an instrument is plugged in that this user may not open.
inline const char kTextNoAccess[] = "Нет доступа к прибору";

}  // namespace qx14

#pragma once
// The identification poll: once a second while idle, read what the instrument reports.

#include <QString>

#include "service/session.h"

namespace qx14 {

void Timer1Timer();

// The last complete poll tick of the attached instrument found its battery level low (1.4 or
// less). False when no complete tick of this instrument has run since it was attached.
bool LowBatteryAtLastPoll();

inline const char kTextConnect[] = "Подключите устройство ";
inline const char kTextChargeBattery[] = "Зарядите батарею";
inline const char kTextCurrentVersion[] = "Текущая версия прошивки ";
inline const char kTextReloadFirmware[] = "Перезагрузите прошивку ";

}  // namespace qx14

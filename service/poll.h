#pragma once
// The identification poll: once a second while idle, read what the instrument reports.

#include <QString>

#include "service/session.h"

namespace qx14 {

void Timer1Timer();

inline const char kTextConnect[] = "Подключите устройство ";
inline const char kTextChargeBattery[] = "Зарядите батарею";
inline const char kTextCurrentVersion[] = "Текущая версия прошивки ";
inline const char kTextReloadFirmware[] = "Перезагрузите прошивку ";

}  // namespace qx14

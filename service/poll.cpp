#include "service/poll.h"

#include <cstdint>

#include "device/link_state.h"
#include "device/cells.h"
#include "device/commands.h"
#include "device/transaction.h"
#include "firmware/image_store.h"
#include "service/options.h"
#include "platform/logging.h"
#include "service/panel.h"
#include "service/session.h"

namespace qx14 {

namespace {

PollReadings g_readings;

QString Hex2(uint8_t value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper(); }

// Battery level at or below this warns.
constexpr double kLowBatteryLevel = 1.4;

// The battery state belongs to one attachment: a new one (or another instrument) starts afresh.
void FollowAttachedDevice() {
  ServiceState& s = g_service;
  if (CurrentDevice == s.BatteryDevice && s.Attachments == s.BatteryAttachment) return;
  s.BatteryDevice = CurrentDevice;
  s.BatteryAttachment = s.Attachments;
  s.BatteryLogged = false;
  s.BatteryLowAtLastReading = false;
}

// The three characters that carry the version number ("D1.45": 1, 4, 5) are decimal digits. Not
// QString::toInt: it takes blanks around the number and a sign, and "D1.4 " is no version.
bool CarriesVersionNumber(const QString& version) {
  for (int i : {1, 3, 4}) {
    const char16_t c = version[i].unicode();
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

// The battery measurement: a transaction, then the reply report read into OutReport the way
// QueryByte reads it. Neither outcome is looked at: the reading is what OutReport then holds.
uint16_t MeasureBattery() {
  OutReport[1] = 0x20;
  OutReport[2] = 0x01;
  OutReport[3] = 0x02;
  SendCommand(cmdMeasure, 0);
  ReadAnswerReport();
  return static_cast<uint16_t>(OutReport[1] * 256 + OutReport[2]);
}

// Steps of a tick with an instrument attached; any step may end the tick by returning.
void PollInstrument(Panel& form) {
  PollReadings& r = g_readings;
  uint8_t valid = 0;
  if (!ReadCell(cellFirmwareValid, valid)) return;
  r.valid_read = true;
  r.firmware_valid = valid;

  uint8_t answer = 0;
  QueryByte(cmdPollStart, 0x1118, answer);

  const uint16_t reading = MeasureBattery();
  const double scale = ReadCellReal(cellBatteryScale);
  const double level = reading * scale / 16000.0;
  const bool low = level <= kLowBatteryLevel;
  r.battery_read = true;
  r.battery_reading = reading;
  r.battery_scale = scale;
  r.battery_level = level;
  r.battery_low = low;
  // What the update start asks about: this reading, whether or not the tick gets to its end.
  g_service.BatteryLowAtLastReading = low;
  if (low) form.SetStatusText(QString::fromUtf8(kTextChargeBattery));
  // The label's warning is replaced later in a complete tick; the log keeps it, once until the
  // level has been seen above the threshold again.
  if (low && !g_service.BatteryLogged) LogLine(QString::fromUtf8(kTextChargeBattery));
  g_service.BatteryLogged = low;

  // Before the identity queries, so it also runs on ticks whose queries fail; B1 is enabled
  // only after it, so an update never starts without the middle segments in place.
  RestoreMiddleSegments();

  if (!QueryByte(cmdInfoByte, 0x0093, answer)) return;
  QString identity(QChar(static_cast<char16_t>(answer + 65)));

  for (uint16_t index : {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}) {
    if (!QueryByte(cmdIdBankA, static_cast<uint16_t>(index << 8), answer)) return;
    identity += Hex2(answer);
  }
  QString second;
  for (uint16_t index : {0x10, 0x12, 0x13, 0x14, 0x15}) {
    if (!QueryByte(cmdIdBankA, static_cast<uint16_t>(index << 8), answer)) return;
    second += Hex2(answer);
  }
  identity += second;
  for (uint16_t index : {0x00, 0x01, 0x02, 0x04, 0x05}) {
    if (!QueryByte(cmdIdBankB, static_cast<uint16_t>(index << 8), answer)) return;
    identity += Hex2(answer);
  }
  if (!QueryByte(cmdInfoByte, 0x01D0, answer)) return;
  DeviceIdentity = identity + Hex2(answer);
  r.identity_read = true;

  form.SetUpdateEnabled(true);

  QString version;
  for (int i = 0; i < kVersionTextLength; ++i) {
    if (!ReadCell(static_cast<uint16_t>(cellVersionText + i), answer)) return;
    version += QChar(static_cast<char16_t>(answer));
  }
  DeviceIdentity += version;
  r.version = version;

  if (!CarriesVersionNumber(version)) {
    LogLine(QStringLiteral("облом2"));
    return;
  }

  form.SetStatusText(QString::fromUtf8(valid == kFirmwareValid ? kTextCurrentVersion : kTextReloadFirmware) +
                     version);
  form.SetOptionsEnabled(true);
  SyncOptions();
  r.complete = true;
}

}  // namespace

bool LowBatteryAtLastReading() {
  const ServiceState& s = g_service;
  return CurrentDevice != nullptr && CurrentDevice == s.BatteryDevice && s.Attachments == s.BatteryAttachment &&
         s.BatteryLowAtLastReading;
}

void Timer1Timer() {
  Panel* form = Form();
  if (!form) return;

  if (!CurrentDevice) {
    form->SetStatusText(QString::fromUtf8(kTextConnect));
    form->SetUpdateEnabled(false);
    form->SetOptionsEnabled(false);
    return;
  }

  form->StopTimer(FormTimer::Timer2);
  form->StopTimer(FormTimer::Timer3);
  g_readings = PollReadings{};
  FollowAttachedDevice();
  try {
    PollInstrument(*form);
  } catch (...) {
    // A platform error (the instrument went away mid-exchange) ends the tick without a word in
    // the event log; the next tick reads everything again.
    WarnCaught(lcService(), "poll tick");
  }
}

const PollReadings& LastPoll() { return g_readings; }

}  // namespace qx14

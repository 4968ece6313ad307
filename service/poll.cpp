// The identification poll of the attached instrument.
#include "service/poll.h"

#include <cstdint>

#include "device/commands.h"
#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "firmware/image_store.h"
#include "platform/port.h"
#include "service/front_end.h"
#include "service/instrument_session.h"
#include "service/journal.h"

namespace qx14 {

namespace {

QString Hex2(uint8_t value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper(); }

// Battery level at or below this warns.
constexpr double kLowBatteryLevel = 1.4;

// The three characters that carry the version number ("D1.45": 1, 4, 5) are decimal digits. Not
// QString::toInt: it takes blanks around the number and a sign, and "D1.4 " is no version.
bool CarriesVersionNumber(const QString& version) {
  for (int i : {1, 3, 4}) {
    const char16_t c = version[i].unicode();
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

}  // namespace

IdentificationPoll::IdentificationPoll(InstrumentSession& session)
    : session_(session),
      desktop_(session.desktop()),
      timers_(session.timers()),
      view_(session.view()),
      link_(session.Link()) {}

HidDevice* IdentificationPoll::CurrentDevice() const { return link_.CurrentDevice; }

void IdentificationPoll::Attached() {
  // Until its first complete poll the label says what it said before any access trouble.
  if (no_access_shown_) view_.SetStatusText(QString::fromUtf8(kTextConnect));
  no_access_shown_ = false;
}

void IdentificationPoll::ShowAccessDenied() {
  if (CurrentDevice()) return;
  no_access_shown_ = true;
  view_.SetStatusText(QString::fromUtf8(kTextNoAccess));
}

void IdentificationPoll::FollowAttachedDevice() {
  if (CurrentDevice() == battery_device_ && session_.Attachments() == battery_attachment_) return;
  battery_device_ = CurrentDevice();
  battery_attachment_ = session_.Attachments();
  battery_logged_ = false;
  battery_low_at_last_reading_ = false;
}

bool IdentificationPoll::LowBatteryAtLastReading() const {
  return CurrentDevice() != nullptr && CurrentDevice() == battery_device_ &&
         session_.Attachments() == battery_attachment_ && battery_low_at_last_reading_;
}

// The battery measurement: a transaction, then the reply report read into OutReport the way
// QueryByte reads it. Neither outcome is looked at: the reading is what OutReport then holds.
uint16_t IdentificationPoll::MeasureBattery() {
  link_.OutReport[1] = 0x20;
  link_.OutReport[2] = 0x01;
  link_.OutReport[3] = 0x02;
  if (!link_.SendCommand(cmdMeasure, 0)) WarnFailed(link_, QStringLiteral("poll: battery"));
  link_.ReadAnswerReport();
  return static_cast<uint16_t>(link_.OutReport[1] * 256 + link_.OutReport[2]);
}

// Steps of a tick with an instrument attached; any step may end the tick by returning.
void IdentificationPoll::ReadInstrument(PollReadings& r) {
  // A step that fails says so once, with the step in front; the tick ends at the steps it needs.
  const auto failed = [this](const char* step) { WarnFailed(link_, QStringLiteral("poll: ") + QLatin1String(step)); };
  uint8_t valid = 0;
  if (!link_.ReadCell(cellFirmwareValid, valid)) {
    failed("firmware-valid cell");
    return;
  }
  r.valid_read = true;
  r.firmware_valid = valid;

  uint8_t answer = 0;
  if (!link_.QueryByte(cmdPollStart, 0x1118, answer)) failed("start");

  const uint16_t reading = MeasureBattery();
  const double scale = link_.ReadCellReal(cellBatteryScale);
  const double level = reading * scale / 16000.0;
  const bool low = level <= kLowBatteryLevel;
  r.battery_read = true;
  r.battery_reading = reading;
  r.battery_scale = scale;
  r.battery_level = level;
  r.battery_low = low;
  // What the update start asks about: this reading, whether or not the tick gets to its end.
  battery_low_at_last_reading_ = low;
  if (low) view_.SetStatusText(QString::fromUtf8(kTextChargeBattery));
  // The label's warning is replaced later in a complete tick; the log keeps it, once until the
  // level has been seen above the threshold again.
  if (low && !battery_logged_) desktop_.LogLine(QString::fromUtf8(kTextChargeBattery));
  battery_logged_ = low;

  // Before the identity queries, so it also runs on ticks whose queries fail; the update is
  // enabled only after it, so an update never starts without the middle segments in place.
  session_.Image().RestoreMiddleSegments();

  if (!link_.QueryByte(cmdInfoByte, 0x0093, answer)) {
    failed("identity");
    return;
  }
  QString identity(QChar(static_cast<char16_t>(answer + 65)));

  for (uint16_t index : {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}) {
    if (!link_.QueryByte(cmdIdBankA, static_cast<uint16_t>(index << 8), answer)) {
      failed("identity");
      return;
    }
    identity += Hex2(answer);
  }
  QString second;
  for (uint16_t index : {0x10, 0x12, 0x13, 0x14, 0x15}) {
    if (!link_.QueryByte(cmdIdBankA, static_cast<uint16_t>(index << 8), answer)) {
      failed("identity");
      return;
    }
    second += Hex2(answer);
  }
  identity += second;
  for (uint16_t index : {0x00, 0x01, 0x02, 0x04, 0x05}) {
    if (!link_.QueryByte(cmdIdBankB, static_cast<uint16_t>(index << 8), answer)) {
      failed("identity");
      return;
    }
    identity += Hex2(answer);
  }
  if (!link_.QueryByte(cmdInfoByte, 0x01D0, answer)) {
    failed("identity");
    return;
  }
  session_.DeviceIdentity = identity + Hex2(answer);
  r.identity_read = true;
  r.identity = session_.DeviceIdentity;

  view_.SetUpdateEnabled(true);

  QString version;
  for (int i = 0; i < kVersionTextLength; ++i) {
    if (!link_.ReadCell(static_cast<uint16_t>(cellVersionText + i), answer)) {
      failed("version text");
      return;
    }
    version += QChar(static_cast<char16_t>(answer));
  }
  session_.DeviceIdentity += version;
  r.identity = session_.DeviceIdentity;
  r.version = version;

  if (!CarriesVersionNumber(version)) {
    // Kept on purpose: the instrument's users know this line.
    desktop_.LogLine(QStringLiteral("облом2"));
    return;
  }

  view_.SetStatusText(QString::fromUtf8(valid == kFirmwareValid ? kTextCurrentVersion : kTextReloadFirmware) +
                      version);
  view_.SetOptionsEnabled(true);
  session_.SyncOptions();
  r.options = session_.LastOptions();
  r.complete = true;
}

PollReadings IdentificationPoll::Once() {
  if (!CurrentDevice()) {
    // An instrument is there, only not for this user: asking to connect one would mislead.
    no_access_shown_ = session_.denied_instrument_present && session_.denied_instrument_present();
    view_.SetStatusText(QString::fromUtf8(no_access_shown_ ? kTextNoAccess : kTextConnect));
    view_.SetUpdateEnabled(false);
    view_.SetOptionsEnabled(false);
    readings_ = PollReadings{};
    return readings_;
  }

  timers_.Stop(SessionTimer::Stream);
  timers_.Stop(SessionTimer::Finish);
  readings_ = PollReadings{};
  readings_.instrument = true;
  FollowAttachedDevice();
  try {
    ReadInstrument(readings_);
  } catch (const std::exception& e) {
    // A platform error (the instrument went away mid-exchange) ends the tick without a word in
    // the event log; the next tick reads everything again. Only the battery's measurement lets
    // one through: the cell reads catch their own.
    WarnRaised(link_, QStringLiteral("poll: battery"), cmdMeasure, e);
  }
  return readings_;
}

}  // namespace qx14

#pragma once
// The identification poll: once a second while idle, read what the instrument reports.

#include <QString>
#include <array>
#include <cstdint>

#include "service/options.h"

namespace qx14 {

class Desktop;
class HidDevice;
class InstrumentLink;
class InstrumentSession;
class SessionTimers;
class SessionView;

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

// The identification poll of the attached instrument: a tick reads what it reports as far as it
// answers, and the poll keeps what the latest tick read, the battery state of the attachment and
// whether the label says kTextNoAccess. Owned by the instrument session, which forwards its poll
// operations here.
class IdentificationPoll {
 public:
  // The poll of `session`, on its desktop, timers, view and link.
  explicit IdentificationPoll(InstrumentSession& session);
  IdentificationPoll(const IdentificationPoll&) = delete;
  IdentificationPoll& operator=(const IdentificationPoll&) = delete;

  // One poll tick (InstrumentSession::PollOnce).
  PollReadings Once();
  const PollReadings& Last() const { return readings_; }
  // InstrumentSession::LowBatteryAtLastReading.
  bool LowBatteryAtLastReading() const;
  // A denied instrument was just found: the label says so now, unless an instrument is attached.
  void ShowAccessDenied();
  // A new attachment: a label that says kTextNoAccess goes back to kTextConnect until the first
  // complete tick.
  void Attached();

 private:
  HidDevice* CurrentDevice() const;
  // The battery state belongs to one attachment: a new one (or another instrument) starts afresh.
  void FollowAttachedDevice();
  void ReadInstrument(PollReadings& r);
  uint16_t MeasureBattery();

  InstrumentSession& session_;
  Desktop& desktop_;
  SessionTimers& timers_;
  SessionView& view_;
  InstrumentLink& link_;

  // The label says kTextNoAccess: an attachment replaces it, the denied instrument is not this one.
  bool no_access_shown_ = false;
  PollReadings readings_;
  // The battery as the poll saw it, for the attachment `battery_attachment_` of `battery_device_`:
  // "Зарядите батарею" logged and not yet re-armed by a good level; the latest reading low.
  const HidDevice* battery_device_ = nullptr;
  unsigned battery_attachment_ = 0;
  bool battery_logged_ = false;
  bool battery_low_at_last_reading_ = false;
};

}  // namespace qx14

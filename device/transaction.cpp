// The command transaction of the instrument link.
#include <QByteArray>
#include <QString>
#include <algorithm>

#include "device/commands.h"
#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "platform/logging.h"

namespace qx14 {

namespace {

// Kept on purpose: the retry pause and the budgets below are what the instrument's firmware has
// always been given; a "cleaner" retry loop would change the traffic.
constexpr int kRetryPauseMs = 10;
constexpr uint8_t kStatusDone = 0;
constexpr int kMaxAttempts = 4;  // sends of the report, spent by busy answers and failed echoes
constexpr int kBusyBudget = 2;   // busy answers tolerated
constexpr uint8_t kAttemptsDone = 40;
constexpr int kEchoFirst = 3;
constexpr int kEchoLast = 17;

}  // namespace

bool InstrumentLink::SendOutReport() {
  const int length = TransferLength();
  if (length < 1) return false;
  return CurrentDevice->SetFeature(OutReport, length);
}

bool InstrumentLink::ReadInto(uint8_t* report) {
  const int length = TransferLength();
  if (length < 1) return false;
  return CurrentDevice->GetFeature(report, length);
}

// One poll cycle: up to three reads, each with its own status pre-set, so that a read that
// succeeds without delivering byte 18 counts as busy. False if all three failed.
bool InstrumentLink::PollCycle(uint8_t code) {
  InReport[18] = 2;
  LastHidResult = ReadInto(InReport) ? 1 : 0;
  if (LastHidResult) return true;

  desktop_.Sleep(kRetryPauseMs);
  InReport[18] = 1;
  LastHidResult = ReadInto(InReport) ? 1 : 0;
  if (LastHidResult) return true;

  desktop_.Sleep(kRetryPauseMs);
  InReport[18] = 3;
  LastHidResult = ReadInto(InReport) ? 1 : 0;
  // Kept on purpose: logged after the third read whatever it returned, as the instrument's
  // users have always seen it.
  desktop_.LogLine(QStringLiteral("Сбой чтения"));
  if (LastHidResult) return true;

  desktop_.LogLine(QStringLiteral("Ошибка протокола ") + QString::number(code));
  Failed(code, "no answer, 3 reads of the report failed: " + DeviceReason());
  return false;
}

void InstrumentLink::Failed(uint8_t code, const std::string& why) {
  last_error_ = CommandName(code) + ": " + why;
  qCDebug(lcDevice, "%s", last_error_.c_str());
}

void InstrumentLink::Raised(uint8_t code, uint16_t argument, const char* what) {
  Failed(code, CurrentDevice && !CurrentDevice->LastError().empty() ? CurrentDevice->LastError() : what);
  NameTarget(code, argument);
}

void InstrumentLink::NameTarget(uint8_t code, uint16_t argument) {
  const std::string name = CommandName(code);
  if (last_error_.compare(0, name.size(), name) != 0) return;
  const std::string target = code == cmdReadCell || code == cmdWriteCell ? " cell " : " argument ";
  last_error_.insert(name.size(), target + std::to_string(argument));
}

std::string InstrumentLink::DeviceReason() const {
  if (!CurrentDevice) return "no device";
  return CurrentDevice->LastError().empty() ? "no reason given" : CurrentDevice->LastError();
}

bool InstrumentLink::EchoDiffers() const {
  for (int i = kEchoFirst; i <= kEchoLast; ++i)
    if (OutReport[i] != InReport[i]) return true;
  return false;
}

int InstrumentLink::TransferLength() {
  if (!CurrentDevice) return 0;
  return std::clamp(CurrentDevice->FeatureReportByteLength(), 0, kReportSize);
}

bool InstrumentLink::ReadAnswerReport() {
  if (!CurrentDevice) return false;
  return ReadInto(OutReport);
}

bool InstrumentLink::SendCommand(uint8_t code, uint8_t verify) {
  if (!CurrentDevice) return false;
  last_error_.clear();

  uint8_t attempt = 0;
  while (attempt < kMaxAttempts) {
    OutReport[0] = 0;
    OutReport[18] = code;
    LastHidResult = SendOutReport() ? 1 : 0;
    if (!LastHidResult) {
      // One immediate resend; polling follows whatever it returns.
      desktop_.Sleep(kRetryPauseMs);
      LastHidResult = SendOutReport() ? 1 : 0;
      desktop_.LogLine(QStringLiteral("Повтор команды ") + QString::number(code));
    }

    for (;;) {
      if (!PollCycle(code)) return false;
      if (InReport[18] == kStatusDone) break;
      desktop_.Sleep(kRetryPauseMs);
      ++attempt;
      if (attempt > kBusyBudget) {
        desktop_.LogLine(QStringLiteral("команда ") + QString::number(code));
        Failed(code, "still busy after " + std::to_string(attempt) + " answers, given up");
        return false;
      }
    }

    if (verify != 1) {
      attempt = kAttemptsDone;
      break;
    }
    VerifyMismatch = EchoDiffers() ? 1 : 0;
    if (!VerifyMismatch) {
      attempt = kAttemptsDone;
      break;
    }
    desktop_.LogLine(QStringLiteral("Сбой записи"));
    desktop_.LogLine(QStringLiteral("Повтор записи"));
    ++attempt;
  }

  if (attempt == kMaxAttempts) {
    Failed(code, "echo differed in " + std::to_string(kMaxAttempts) + " sends, given up");
    desktop_.MessageBox(QStringLiteral("Ошибка записи"), QString(), BoxIcon::None);
    return false;
  }
  qCDebug(lcDevice, "%s, verify %d: done, status %d, reply %s", CommandName(code).c_str(), verify, InReport[18],
          QByteArray(reinterpret_cast<const char*>(InReport), kReportSize).toHex(' ').constData());
  return true;
}

}  // namespace qx14

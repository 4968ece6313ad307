#include "service/update.h"

#include <QString>
#include <cstdint>
#include <utility>

#include "service/attach.h"
#include "device/cells.h"
#include "device/commands.h"
#include "device/transaction.h"
#include "firmware/image_store.h"
#include "service/backup.h"
#include "platform/logging.h"
#include "service/panel.h"
#include "service/poll.h"
#include "service/session.h"

namespace qx14 {

namespace {

// An update handler (start, streaming or finishing tick) has not returned yet. A modal box opened
// inside one of them runs a nested event loop that still delivers timer ticks and clicks; no
// update handler may begin then.
bool& g_handler_running = g_service.UpdateHandlerRunning;
// The update start waits for the answer to the low-battery question.
bool& g_asking = g_service.UpdateAsking;

// The device object the current run was started on. The controller keeps every object it handed
// out until it is destroyed, so a re-plugged instrument never compares equal to it.
HidDevice*& g_run_device = g_service.UpdateDevice;

RunOutcome g_outcome = RunOutcome::None;
bool g_checksum_answered = false;
std::function<bool()> g_start_cancelled;

class Running {
 public:
  explicit Running(bool& flag) : flag_(flag) { flag_ = true; }
  ~Running() { flag_ = false; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  bool& flag_;
};


// False once the run's instrument was removed (and perhaps another one attached) meanwhile.
bool RunDeviceAttached() { return CurrentDevice != nullptr && CurrentDevice == g_run_device; }

// Whether the run may go on. When its instrument is no longer the attached one and the removal
// handler has not already set idle (it starts Timer1), another instrument took its place: the run
// ends here, in idle, with a line saying why. The run's instrument keeps its "not valid" mark.
bool RunGoesOn(Panel& form) {
  if (RunDeviceAttached()) return true;
  if (!form.TimerRunning(FormTimer::Timer1)) {
    form.StopTimer(FormTimer::Timer2);
    form.StopTimer(FormTimer::Timer3);
    form.StartTimer(FormTimer::Timer1);
    if (CurrentDevice) LogLine(QString::fromUtf8(kTextOtherInstrument));
  }
  return false;
}

// The streaming tick stops on a failed chunk: say so, unless a box's loop let the run end otherwise.
void Halt(Panel& form) {
  if (RunGoesOn(form)) LogLine(QString::fromUtf8(kTextHalted));
}

QString Hex6(uint32_t value) { return QStringLiteral("%1").arg(value, 6, 16, QLatin1Char('0')).toUpper(); }

// `reason`, when given, is logged on a line of its own after the text, before the box.
void Refuse(const char* text, const QString& reason = {}) {
  LogLine(QString::fromUtf8(text));
  if (!reason.isEmpty()) LogLine(reason);
  MessageBox(QString::fromUtf8(text), QString(), BoxIcon::Error);
}

// Back to idle before anything reaches the instrument's flash.
void BackToIdle(Panel& form) {
  form.StopTimer(FormTimer::Timer2);
  form.StartTimer(FormTimer::Timer1);
}

void CancelStart(Panel& form, const char* text, const QString& reason = {}) {
  BackToIdle(form);
  Refuse(text, reason);
}

// The front end asked to stop: it says so itself.
void StopStart(Panel& form) {
  g_outcome = RunOutcome::Cancelled;
  BackToIdle(form);
}

}  // namespace

void B1Click() {
  Panel* form = Form();
  if (!form || g_handler_running) return;
  // A run is streaming or finishing: B1 is disabled then, and a click must not restart it.
  if (form->TimerRunning(FormTimer::Timer2) || form->TimerRunning(FormTimer::Timer3)) return;
  // B1 stays enabled for up to a second after a removal.
  if (!CurrentDevice) {
    g_outcome = RunOutcome::NoInstrument;
    return;
  }
  if (kImageIsStandIn && CurrentDevice->Physical()) {
    g_outcome = RunOutcome::StandInRefused;
    Refuse(kTextStandInRefused);
    return;
  }
  if (LowBatteryAtLastReading()) {
    if (g_asking) return;
    HidDevice* const asked_for = CurrentDevice;
    bool go_on = false;
    {
      Running asking(g_asking);
      go_on = QuestionBox(QString::fromUtf8(kTextLowBatteryQuestion));
    }
    if (!go_on) return;
    // The question's wait let events through: start only on the instrument it was asked for, and
    // only if nothing else started meanwhile.
    if (CurrentDevice != asked_for || g_handler_running || form->TimerRunning(FormTimer::Timer2) ||
        form->TimerRunning(FormTimer::Timer3))
      return;
  }

  Running running(g_handler_running);
  g_run_device = CurrentDevice;

  form->ClearLog();
  LogLine(ConnectedLine());
  StreamPos = 0;
  form->StopTimer(FormTimer::Timer1);
  form->StartTimer(FormTimer::Timer2);
  form->StopTimer(FormTimer::Timer3);
  form->SetUpdateEnabled(false);
  form->SetOptionsEnabled(false);

  g_outcome = RunOutcome::Streaming;
  bool saved = false;
  try {
    saved = SaveSettingsBackup();
  } catch (const UpdateStartCancelled&) {
    StopStart(*form);
    return;
  }
  if (!saved) {
    g_outcome = RunOutcome::BackupFailed;
    CancelStart(*form, kTextBackupFailed, BackupFailure());
    return;
  }
  // The last moment to stop with the instrument untouched.
  if (g_start_cancelled && g_start_cancelled()) {
    StopStart(*form);
    return;
  }

  WriteCell(cellFirmwareValid, kFirmwareUpdating);
  // A box of the write may have let the removal handler run, or another instrument in.
  if (!RunGoesOn(*form)) {
    if (g_outcome == RunOutcome::Streaming) g_outcome = RunOutcome::Detached;
    return;
  }
  // Streaming with the old mark still set could leave a half-written firmware marked valid.
  uint8_t mark = 0;
  if (!ReadCell(cellFirmwareValid, mark) || mark != kFirmwareUpdating) {
    g_outcome = RunOutcome::MarkFailed;
    CancelStart(*form, kTextMarkFailed);
    return;
  }

  // The poll restored the middle segments before B1 could be pressed; restoring them again costs
  // nothing and makes the whole send buffer independent of that.
  RestoreMiddleSegments();
  RestoreOuterSegments();
  form->SetStatusText(QString::fromUtf8(kTextUpdating));
}

void Timer2Timer() {
  Panel* form = Form();
  if (!form || g_handler_running) return;
  Running running(g_handler_running);

  form->StopTimer(FormTimer::Timer2);
  form->SetProgressMaximum(kPageCount);
  // From the first tick on the bar counts committed pages, not the backup's lines.
  if (StreamPos == 0) form->SetProgressPosition(0);
  if (!RunGoesOn(*form)) {
    if (g_outcome == RunOutcome::Streaming) g_outcome = RunOutcome::Detached;
    return;
  }
  if (StreamPos >= StreamEnd) {
    form->StartTimer(FormTimer::Timer3);
    return;
  }

  OutReport[1] = static_cast<uint8_t>(StreamPos % kPageSize);
  uint16_t sum = OutReport[1];
  for (int k = 0; k < kChunkSize; ++k) {
    const uint8_t byte = SendBuffer[StreamPos];
    OutReport[2 + k] = byte;
    sum = static_cast<uint16_t>(sum + byte);
    ++StreamPos;
  }

  // A platform error halts the run: Timer2 stays stopped.
  try {
    SendCommand(cmdLoadChunk, 1);
  } catch (...) {
    g_outcome = RunOutcome::Halted;
    WarnCaught(lcService(), qPrintable(QStringLiteral("update: chunk at %1").arg(StreamPos - kChunkSize)));
    Halt(*form);
    return;
  }
  // Removed while a box of the transaction was open (the removal has set idle), or replaced.
  if (!RunGoesOn(*form)) {
    if (g_outcome == RunOutcome::Streaming) g_outcome = RunOutcome::Detached;
    return;
  }
  // The chunk is judged by its sum alone, whatever the transaction returned.
  if (InReport[1] + 256 * InReport[2] != sum) {
    g_outcome = RunOutcome::Halted;
    MessageBox(QString::fromUtf8(kTextChunkFailed), QString(), BoxIcon::None);
    Halt(*form);
    return;
  }

  if (StreamPos % kPageSize == 0) {
    const int pages = StreamPos / kPageSize;
    form->SetProgressPosition(pages);
    OutReport[1] = static_cast<uint8_t>(pages - 1);
    OutReport[2] = kCommitMarker;
    try {
      SendCommand(cmdCommitPage, 0);
      Sleep(10);
    } catch (...) {
      g_outcome = RunOutcome::Halted;
      WarnCaught(lcService(), qPrintable(QStringLiteral("update: commit of page %1").arg(pages - 1)));
      Halt(*form);
      return;
    }
  }

  if (!RunGoesOn(*form)) {
    if (g_outcome == RunOutcome::Streaming) g_outcome = RunOutcome::Detached;
    return;
  }
  form->StartTimer(FormTimer::Timer2);
}

void Timer3Timer() {
  Panel* form = Form();
  if (!form || g_handler_running) return;
  Running running(g_handler_running);

  const auto back_to_poll = [form] {
    if (g_outcome == RunOutcome::Streaming) g_outcome = RunOutcome::Detached;
    form->StartTimer(FormTimer::Timer1);
    form->StopTimer(FormTimer::Timer3);
  };
  // Every write below goes to the attached instrument: stop as soon as that is not the run's.
  // Timer3 goes off whatever ended the run.
  const auto run_ended = [form, &back_to_poll] {
    if (RunGoesOn(*form)) return false;
    back_to_poll();
    return true;
  };
  if (run_ended()) return;

  for (int i = 0; i < kVersionTextLength; ++i) {
    WriteCell(static_cast<uint16_t>(cellVersionText + i), static_cast<uint8_t>(ImageVersion[i]));
    Sleep(20);
    if (run_ended()) return;
  }
  WriteCell(cellPostUpdate, 0);
  if (run_ended()) return;

  bool answered = false;
  uint32_t checksum = 0;
  try {
    answered = SendCommand(cmdImageCrc, 0);
    if (answered) {
      Sleep(10);
      checksum = InReport[1] | (InReport[2] << 8) | (InReport[3] << 16);
    }
  } catch (...) {
    WarnCaught(lcService(), "update: checksum query");
    answered = false;
  }
  if (run_ended()) return;

  // Only firmware whose checksum the instrument confirms is marked valid; otherwise the mark stays
  // "not valid", the poll asks for a reload and B1 allows another run.
  if (!answered || checksum != ExpectedImageChecksum) {
    LogLine(QString::fromUtf8(kTextCrcFailed));
    LogLine(QString::fromUtf8(kTextCrcDevice) + (answered ? Hex6(checksum) : QString::fromUtf8(kTextNoAnswer)) +
            QString::fromUtf8(kTextCrcExpected) + Hex6(ExpectedImageChecksum));
    g_outcome = RunOutcome::ChecksumMismatch;
    back_to_poll();
    return;
  }

  // Success is claimed only for a mark the instrument confirmed: its write went through and the
  // cell reads 1 back. No read-back follows a failed write.
  const bool written = WriteCellConfirmed(cellFirmwareValid, kFirmwareValid);
  if (run_ended()) return;
  uint8_t mark = 0;
  const bool marked = written && ReadCell(cellFirmwareValid, mark) && mark == kFirmwareValid;
  if (!marked) LogLine(QString::fromUtf8(kTextNotMarkedValid));
  g_outcome = marked ? RunOutcome::Succeeded : RunOutcome::NotMarkedValid;
  back_to_poll();
  if (marked) LogLine(QString::fromUtf8(kTextSuccess));
}

void EndHaltedRunIfReplaced() {
  Panel* form = Form();
  // Halted: a run was started, none of its handlers is on the stack and no timer runs.
  if (!form || g_run_device == nullptr || g_handler_running || g_asking) return;
  if (form->TimerRunning(FormTimer::Timer1) || form->TimerRunning(FormTimer::Timer2) ||
      form->TimerRunning(FormTimer::Timer3))
    return;
  RunGoesOn(*form);
}

bool UpdateRunning() {
  Panel* form = Form();
  if (!form) return false;
  return g_handler_running || form->TimerRunning(FormTimer::Timer2) || form->TimerRunning(FormTimer::Timer3);
}

void Button1Click() {
  Panel* form = Form();
  g_checksum_answered = false;
  if (!form || !CurrentDevice) return;
  try {
    g_checksum_answered = SendCommand(cmdImageCrc, 0);
  } catch (...) {
    WarnCaught(lcService(), "checksum read-out");
    return;
  }
  Sleep(10);
  form->SetChecksumText(QString::number(InReport[1] + 256 * InReport[2] + 65536 * InReport[3]));
}

void SetUpdateStartCancel(std::function<bool()> cancelled) { g_start_cancelled = std::move(cancelled); }

RunOutcome LastRunOutcome() { return g_outcome; }
bool LastChecksumAnswered() { return g_checksum_answered; }

}  // namespace qx14

// The update run of an instrument session: the start, the streaming ticks, the finishing tick;
// and the checksum read-out.
#include <QString>
#include <cstdint>

#include "device/commands.h"
#include "device/hid_controller.h"
#include "platform/logging.h"
#include "service/instrument_session.h"

namespace qx14 {

namespace {

QString Hex6(uint32_t value) { return QStringLiteral("%1").arg(value, 6, 16, QLatin1Char('0')).toUpper(); }

// Kept on purpose: the pauses after a page commit and after each version cell, as the instrument
// has always been given them.
constexpr int kCommitPauseMs = 10;
constexpr int kVersionCellPauseMs = 20;
constexpr int kChecksumPauseMs = 10;

}  // namespace

QStringList CrcMismatchLines(const ChecksumReadout& device, uint32_t expected) {
  return {QString::fromUtf8(kTextCrcDevice) +
              (device.answered ? Hex6(device.value) : QString::fromUtf8(kTextNoAnswer)) + u',',
          QString::fromUtf8(kTextCrcExpected) + Hex6(expected)};
}

// False once the run's instrument was removed (and perhaps another one attached) meanwhile.
bool InstrumentSession::RunDeviceAttached() const {
  return CurrentDevice() != nullptr && CurrentDevice() == run_device_;
}

// Whether the run may go on. When its instrument is no longer the attached one and the removal
// has not already set idle (it starts the poll timer), another instrument took its place: the run
// ends here, in idle, with a line saying why. The run's instrument keeps its "not valid" mark.
bool InstrumentSession::RunGoesOn() {
  if (RunDeviceAttached()) return true;
  if (!timers_.Running(SessionTimer::Poll)) {
    timers_.Stop(SessionTimer::Stream);
    timers_.Stop(SessionTimer::Finish);
    timers_.Start(SessionTimer::Poll);
    if (CurrentDevice()) desktop_.LogMessage(LogLines(kTextOtherInstrumentLines));
  }
  return false;
}

void InstrumentSession::EndRun(RunOutcome outcome) {
  outcome_ = outcome;
  if (run_end_told_) return;
  run_end_told_ = true;
  view_.RunEnded(outcome);
}

// The streaming tick stops on a failed chunk: say so, unless a box's loop let the run end otherwise.
// No timer runs now: the label must not go on claiming an update.
void InstrumentSession::Halt() {
  if (RunGoesOn()) {
    view_.SetStatusText(QString::fromUtf8(kTextHaltedStatus));
    desktop_.LogMessage(LogLines(kTextHaltedLines));
  }
  EndRun(RunOutcome::Halted);
}

// The text is logged as its lines, then `reason`'s, as messages of their own; the box shows the
// text whole.
void InstrumentSession::Refuse(const QStringList& text, const QStringList& reason) {
  desktop_.LogMessage(text);
  if (!reason.isEmpty()) desktop_.LogMessage(reason);
  desktop_.MessageBox(text.join(u' '), QString(), BoxIcon::Error);
}

// Back to idle before anything reaches the instrument's flash.
void InstrumentSession::BackToIdle() {
  timers_.Stop(SessionTimer::Stream);
  timers_.Start(SessionTimer::Poll);
}

void InstrumentSession::CancelStart(const QStringList& text, const QStringList& reason) {
  BackToIdle();
  Refuse(text, reason);
}

RunOutcome InstrumentSession::StartUpdate() {
  if (update_running_) return RunOutcome::Busy;
  // A run is streaming or finishing: the update button is disabled then, and a click must not
  // restart it.
  if (timers_.Running(SessionTimer::Stream) || timers_.Running(SessionTimer::Finish)) return RunOutcome::Busy;
  // The update button stays enabled for up to a second after a removal.
  if (!CurrentDevice()) return outcome_ = RunOutcome::NoInstrument;
  if (kImageIsStandIn && CurrentDevice()->Physical()) {
    outcome_ = RunOutcome::StandInRefused;
    Refuse(LogLines(kTextStandInRefusedLines));
    return outcome_;
  }
  if (LowBatteryAtLastReading()) {
    if (asking_) return RunOutcome::Busy;
    HidDevice* const asked_for = CurrentDevice();
    bool go_on = false;
    {
      Running asking(asking_);
      go_on = desktop_.QuestionBox(QString::fromUtf8(kTextLowBatteryQuestion));
    }
    if (!go_on) return RunOutcome::NotAsked;
    // The question's wait let events through: start only on the instrument it was asked for, and
    // only if nothing else started meanwhile. A Yes that is thrown away is said.
    if (CurrentDevice() != asked_for) {
      desktop_.LogMessage(LogLines(kTextAnswerDroppedLines));
      return RunOutcome::NotAsked;
    }
    if (update_running_ || timers_.Running(SessionTimer::Stream) || timers_.Running(SessionTimer::Finish))
      return RunOutcome::NotAsked;
  }

  Running running(update_running_);
  run_device_ = CurrentDevice();

  view_.ClearLog();
  desktop_.LogLine(ConnectedLine());
  StreamPos = 0;
  timers_.Stop(SessionTimer::Poll);
  timers_.Start(SessionTimer::Stream);
  timers_.Stop(SessionTimer::Finish);
  view_.SetUpdateEnabled(false);
  view_.SetOptionsEnabled(false);

  outcome_ = RunOutcome::Streaming;
  run_writes_ = false;
  BackupResult backup;
  try {
    backup = SaveSettingsBackup();
  } catch (const UpdateStartCancelled&) {
    BackToIdle();
    return outcome_ = RunOutcome::Cancelled;
  }
  if (!backup.saved) {
    outcome_ = RunOutcome::BackupFailed;
    CancelStart(LogLines(kTextBackupFailedLines), backup.failure_lines);
    return outcome_;
  }
  // The last moment to stop with the instrument untouched.
  if (stop_requested && stop_requested()) {
    BackToIdle();
    return outcome_ = RunOutcome::Cancelled;
  }

  run_writes_ = true;
  link_.WriteCell(cellFirmwareValid, kFirmwareUpdating);
  // A box of the write may have let the removal run, or another instrument in.
  if (!RunGoesOn()) {
    if (outcome_ == RunOutcome::Streaming) outcome_ = RunOutcome::Detached;
    return outcome_;
  }
  // Streaming with the old mark still set could leave a half-written firmware marked valid.
  uint8_t mark = 0;
  if (!link_.ReadCell(cellFirmwareValid, mark) || mark != kFirmwareUpdating) {
    qCWarning(lcService, "update start: the \"not valid\" mark reads back %d: %s", mark,
              link_.LastError().empty() ? "no error" : link_.LastError().c_str());
    outcome_ = RunOutcome::MarkFailed;
    CancelStart(LogLines(kTextMarkFailedLines));
    return outcome_;
  }

  // The poll restored the middle segments before the update could be started; restoring them
  // again costs nothing and makes the whole send buffer independent of that.
  image_->RestoreMiddleSegments();
  image_->RestoreOuterSegments();
  view_.SetStatusText(QString::fromUtf8(kTextUpdating));
  run_end_told_ = false;
  return outcome_;
}

void InstrumentSession::StreamNextChunk() {
  if (update_running_) return;
  Running running(update_running_);

  timers_.Stop(SessionTimer::Stream);
  // Between two chunks: the only place a front end may stop a run on request.
  if (stop_requested && stop_requested()) {
    EndRun(RunOutcome::Stopped);
    return;
  }
  view_.SetProgressMaximum(kPageCount);
  // From the first tick on the bar counts committed pages, not the backup's lines.
  if (StreamPos == 0) view_.SetProgressPosition(0);
  if (!RunGoesOn()) {
    if (outcome_ == RunOutcome::Streaming) EndRun(RunOutcome::Detached);
    return;
  }
  if (StreamPos >= StreamEnd) {
    timers_.Start(SessionTimer::Finish);
    return;
  }

  uint8_t* const out = link_.OutReport;
  const int chunk_at = StreamPos;
  out[1] = static_cast<uint8_t>(StreamPos % kPageSize);
  uint16_t sum = out[1];
  for (int k = 0; k < kChunkSize; ++k) {
    const uint8_t byte = image_->SendBuffer[StreamPos];
    out[2 + k] = byte;
    sum = static_cast<uint16_t>(sum + byte);
    ++StreamPos;
  }

  const auto chunk = [chunk_at] {
    return QStringLiteral("update: chunk %1 of %2 (page %3)")
        .arg(chunk_at / kChunkSize + 1)
        .arg(StreamEnd / kChunkSize)
        .arg(chunk_at / kPageSize);
  };
  // A platform error halts the run: the stream timer stays stopped.
  bool sent = false;
  try {
    sent = link_.SendCommand(cmdLoadChunk, 1);
  } catch (const std::exception& e) {
    WarnRaised(chunk(), cmdLoadChunk, e);
    Halt();
    return;
  }
  // Removed while a box of the transaction was open (the removal has set idle), or replaced.
  if (!RunGoesOn()) {
    if (outcome_ == RunOutcome::Streaming) EndRun(RunOutcome::Detached);
    return;
  }
  // The chunk is judged by its sum alone, whatever the transaction returned.
  if (link_.InReport[1] + 256 * link_.InReport[2] != sum) {
    if (sent) {
      qCWarning(lcService, "%s: the instrument's sum %d differs from %d", qPrintable(chunk()),
                link_.InReport[1] + 256 * link_.InReport[2], sum);
    } else {
      WarnFailed(chunk());
    }
    // Halted already while the box is open: a removal meanwhile does not make it Detached.
    outcome_ = RunOutcome::Halted;
    view_.SetStatusText(QString::fromUtf8(kTextHaltedStatus));
    desktop_.MessageBox(QString::fromUtf8(kTextChunkFailed), QString(), BoxIcon::None);
    Halt();
    return;
  }

  if (StreamPos % kPageSize == 0) {
    const int pages = StreamPos / kPageSize;
    view_.SetProgressPosition(pages);
    out[1] = static_cast<uint8_t>(pages - 1);
    out[2] = kCommitMarker;
    const QString commit = QStringLiteral("update: commit of page %1").arg(pages - 1);
    try {
      // Its outcome is not judged: the checksum at the end is.
      if (!link_.SendCommand(cmdCommitPage, 0)) WarnFailed(commit);
      desktop_.Sleep(kCommitPauseMs);
    } catch (const std::exception& e) {
      WarnRaised(commit, cmdCommitPage, e);
      Halt();
      return;
    }
  }

  if (!RunGoesOn()) {
    if (outcome_ == RunOutcome::Streaming) EndRun(RunOutcome::Detached);
    return;
  }
  timers_.Start(SessionTimer::Stream);
}

void InstrumentSession::BackToPollAfterRun() {
  timers_.Start(SessionTimer::Poll);
  timers_.Stop(SessionTimer::Finish);
}

void InstrumentSession::FinishUpdate() {
  if (update_running_) return;
  Running running(update_running_);

  // Every write below goes to the attached instrument: stop as soon as that is not the run's.
  // The finish timer goes off whatever ended the run.
  const auto run_ended = [this] {
    if (RunGoesOn()) return false;
    BackToPollAfterRun();
    if (outcome_ == RunOutcome::Streaming) EndRun(RunOutcome::Detached);
    return true;
  };
  if (run_ended()) return;

  for (int i = 0; i < kVersionTextLength; ++i) {
    link_.WriteCell(static_cast<uint16_t>(cellVersionText + i), static_cast<uint8_t>(ImageVersion[i]));
    desktop_.Sleep(kVersionCellPauseMs);
    if (run_ended()) return;
  }
  link_.WriteCell(cellPostUpdate, 0);
  if (run_ended()) return;

  bool answered = false;
  uint32_t checksum = 0;
  try {
    answered = link_.SendCommand(cmdImageCrc, 0);
    if (answered) {
      desktop_.Sleep(kChecksumPauseMs);
      checksum = link_.InReport[1] | (link_.InReport[2] << 8) | (link_.InReport[3] << 16);
    }
    if (!answered) WarnFailed(QStringLiteral("update: checksum after the last page"));
  } catch (const std::exception& e) {
    WarnRaised(QStringLiteral("update: checksum after the last page"), cmdImageCrc, e);
    answered = false;
  }
  if (run_ended()) return;

  // Only firmware whose checksum the instrument confirms is marked valid; otherwise the mark stays
  // "not valid", the poll asks for a reload and the update may be started again.
  if (!answered || checksum != ExpectedImageChecksum) {
    desktop_.LogLine(QString::fromUtf8(kTextCrcFailed));
    desktop_.LogMessage(CrcMismatchLines({answered, checksum}, ExpectedImageChecksum));
    BackToPollAfterRun();
    EndRun(RunOutcome::ChecksumMismatch);
    return;
  }

  // Success is claimed only for a mark the instrument confirmed: its write went through and the
  // cell reads 1 back. No read-back follows a failed write.
  const bool written = link_.WriteCellConfirmed(cellFirmwareValid, kFirmwareValid);
  if (!written) WarnFailed(QStringLiteral("update: valid mark"));
  if (run_ended()) return;
  uint8_t mark = 0;
  const bool read = written && link_.ReadCell(cellFirmwareValid, mark);
  if (written && !read) WarnFailed(QStringLiteral("update: read-back of the valid mark"));
  const bool marked = read && mark == kFirmwareValid;
  if (read && !marked) qCWarning(lcService, "update: the valid mark reads back %d", mark);
  if (!marked) desktop_.LogMessage(LogLines(kTextNotMarkedValidLines));
  outcome_ = marked ? RunOutcome::Succeeded : RunOutcome::NotMarkedValid;
  BackToPollAfterRun();
  if (marked) desktop_.LogLine(QString::fromUtf8(kTextSuccess));
  EndRun(outcome_);
}

void InstrumentSession::EndHaltedRunIfReplaced() {
  // Halted: a run was started, none of its operations is on the stack and no timer runs.
  if (run_device_ == nullptr || update_running_ || asking_) return;
  if (timers_.Running(SessionTimer::Poll) || timers_.Running(SessionTimer::Stream) ||
      timers_.Running(SessionTimer::Finish))
    return;
  RunGoesOn();
}

bool InstrumentSession::UpdateRunning() const {
  return update_running_ || timers_.Running(SessionTimer::Stream) || timers_.Running(SessionTimer::Finish);
}

bool InstrumentSession::RunUnderWay() const {
  return run_writes_ && outcome_ == RunOutcome::Streaming && UpdateRunning();
}

std::optional<ChecksumReadout> InstrumentSession::ReadImageChecksum() {
  if (!CurrentDevice()) return std::nullopt;
  // Between two chunks of a run the instrument's loader expects the next chunk or a commit: a
  // command of its own there is input it was never promised.
  if (UpdateRunning()) return std::nullopt;
  ChecksumReadout readout;
  try {
    readout.answered = link_.SendCommand(cmdImageCrc, 0);
    if (!readout.answered) WarnFailed(QStringLiteral("checksum read-out"));
  } catch (const std::exception& e) {
    WarnRaised(QStringLiteral("checksum read-out"), cmdImageCrc, e);
    return std::nullopt;
  }
  desktop_.Sleep(kChecksumPauseMs);
  const uint8_t* in = link_.InReport;
  readout.value = in[1] + 256u * in[2] + 65536u * in[3];
  return readout;
}

}  // namespace qx14

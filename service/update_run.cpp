// The firmware update run: the start, the streaming ticks, the finishing tick.
#include "service/update_run.h"

#include <QString>
#include <cstdint>

#include "device/commands.h"
#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "firmware/image_store.h"
#include "platform/port.h"
#include "service/backup.h"
#include "service/front_end.h"
#include "service/instrument_session.h"
#include "service/journal.h"
#include "service/scoped_flag.h"

namespace qx14 {

namespace {

// Kept on purpose: the pauses after a page commit and after each version cell, as the instrument
// has always been given them.
constexpr int kCommitPauseMs = 10;
constexpr int kVersionCellPauseMs = 20;

}  // namespace

UpdateRun::UpdateRun(InstrumentSession& session)
    : session_(session),
      desktop_(session.desktop()),
      timers_(session.timers()),
      view_(session.view()),
      link_(session.Link()),
      image_(session.Image()) {}

HidDevice* UpdateRun::CurrentDevice() const { return link_.CurrentDevice; }

// False once the run's instrument was removed (and perhaps another one attached) meanwhile.
bool UpdateRun::DeviceAttached() const { return CurrentDevice() != nullptr && CurrentDevice() == device_; }

// Whether the run may go on. When its instrument is no longer the attached one and the removal
// has not already set idle (it starts the poll timer), another instrument took its place: the run
// ends here, in idle, with a line saying why. The run's instrument keeps its "not valid" mark.
bool UpdateRun::GoesOn() {
  if (DeviceAttached()) return true;
  if (!timers_.Running(SessionTimer::Poll)) {
    timers_.Stop(SessionTimer::Stream);
    timers_.Stop(SessionTimer::Finish);
    timers_.Start(SessionTimer::Poll);
    if (CurrentDevice()) desktop_.LogMessage(LogLines(kTextOtherInstrumentLines));
  }
  return false;
}

void UpdateRun::End(RunOutcome outcome) {
  outcome_ = outcome;
  if (end_told_) return;
  end_told_ = true;
  view_.RunEnded(outcome);
}

// The streaming tick stops on a failed chunk: say so, unless a box's loop let the run end otherwise.
// No timer runs now: the label must not go on claiming an update.
void UpdateRun::Halt(const QString& reason) {
  reason_ = reason;
  if (GoesOn()) {
    view_.SetStatusText(QString::fromUtf8(kTextHaltedStatus));
    desktop_.LogMessage(LogLines(kTextHaltedLines));
  }
  End(RunOutcome::Halted);
}

// The text is logged as its lines, then `reason`'s, as messages of their own; the box shows the
// text whole.
void UpdateRun::Refuse(const QStringList& text, const QStringList& reason) {
  desktop_.LogMessage(text);
  if (!reason.isEmpty()) desktop_.LogMessage(reason);
  desktop_.MessageBox(text.join(u' '), QString(), BoxIcon::Error);
}

// Back to idle before anything reaches the instrument's flash.
void UpdateRun::BackToIdle() {
  timers_.Stop(SessionTimer::Stream);
  timers_.Start(SessionTimer::Poll);
}

void UpdateRun::CancelStart(const QStringList& text, const QStringList& reason) {
  BackToIdle();
  Refuse(text, reason);
}

RunOutcome UpdateRun::Start() {
  if (running_) return RunOutcome::Busy;
  // A run is streaming or finishing: the update button is disabled then, and a click must not
  // restart it.
  if (timers_.Running(SessionTimer::Stream) || timers_.Running(SessionTimer::Finish)) return RunOutcome::Busy;
  // The update button stays enabled for up to a second after a removal.
  if (!CurrentDevice()) {
    reason_.clear();
    return outcome_ = RunOutcome::NoInstrument;
  }
  if (kImageIsStandIn && CurrentDevice()->Physical()) {
    outcome_ = RunOutcome::StandInRefused;
    reason_.clear();
    Refuse(LogLines(kTextStandInRefusedLines));
    return outcome_;
  }
  if (session_.LowBatteryAtLastReading()) {
    if (asking_) return RunOutcome::Busy;
    HidDevice* const asked_for = CurrentDevice();
    bool go_on = false;
    {
      ScopedFlag asking(asking_);
      go_on = desktop_.QuestionBox(QString::fromUtf8(kTextLowBatteryQuestion));
    }
    if (!go_on) return RunOutcome::NotAsked;
    // The question's wait let events through: start only on the instrument it was asked for, and
    // only if nothing else started meanwhile. A Yes that is thrown away is said.
    if (CurrentDevice() != asked_for) {
      desktop_.LogMessage(LogLines(kTextAnswerDroppedLines));
      return RunOutcome::NotAsked;
    }
    if (running_ || timers_.Running(SessionTimer::Stream) || timers_.Running(SessionTimer::Finish))
      return RunOutcome::NotAsked;
  }

  ScopedFlag running(running_);
  device_ = CurrentDevice();

  view_.ClearLog();
  desktop_.LogLine(session_.ConnectedLine());
  StreamPos = 0;
  timers_.Stop(SessionTimer::Poll);
  timers_.Start(SessionTimer::Stream);
  timers_.Stop(SessionTimer::Finish);
  view_.SetUpdateEnabled(false);
  view_.SetOptionsEnabled(false);

  outcome_ = RunOutcome::Streaming;
  reason_.clear();
  writes_ = false;
  const BackupResult backup = session_.SaveSettingsBackup();
  if (backup.stopped) {
    BackToIdle();
    return outcome_ = RunOutcome::Cancelled;
  }
  if (!backup.saved) {
    outcome_ = RunOutcome::BackupFailed;
    reason_ = backup.diagnostic;
    CancelStart(LogLines(kTextBackupFailedLines), backup.failure_lines);
    return outcome_;
  }
  // The last moment to stop with the instrument untouched.
  if (session_.stop_requested && session_.stop_requested()) {
    BackToIdle();
    return outcome_ = RunOutcome::Cancelled;
  }

  view_.MarkingNotValid();
  writes_ = true;
  link_.WriteCell(cellFirmwareValid, kFirmwareUpdating);
  // A box of the write may have let the removal run, or another instrument in.
  if (!GoesOn()) {
    if (outcome_ == RunOutcome::Streaming) outcome_ = RunOutcome::Detached;
    return outcome_;
  }
  // Streaming with the old mark still set could leave a half-written firmware marked valid.
  uint8_t mark = 0;
  if (!link_.ReadCell(cellFirmwareValid, mark) || mark != kFirmwareUpdating) {
    const std::string& why = link_.LastError();
    reason_ = Warn(QStringLiteral("update start: the \"not valid\" mark reads back %1: %2")
                       .arg(mark)
                       .arg(why.empty() ? QStringLiteral("no error") : QString::fromStdString(why)));
    outcome_ = RunOutcome::MarkFailed;
    CancelStart(LogLines(kTextMarkFailedLines));
    return outcome_;
  }

  // The poll restored the middle segments before the update could be started; restoring them
  // again costs nothing and makes the whole send buffer independent of that.
  image_.RestoreMiddleSegments();
  image_.RestoreOuterSegments();
  view_.SetStatusText(QString::fromUtf8(kTextUpdating));
  end_told_ = false;
  return outcome_;
}

void UpdateRun::StreamNextChunk() {
  if (running_) return;
  ScopedFlag running(running_);

  timers_.Stop(SessionTimer::Stream);
  // Between two chunks: the only place a front end may stop a run on request.
  if (session_.stop_requested && session_.stop_requested()) {
    End(RunOutcome::Stopped);
    return;
  }
  view_.SetProgressMaximum(kPageCount);
  // From the first tick on the bar counts committed pages, not the backup's lines.
  if (StreamPos == 0) view_.SetProgressPosition(0);
  if (!GoesOn()) {
    if (outcome_ == RunOutcome::Streaming) End(RunOutcome::Detached);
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
    const uint8_t byte = image_.SendBuffer[StreamPos];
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
    Halt(WarnRaised(link_, chunk(), cmdLoadChunk, e));
    return;
  }
  // Removed while a box of the transaction was open (the removal has set idle), or replaced.
  if (!GoesOn()) {
    if (outcome_ == RunOutcome::Streaming) End(RunOutcome::Detached);
    return;
  }
  // The chunk is judged by its sum alone, whatever the transaction returned.
  if (link_.InReport[1] + 256 * link_.InReport[2] != sum) {
    const QString reason = sent ? Warn(QStringLiteral("%1: the instrument's sum %2 differs from %3")
                                           .arg(chunk())
                                           .arg(link_.InReport[1] + 256 * link_.InReport[2])
                                           .arg(sum))
                                : WarnFailed(link_, chunk());
    // Halted already while the box is open: a removal meanwhile does not make it Detached.
    outcome_ = RunOutcome::Halted;
    reason_ = reason;
    view_.SetStatusText(QString::fromUtf8(kTextHaltedStatus));
    desktop_.MessageBox(QString::fromUtf8(kTextChunkFailed), QString(), BoxIcon::None);
    Halt(reason);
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
      if (!link_.SendCommand(cmdCommitPage, 0)) WarnFailed(link_, commit);
      desktop_.Sleep(kCommitPauseMs);
    } catch (const std::exception& e) {
      Halt(WarnRaised(link_, commit, cmdCommitPage, e));
      return;
    }
  }

  if (!GoesOn()) {
    if (outcome_ == RunOutcome::Streaming) End(RunOutcome::Detached);
    return;
  }
  timers_.Start(SessionTimer::Stream);
}

void UpdateRun::BackToPoll() {
  timers_.Start(SessionTimer::Poll);
  timers_.Stop(SessionTimer::Finish);
}

void UpdateRun::Finish() {
  if (running_) return;
  ScopedFlag running(running_);

  // Every write below goes to the attached instrument: stop as soon as that is not the run's.
  // The finish timer goes off whatever ended the run.
  const auto run_ended = [this] {
    if (GoesOn()) return false;
    BackToPoll();
    if (outcome_ == RunOutcome::Streaming) End(RunOutcome::Detached);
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

  const QString checksum_step = QStringLiteral("update: checksum after the last page");
  bool answered = false;
  uint32_t checksum = 0;
  QString reason;
  try {
    answered = link_.SendCommand(cmdImageCrc, 0);
    if (answered) {
      desktop_.Sleep(kChecksumPauseMs);
      checksum = link_.InReport[1] | (link_.InReport[2] << 8) | (link_.InReport[3] << 16);
    }
    if (!answered) reason = WarnFailed(link_, checksum_step);
  } catch (const std::exception& e) {
    reason = WarnRaised(link_, checksum_step, cmdImageCrc, e);
    answered = false;
  }
  if (run_ended()) return;

  // Only firmware whose checksum the instrument confirms is marked valid; otherwise the mark stays
  // "not valid", the poll asks for a reload and the update may be started again.
  if (!answered || checksum != ExpectedImageChecksum) {
    if (answered) {
      reason = Warn(QStringLiteral("%1: the instrument's checksum %2 differs from %3")
                        .arg(checksum_step, ChecksumText(checksum), ChecksumText(ExpectedImageChecksum)));
    }
    desktop_.LogLine(QString::fromUtf8(kTextCrcFailed));
    desktop_.LogMessage(CrcMismatchLines({answered, checksum}, ExpectedImageChecksum));
    BackToPoll();
    reason_ = reason;
    End(RunOutcome::ChecksumMismatch);
    return;
  }

  // Success is claimed only for a mark the instrument confirmed: its write went through and the
  // cell reads 1 back. No read-back follows a failed write.
  const bool written = link_.WriteCellConfirmed(cellFirmwareValid, kFirmwareValid);
  if (!written) reason = WarnFailed(link_, QStringLiteral("update: valid mark"));
  if (run_ended()) return;
  uint8_t mark = 0;
  const bool read = written && link_.ReadCell(cellFirmwareValid, mark);
  if (written && !read) reason = WarnFailed(link_, QStringLiteral("update: read-back of the valid mark"));
  const bool marked = read && mark == kFirmwareValid;
  if (read && !marked) reason = Warn(QStringLiteral("update: the valid mark reads back %1").arg(mark));
  if (!marked) desktop_.LogMessage(LogLines(kTextNotMarkedValidLines));
  outcome_ = marked ? RunOutcome::Succeeded : RunOutcome::NotMarkedValid;
  reason_ = marked ? QString() : reason;
  BackToPoll();
  if (marked) desktop_.LogLine(QString::fromUtf8(kTextSuccess));
  End(outcome_);
}

void UpdateRun::EndHaltedIfReplaced() {
  // Halted: a run was started, none of its operations is on the stack and no timer runs.
  if (device_ == nullptr || running_ || asking_) return;
  if (timers_.Running(SessionTimer::Poll) || timers_.Running(SessionTimer::Stream) ||
      timers_.Running(SessionTimer::Finish))
    return;
  GoesOn();
}

bool UpdateRun::Running() const {
  return running_ || timers_.Running(SessionTimer::Stream) || timers_.Running(SessionTimer::Finish);
}

bool UpdateRun::CutByRemoval() const {
  // Not during the update start, which says itself why it ended.
  return Running() && !end_told_ && (outcome_ == RunOutcome::Streaming || outcome_ == RunOutcome::Halted);
}

void UpdateRun::EndByRemoval() {
  if (outcome_ == RunOutcome::Streaming) End(RunOutcome::Detached);
}

bool UpdateRun::UnderWay() const { return writes_ && outcome_ == RunOutcome::Streaming && Running(); }

}  // namespace qx14

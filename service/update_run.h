#pragma once
// The firmware update run of the attached instrument: its start (refusals, the backup, the "not
// valid" mark), the streaming ticks, the finishing tick (version text, checksum, valid mark), and
// what it holds meanwhile: the position in the send buffer, its re-entry guards, the instrument
// it runs on, how it stands and why. Owned by the instrument session, which forwards its update
// operations here.

#include <QString>
#include <QStringList>

#include "service/update.h"

namespace qx14 {

class Desktop;
class HidDevice;
class ImageWorkCopy;
class InstrumentLink;
class InstrumentSession;
class SessionTimers;
class SessionView;

class UpdateRun {
 public:
  // The run of `session`, on its desktop, timers, view, link and image.
  explicit UpdateRun(InstrumentSession& session);
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  // The update start: refusals, the backup, the "not valid" mark; then the stream timer runs.
  RunOutcome Start();
  // One chunk to the instrument, a page commit after every sixteenth (the stream timer's tick).
  void StreamNextChunk();
  // The version text, the checksum and the valid mark (the finish timer's tick).
  void Finish();
  // After a device change: a halted run whose instrument is no longer the attached one ends in
  // idle.
  void EndHaltedIfReplaced();
  // A start or run is under way: the stream or finish timer runs, or one of their operations
  // waits in a box.
  bool Running() const;
  // Under way and past the start's last moment to stop untouched (InstrumentSession::RunUnderWay).
  bool UnderWay() const;
  // The attached instrument is going: whether that cuts a streaming or finishing run (or a halted
  // one whose box is open) short, leaving its instrument marked not valid. Asked before the
  // removal stops the timers.
  bool CutByRemoval() const;
  // The instrument went while the run was Running(): a streaming run ends Detached.
  void EndByRemoval();
  RunOutcome LastOutcome() const { return outcome_; }
  const QString& LastReason() const { return reason_; }

  // Position in SendBuffer of the next byte to send.
  int StreamPos = 0;

 private:
  HidDevice* CurrentDevice() const;
  bool DeviceAttached() const;
  bool GoesOn();
  void Halt(const QString& reason);
  void Refuse(const QStringList& text, const QStringList& reason = {});
  void BackToIdle();
  void CancelStart(const QStringList& text, const QStringList& reason = {});
  // Sets how the run ended and tells the view, once per run.
  void End(RunOutcome outcome);
  void BackToPoll();

  InstrumentSession& session_;
  Desktop& desktop_;
  SessionTimers& timers_;
  SessionView& view_;
  InstrumentLink& link_;
  ImageWorkCopy& image_;

  // An update operation (start, stream or finish) has not returned yet. A modal box opened inside
  // one of them runs a nested event loop that still delivers timer ticks and clicks; no update
  // operation may begin then.
  bool running_ = false;
  // The update start waits for the answer to the low-battery question.
  bool asking_ = false;
  // The device object the current run was started on. The controller keeps every object it
  // handed out until it is destroyed, so a re-plugged instrument never compares equal to it.
  HidDevice* device_ = nullptr;
  RunOutcome outcome_ = RunOutcome::None;
  // Why the latest start or run did not succeed (InstrumentSession::LastRunReason).
  QString reason_;
  // The update start went past its last moment to stop untouched: from the "not valid" mark on,
  // the run writes to the instrument.
  bool writes_ = false;
  bool end_told_ = true;
};

}  // namespace qx14

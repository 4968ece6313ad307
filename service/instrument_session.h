#pragma once
// One attached instrument and everything of it: the link with its report buffers, its identity,
// what the poll read, the option boxes' guard, the update run's position and guards and its
// outcome, the last backup. Its operations are what the window's handlers and qx14ctl's commands
// do; each returns its result. A session is given its desktop (log, pause, boxes), its timers and
// a view by its owner, and must not outlive them.

#include <QString>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "device/instrument_link.h"
#include "firmware/image_store.h"
#include "service/backup.h"
#include "service/front_end.h"
#include "service/options.h"
#include "service/poll.h"
#include "service/update.h"

namespace qx14 {

class HidDevice;

class InstrumentSession {
 public:
  InstrumentSession(Desktop& desktop, SessionTimers& timers, SessionView& view);
  // A session that paces itself: its own precise timers run its poll and its update run.
  InstrumentSession(Desktop& desktop, SessionView& view);
  ~InstrumentSession();
  InstrumentSession(const InstrumentSession&) = delete;
  InstrumentSession& operator=(const InstrumentSession&) = delete;

  InstrumentLink& Link() { return link_; }
  const InstrumentLink& Link() const { return link_; }
  // The attached instrument (owned by the controller), or nullptr.
  HidDevice* CurrentDevice() const { return link_.CurrentDevice; }
  Desktop& desktop() const { return desktop_; }
  SessionTimers& timers() const { return timers_; }
  SessionView& view() const { return view_; }

  // --- Attachment (called by the instrument attacher) ---

  // Takes `device` as the attached instrument: says so in the caption and the log and loads the
  // image's working copy. A new attachment unless `device` is attached already.
  void Attach(HidDevice* device);
  // Forgets the attached instrument without a word (a device change enumerates again).
  void ClearCurrentDevice() { link_.CurrentDevice = nullptr; }
  // The attached instrument was unplugged: back to idle with a line in the log.
  void InstrumentRemoved();
  // Rises with every new attachment, not when a device change enumerates the attached instrument
  // again: what is kept per attachment starts afresh when it changes.
  unsigned Attachments() const { return attachments_; }
  void KeepAttachments(unsigned attachments) { attachments_ = attachments; }
  // The log line of an attachment; an update start begins its fresh log with it too.
  QString ConnectedLine() const;

  // --- An instrument this user may not open ---

  // True while one is plugged in (the attacher answers): with no instrument attached, the poll
  // then says so in the label instead of asking for one.
  std::function<bool()> denied_instrument_present;
  // One was just found: the label says so now (unless an instrument is attached), not a tick later.
  void ShowAccessDenied();

  // --- The poll ---

  // One poll tick: with no instrument, the idle texts; with one, everything it reports as far as
  // the instrument answers.
  PollReadings PollOnce();
  const PollReadings& LastPoll() const { return readings_; }
  // The latest battery reading of this attachment of the attached instrument was low (1.4 or
  // less), whether its tick went on to its end or not. False before a tick of this attachment read it.
  bool LowBatteryAtLastReading() const;

  // --- The options ---

  // Reads the four option cells and shows them; the boxes' own change handlers write nothing back
  // meanwhile.
  void SyncOptions();
  // A user's change of an option to `checked`: writes its cell, unless the session is setting the
  // boxes itself. True when the instrument confirmed the write.
  bool ChangeOption(Option option, bool checked);
  // False while SyncOptions sets the boxes, so that its own changes are never written back.
  bool OptionsArmed() const { return options_armed_; }
  const std::array<OptionReading, kOptionCount>& LastOptions() const { return options_; }

  // --- The settings backup: cells 0..2047 as 128 lines of hex text ---

  // Makes <documents>/qx14 if it is missing and opens an unnamed file in it, then reads the cells:
  // a destination that cannot take the file fails before the first read. The content reaches the
  // disk before the file gets the first of the names of BackupFileName that no file (or anything
  // else) holds yet: an existing backup is never replaced, not even when another program takes the
  // name meanwhile. The folder reaches the disk after; all before this returns. Nothing is saved,
  // and no file is left behind, when a cell read fails, there is no documents folder, or the folder
  // or the file cannot be made, written or synced.
  BackupResult SaveSettingsBackup();
  // The same backup to `output`: an existing folder (named as above within it; a path that ends
  // in '/' names a folder, which must exist) or a file path, which must not exist yet. Both are
  // checked before the first read.
  BackupResult SaveSettingsBackupTo(const QString& output);
  // What the latest backup did (also the one of an update start).
  const BackupResult& LastBackup() const { return last_backup_; }
  // The file system calls the backup makes; the system's own unless a test puts in its own.
  BackupFileCalls backup_files;

  // --- The update run ---

  // The update start: refusals, the backup, the "not valid" mark; then the stream timer runs.
  // Streaming when the run began; its end comes through the view's RunEnded.
  RunOutcome StartUpdate();
  // One chunk to the instrument, a page commit after every sixteenth (the stream timer's tick).
  void StreamNextChunk();
  // The version text, the checksum and the valid mark (the finish timer's tick).
  void FinishUpdate();
  // After a device change: a halted run whose instrument is no longer the attached one ends in
  // idle, as a streaming or finishing run does at its next tick.
  void EndHaltedRunIfReplaced();
  // An update start or run is under way: the stream or finish timer runs, or one of their
  // operations waits in a box.
  bool UpdateRunning() const;
  // A run streams or finishes (or one of its operations waits in a box) and has gone past the
  // update start's last moment to stop untouched: leaving now would leave the instrument marked
  // not valid. False while the update start backs up or refuses, and once the run has ended (a
  // halted one also while its failed chunk's box is open).
  bool RunUnderWay() const;
  // How the latest update start or run stands.
  RunOutcome LastRunOutcome() const { return outcome_; }
  // Asked once the backup is saved, the last moment before the first write to the instrument:
  // true stops the start with the instrument untouched (RunOutcome::Cancelled). Asked again
  // before each chunk: true stops the run there (RunOutcome::Stopped). The window stops on
  // SIGTERM and SIGINT.
  std::function<bool()> stop_requested;
  // Position in SendBuffer of the next byte to send.
  int StreamPos = 0;
  ImageWorkCopy& Image() { return *image_; }

  // --- The checksum read-out ---

  // The instrument's checksum of its stored image; nullopt without an instrument, while a run
  // streams or finishes (nothing is sent then), or after a platform error.
  std::optional<ChecksumReadout> ReadImageChecksum();

  // --- Identity ---

  // A letter, 34 hex digits of 17 identity bytes and the 5-character version text after a
  // complete poll tick; never cleared within a session.
  QString DeviceIdentity;
  // The model number text, "14" once an instrument was attached.
  QString ModelText;

 private:
  // Sets a guard flag for as long as it lives.
  class Running {
   public:
    explicit Running(bool& flag) : flag_(flag) { flag_ = true; }
    ~Running() { flag_ = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    bool& flag_;
  };
  // The battery state belongs to one attachment: a new one (or another instrument) starts afresh.
  void FollowAttachedDevice();
  void PollInstrument(PollReadings& r);
  uint16_t MeasureBattery();
  BackupResult SaveInto(const QString& folder, const QString& fixed_path);
  BackupResult FailBackup(const QString& path, const QString& reason, const char* call = nullptr);
  bool RunDeviceAttached() const;
  bool RunGoesOn();
  void Halt();
  void Refuse(const QStringList& text, const QStringList& reason = {});
  void BackToIdle();
  void CancelStart(const QStringList& text, const QStringList& reason = {});
  // Says once, with `context` in front, why the latest command of the link failed: one line in
  // the journal that names the operation, the command and the device's reason.
  void WarnFailed(const QString& context) const;
  // The same for a platform error raised out of command `code`.
  void WarnRaised(const QString& context, uint8_t code, const std::exception& e) const;
  // Sets how the run ended and tells the view, once per run.
  void EndRun(RunOutcome outcome);
  void BackToPollAfterRun();

  // Runs the operation that belongs to a tick of `timer`.
  void Tick(SessionTimer timer);

  std::unique_ptr<PreciseSessionTimers> own_timers_;  // before timers_, which may refer to them
  Desktop& desktop_;
  SessionTimers& timers_;
  SessionView& view_;
  InstrumentLink link_;
  std::unique_ptr<ImageWorkCopy> image_;

  unsigned attachments_ = 0;
  // The label says kTextNoAccess: an attachment replaces it, the denied instrument is not this one.
  bool no_access_shown_ = false;
  PollReadings readings_;
  // The battery as the poll saw it, for the attachment `battery_attachment_` of `battery_device_`:
  // "Зарядите батарею" logged and not yet re-armed by a good level; the latest reading low.
  const HidDevice* battery_device_ = nullptr;
  unsigned battery_attachment_ = 0;
  bool battery_logged_ = false;
  bool battery_low_at_last_reading_ = false;

  BackupResult last_backup_;
  bool options_armed_ = false;
  std::array<OptionReading, kOptionCount> options_{};

  // An update operation (start, stream or finish) has not returned yet. A modal box opened inside
  // one of them runs a nested event loop that still delivers timer ticks and clicks; no update
  // operation may begin then.
  bool update_running_ = false;
  // The update start waits for the answer to the low-battery question.
  bool asking_ = false;
  // The device object the current run was started on. The controller keeps every object it
  // handed out until it is destroyed, so a re-plugged instrument never compares equal to it.
  HidDevice* run_device_ = nullptr;
  RunOutcome outcome_ = RunOutcome::None;
  // The update start went past its last moment to stop untouched: from the "not valid" mark on,
  // the run writes to the instrument.
  bool run_writes_ = false;
  bool run_end_told_ = true;
};

}  // namespace qx14

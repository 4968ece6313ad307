#pragma once
// One attached instrument and everything of it: the link with its report buffers, its identity,
// the image's working copy, and its parts: the poll (IdentificationPoll), the options
// (InstrumentOptions), the settings backup (SettingsBackup) and the update run (UpdateRun). Its
// operations are what the window's handlers and qx14ctl's commands do; each returns its result,
// and the parts' operations are reached through it. A session is given its desktop (log, pause,
// boxes), its timers and a view by its owner, and must not outlive them.

#include <QString>
#include <array>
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
#include "service/update_run.h"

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
  void ShowAccessDenied() { poll_.ShowAccessDenied(); }

  // --- The poll ---

  // One poll tick: with no instrument, the idle texts; with one, everything it reports as far as
  // the instrument answers.
  PollReadings PollOnce() { return poll_.Once(); }
  const PollReadings& LastPoll() const { return poll_.Last(); }
  // The latest battery reading of this attachment of the attached instrument was low (1.4 or
  // less), whether its tick went on to its end or not. False before a tick of this attachment read it.
  bool LowBatteryAtLastReading() const { return poll_.LowBatteryAtLastReading(); }

  // --- The options ---

  // Reads the four option cells and shows them; the boxes' own change handlers write nothing back
  // meanwhile.
  void SyncOptions() { options_.Sync(); }
  // A user's change of an option to `checked`: writes its cell, unless the session is setting the
  // boxes itself. True when the instrument confirmed the write.
  bool ChangeOption(Option option, bool checked) { return options_.Change(option, checked); }
  // Why the latest ChangeOption returned false: its journal line, e.g. "option menu-swap: WriteCell
  // (20) cell 1022: …"; empty after a confirmed write or while the boxes were being set.
  const QString& LastOptionReason() const { return options_.LastChangeReason(); }
  // False while SyncOptions sets the boxes, so that its own changes are never written back.
  bool OptionsArmed() const { return options_.Armed(); }
  const std::array<OptionReading, kOptionCount>& LastOptions() const { return options_.Last(); }

  // --- The settings backup: cells 0..2047 as 128 lines of hex text ---

  // Makes <documents>/qx14 if it is missing and opens an unnamed file in it, then reads the cells:
  // a destination that cannot take the file fails before the first read. The content reaches the
  // disk before the file gets the first of the names of BackupFileName that no file (or anything
  // else) holds yet: an existing backup is never replaced, not even when another program takes the
  // name meanwhile. The folder reaches the disk after; all before this returns. Nothing is saved,
  // and no file is left behind, when a cell read fails, stop_requested answers true, there is no
  // documents folder, or the folder or the file cannot be made, written or synced.
  BackupResult SaveSettingsBackup() { return backup_.Save(); }
  // The same backup to `output`: an existing folder (named as above within it; a path that ends
  // in '/' names a folder, which must exist) or a file path, which must not exist yet. Both are
  // checked before the first read.
  BackupResult SaveSettingsBackupTo(const QString& output) { return backup_.SaveTo(output); }
  // What the latest backup did (also the one of an update start).
  const BackupResult& LastBackup() const { return backup_.Last(); }
  // A backup is making its file (and asks stop_requested between two cell reads).
  bool BackingUp() const { return backup_.Running(); }
  // The file system calls the backup makes; the system's own unless a test puts in its own.
  BackupFileCalls backup_files;

  // --- The update run ---

  // The update start: refusals, the backup, the "not valid" mark; then the stream timer runs.
  // Streaming when the run began; its end comes through the view's RunEnded.
  RunOutcome StartUpdate() { return run_.Start(); }
  // One chunk to the instrument, a page commit after every sixteenth (the stream timer's tick).
  void StreamNextChunk() { run_.StreamNextChunk(); }
  // The version text, the checksum and the valid mark (the finish timer's tick).
  void FinishUpdate() { run_.Finish(); }
  // After a device change: a halted run whose instrument is no longer the attached one ends in
  // idle, as a streaming or finishing run does at its next tick.
  void EndHaltedRunIfReplaced() { run_.EndHaltedIfReplaced(); }
  // An update start or run is under way: the stream or finish timer runs, or one of their
  // operations waits in a box.
  bool UpdateRunning() const { return run_.Running(); }
  // A run streams or finishes (or one of its operations waits in a box) and has gone past the
  // update start's last moment to stop untouched: leaving now would leave the instrument marked
  // not valid. False while the update start backs up or refuses, and once the run has ended (a
  // halted one also while its failed chunk's box is open).
  bool RunUnderWay() const { return run_.UnderWay(); }
  // How the latest update start or run stands.
  RunOutcome LastRunOutcome() const { return run_.LastOutcome(); }
  // Why the latest update start or run did not succeed, as its journal line says it: a halt
  // ("update: chunk 200 of 3616 (page 12): LoadChunk (23): …"), a checksum that did not match, a
  // mark not confirmed, a failed backup of the start (its BackupResult::diagnostic). Empty while
  // streaming, after a success, and after an end or a refusal that has no diagnostic (stopped,
  // detached, no instrument). Set before the view hears RunEnded.
  const QString& LastRunReason() const { return run_.LastReason(); }
  // The front end's request to stop, the one way to stop a backup, an update start or a run. Asked
  // between two cell reads of a backup (also the update start's) and after its last: true ends it
  // with nothing saved and no file left (BackupResult::stopped; the update start then ends
  // RunOutcome::Cancelled). Asked once the start's backup is saved, the last moment before the
  // first write to the instrument: true stops the start with the instrument untouched
  // (RunOutcome::Cancelled). Asked again before each chunk: true stops the run there
  // (RunOutcome::Stopped). qx14ctl answers true after Ctrl+C or SIGTERM; the window after SIGTERM
  // or SIGINT, but not while its backup reads (it keeps that backup).
  std::function<bool()> stop_requested;
  // The run itself: its position in the send buffer (UpdateRun::StreamPos) and its state.
  UpdateRun& Run() { return run_; }
  const UpdateRun& Run() const { return run_; }
  ImageWorkCopy& Image() { return *image_; }

  // --- The checksum read-out ---

  // The instrument's checksum of its stored image; nullopt without an instrument, while a run
  // streams or finishes (nothing is sent then), or after a platform error.
  std::optional<ChecksumReadout> ReadImageChecksum();
  // Why the latest read-out returned nullopt or got no answer: its journal line ("checksum
  // read-out: …"); empty after an answer and without an instrument.
  const QString& LastChecksumReason() const { return checksum_reason_; }

  // --- Identity ---

  // A letter, 34 hex digits of 17 identity bytes and the 5-character version text after a
  // complete poll tick; never cleared within a session.
  QString DeviceIdentity;
  // The model number text, "14" once an instrument was attached.
  QString ModelText;

 private:
  // Runs the operation that belongs to a tick of `timer`.
  void Tick(SessionTimer timer);

  std::unique_ptr<PreciseSessionTimers> own_timers_;  // before timers_, which may refer to them
  Desktop& desktop_;
  SessionTimers& timers_;
  SessionView& view_;
  InstrumentLink link_;
  std::unique_ptr<ImageWorkCopy> image_;
  unsigned attachments_ = 0;
  QString checksum_reason_;

  // The parts, after what they refer to.
  IdentificationPoll poll_;
  InstrumentOptions options_;
  SettingsBackup backup_;
  UpdateRun run_;
};

}  // namespace qx14

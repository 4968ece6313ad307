#pragma once
// The history of updates and restores: what a session records of each run, and the words that
// say how it ended. A run that writes to the instrument gets its entry before the first write and
// has it completed after its end, so a run that was killed or lost its power is still known; a run
// that ended before it wrote gets one entry at its end. Recording never stands in a run's way:
// every call returns, whatever the store could or could not do.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx14 {

enum class RunOutcome;

enum class HistoryKind { Update, Restore };
enum class HistoryProgram { Qx14flash, Qx14ctl };

// How a run ended, as the history says it: an outcome word and a word for the finer case. The
// outcome words of an update are those of qx14ctl --all's summary for the same ends.
enum class HistoryOutcome {
  UpdateVerified,             // the checksum matched and the instrument confirmed the valid mark
  UpdateHalted,               // a chunk sum differed or a chunk or commit transaction failed
  UpdateUnplugged,            // the run's instrument went away while it streamed or finished
  UpdateOtherInstrument,      // another instrument took the run's one's place
  UpdateChecksumMismatch,     // streamed to the end, the checksum did not match
  UpdateNotMarkedValid,       // the checksum matched, the valid mark was not taken
  UpdateStopped,              // stopped on request between two chunks (the mark stays 136)
  UpdateCancelled,            // stopped on request before the first write
  UpdateBackupFailed,         // the settings could not be saved; nothing was written
  UpdateMarkNotTaken,         // the instrument did not take the "not valid" mark
  UpdateRefusedStandIn,       // the stand-in image and a physical instrument
  UpdateRefusedLowBattery,    // the low battery and no leave to go on
  UpdateRefusedNotConfirmed,  // the user did not confirm
  RestoreRestored,            // every cell written and read back
  RestorePartlyRestored,      // some cells did not take their values
  RestoreInterrupted,         // stopped on request
  RestoreFailed,              // the instrument did not answer, or another error
  RestoreRefused,             // refused before anything was written
};

struct HistoryWords {
  HistoryOutcome outcome;
  HistoryKind kind;
  const char* word;    // stable: scripts read it
  const char* detail;  // the finer case; empty where the outcome word says it all
};

inline constexpr HistoryWords kHistoryWords[] = {
    {HistoryOutcome::UpdateVerified, HistoryKind::Update, "ok", "verified"},
    {HistoryOutcome::UpdateHalted, HistoryKind::Update, "halted", "halted"},
    {HistoryOutcome::UpdateUnplugged, HistoryKind::Update, "halted", "unplugged"},
    {HistoryOutcome::UpdateOtherInstrument, HistoryKind::Update, "halted", "other-instrument"},
    {HistoryOutcome::UpdateChecksumMismatch, HistoryKind::Update, "not-valid", "checksum-mismatch"},
    {HistoryOutcome::UpdateNotMarkedValid, HistoryKind::Update, "not-valid", "not-marked-valid"},
    {HistoryOutcome::UpdateStopped, HistoryKind::Update, "interrupted", "stopped"},
    {HistoryOutcome::UpdateCancelled, HistoryKind::Update, "interrupted", "cancelled"},
    {HistoryOutcome::UpdateBackupFailed, HistoryKind::Update, "backup-failed", ""},
    {HistoryOutcome::UpdateMarkNotTaken, HistoryKind::Update, "failed", "mark-not-taken"},
    {HistoryOutcome::UpdateRefusedStandIn, HistoryKind::Update, "refused", "stand-in"},
    {HistoryOutcome::UpdateRefusedLowBattery, HistoryKind::Update, "refused", "low-battery"},
    {HistoryOutcome::UpdateRefusedNotConfirmed, HistoryKind::Update, "refused", "not-confirmed"},
    {HistoryOutcome::RestoreRestored, HistoryKind::Restore, "ok", "restored"},
    {HistoryOutcome::RestorePartlyRestored, HistoryKind::Restore, "not-taken", "partly-restored"},
    {HistoryOutcome::RestoreInterrupted, HistoryKind::Restore, "interrupted", ""},
    {HistoryOutcome::RestoreFailed, HistoryKind::Restore, "failed", ""},
    {HistoryOutcome::RestoreRefused, HistoryKind::Restore, "refused", ""},
};

// What an entry without an end reads as its outcome: the run was killed, lost its power, or its
// completion could not be written.
inline constexpr char kHistoryUnfinished[] = "unfinished";

const HistoryWords& WordsOf(HistoryOutcome outcome);

// The history's outcome of an update's RunOutcome; none for what is no end of a run (None,
// NoInstrument, Busy, Streaming). Detached reads as unplugged: whether another instrument took the
// place is the session's to say (UpdateOtherInstrument). NotAsked reads as the low battery's
// refusal, the only question the session asks; qx14ctl's own confirmation is UpdateRefusedNotConfirmed.
std::optional<HistoryOutcome> UpdateOutcomeOf(RunOutcome outcome);

const char* KindWord(HistoryKind kind);           // "update", "restore"
const char* ProgramWord(HistoryProgram program);  // "qx14flash", "qx14ctl"
std::optional<HistoryKind> KindOfWord(std::string_view word);
std::optional<HistoryProgram> ProgramOfWord(std::string_view word);

// A moment as the history keeps it: UTC, ISO 8601 to the second, "2025-03-01T14:05:09Z".
std::string HistoryTime(std::chrono::system_clock::time_point when);

// What is known of a run at its start (for a run that writes: once its backup is saved).
struct HistoryStart {
  HistoryKind kind = HistoryKind::Update;
  std::string started;  // HistoryTime of the run's start
  HistoryProgram program = HistoryProgram::Qx14flash;
  std::string program_version;
  std::string image_version;
  bool stand_in = false;  // the image is the build's stand-in
  std::string device;     // the device node, or "sim-N" for a simulated instrument
  bool simulated = false;
  std::string identity;        // DeviceIdentity: 40 characters after a complete poll
  std::string version_before;  // the instrument's version text at the start
  std::string backup;          // the settings backup's path; empty when none was saved
};

// How a run ended.
struct HistoryFinish {
  std::string ended;  // HistoryTime of the end
  HistoryOutcome outcome = HistoryOutcome::UpdateVerified;
  std::string reason;                // the failure's line; empty for a run that went well
  std::optional<uint32_t> checksum;  // the instrument's image checksum, when one was read
  int pages = 0;                     // update: the pages committed
  int cells_restored = 0;            // restore: the cells written and read back
  std::vector<int> cells_not_taken;  // restore: the addresses whose values did not take
};

// An entry as read back.
struct HistoryEntry {
  int64_t id = 0;
  HistoryStart start;
  bool wrote = false;   // recorded before a write to the instrument (RunBegins)
  std::string ended;    // empty: the entry has no end
  std::string outcome;  // the outcome word; kHistoryUnfinished for an entry without an end
  std::string detail;   // empty for an entry without an end
  std::string reason;
  std::optional<uint32_t> checksum;
  int pages = 0;
  int cells_restored = 0;
  std::vector<int> cells_not_taken;
};

// What the session calls. Each call returns whatever the store met; a store that could not
// record says so once, its own way, and never to the run.
class UpdateHistory {
 public:
  virtual ~UpdateHistory() = default;
  // A run that writes to the instrument begins: its entry goes in without an end and durably
  // (on the disk when the call returns), before the first write. Returns the entry's id for
  // RunEnds, or none when nothing was recorded.
  virtual std::optional<int64_t> RunBegins(const HistoryStart& start) = 0;
  // Completes the entry that RunBegins made; nothing for none.
  virtual void RunEnds(std::optional<int64_t> id, const HistoryFinish& finish) = 0;
  // A run that ended before it wrote to the instrument: one entry, written at its end.
  virtual void RecordEnded(const HistoryStart& start, const HistoryFinish& finish) = 0;
};

// QX14_HISTORY=off: records nothing.
class NoHistory : public UpdateHistory {
 public:
  std::optional<int64_t> RunBegins(const HistoryStart&) override { return std::nullopt; }
  void RunEnds(std::optional<int64_t>, const HistoryFinish&) override {}
  void RecordEnded(const HistoryStart&, const HistoryFinish&) override {}
};

}  // namespace qx14

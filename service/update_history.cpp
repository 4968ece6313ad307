#include "service/update_history.h"

#include <ctime>

#include "service/update.h"

namespace qx14 {

const HistoryWords& WordsOf(HistoryOutcome outcome) {
  for (const HistoryWords& w : kHistoryWords)
    if (w.outcome == outcome) return w;
  return kHistoryWords[0];  // unreachable: the table holds every outcome (tested)
}

std::optional<HistoryOutcome> UpdateOutcomeOf(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::None:
    case RunOutcome::NoInstrument:
    case RunOutcome::Busy:
    case RunOutcome::Streaming:
      return std::nullopt;
    case RunOutcome::NotAsked:
      return HistoryOutcome::UpdateRefusedLowBattery;
    case RunOutcome::StandInRefused:
      return HistoryOutcome::UpdateRefusedStandIn;
    case RunOutcome::BackupFailed:
      return HistoryOutcome::UpdateBackupFailed;
    case RunOutcome::Cancelled:
      return HistoryOutcome::UpdateCancelled;
    case RunOutcome::MarkFailed:
      return HistoryOutcome::UpdateMarkNotTaken;
    case RunOutcome::Halted:
      return HistoryOutcome::UpdateHalted;
    case RunOutcome::Detached:
      return HistoryOutcome::UpdateUnplugged;
    case RunOutcome::Succeeded:
      return HistoryOutcome::UpdateVerified;
    case RunOutcome::ChecksumMismatch:
      return HistoryOutcome::UpdateChecksumMismatch;
    case RunOutcome::NotMarkedValid:
      return HistoryOutcome::UpdateNotMarkedValid;
    case RunOutcome::Stopped:
      return HistoryOutcome::UpdateStopped;
  }
  return std::nullopt;
}

const char* KindWord(HistoryKind kind) { return kind == HistoryKind::Restore ? "restore" : "update"; }

const char* ProgramWord(HistoryProgram program) { return program == HistoryProgram::Qx14ctl ? "qx14ctl" : "qx14flash"; }

std::optional<HistoryKind> KindOfWord(std::string_view word) {
  for (HistoryKind k : {HistoryKind::Update, HistoryKind::Restore})
    if (word == KindWord(k)) return k;
  return std::nullopt;
}

std::optional<HistoryProgram> ProgramOfWord(std::string_view word) {
  for (HistoryProgram p : {HistoryProgram::Qx14flash, HistoryProgram::Qx14ctl})
    if (word == ProgramWord(p)) return p;
  return std::nullopt;
}

std::string HistoryTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

}  // namespace qx14

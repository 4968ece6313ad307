// The history's words: every outcome has its own pair of words, an update's outcome words are
// those of qx14ctl --all's summary, every end of an update run has its outcome, and times are UTC.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "service/update.h"
#include "service/update_history.h"

namespace qx14 {
namespace {

// The loop below runs from 0 to this value, so it has to name the last enumerator. A row for an
// outcome added after it makes the table's size check fail.
constexpr HistoryOutcome kLastOutcome = HistoryOutcome::RestoreRefused;

TEST(HistoryWords, EveryOutcomeHasOneRowAndItsOwnWords) {
  // One set per kind, indexed by the kind's numeric value: an update and a restore may share a
  // pair of words, two outcomes of one kind may not.
  std::set<std::pair<std::string, std::string>> pairs[2];
  for (int i = 0; i <= static_cast<int>(kLastOutcome); ++i) {
    const auto outcome = static_cast<HistoryOutcome>(i);
    SCOPED_TRACE(i);
    int rows = 0;
    // Each match adds 1, so a missing row gives 0 and a duplicated one 2.
    for (const HistoryWords& w : kHistoryWords) rows += w.outcome == outcome;
    EXPECT_EQ(rows, 1);
    const HistoryWords& w = WordsOf(outcome);
    EXPECT_EQ(w.outcome, outcome);
    EXPECT_TRUE(pairs[static_cast<int>(w.kind)].insert({w.word, w.detail}).second) << w.word << "/" << w.detail;
    // An entry that has ended must not read like one still marked unfinished.
    EXPECT_NE(std::string(w.word), kHistoryUnfinished);
  }
  // Every outcome up to the last has exactly one row by now, so an equal size rules out rows for
  // values beyond it.
  EXPECT_EQ(std::size(kHistoryWords), static_cast<size_t>(kLastOutcome) + 1);
}

TEST(HistoryWords, AnUpdatesOutcomeWordsAreThoseOfTheAllSummary) {
  // The stable tokens of qx14ctl --all's summary for the ends of an update.
  const std::set<std::string> summary = {"ok",        "failed",  "backup-failed", "halted",
                                         "not-valid", "refused", "interrupted"};
  // The check goes one way: a row's word must be in the summary, but a summary token that no row
  // uses passes.
  for (const HistoryWords& w : kHistoryWords) {
    if (w.kind != HistoryKind::Update) continue;
    SCOPED_TRACE(w.detail);
    EXPECT_EQ(summary.count(w.word), 1u) << w.word;
  }
}

TEST(HistoryWords, EveryEndOfAnUpdateRunHasItsOutcome) {
  struct Case {
    RunOutcome run;
    const char* word;  // nullptr: no end of a run, no entry
    const char* detail;
  } cases[] = {
      {RunOutcome::None, nullptr, nullptr},
      {RunOutcome::NoInstrument, nullptr, nullptr},
      {RunOutcome::Busy, nullptr, nullptr},
      {RunOutcome::Streaming, nullptr, nullptr},
      {RunOutcome::NotAsked, "refused", "low-battery"},
      {RunOutcome::StandInRefused, "refused", "stand-in"},
      {RunOutcome::BackupFailed, "backup-failed", ""},
      {RunOutcome::Cancelled, "interrupted", "cancelled"},
      {RunOutcome::MarkFailed, "failed", "mark-not-taken"},
      {RunOutcome::Halted, "halted", "halted"},
      {RunOutcome::Detached, "halted", "unplugged"},
      {RunOutcome::Succeeded, "ok", "verified"},
      {RunOutcome::ChecksumMismatch, "not-valid", "checksum-mismatch"},
      {RunOutcome::NotMarkedValid, "not-valid", "not-marked-valid"},
      {RunOutcome::Stopped, "interrupted", "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.run));
    const std::optional<HistoryOutcome> outcome = UpdateOutcomeOf(c.run);
    // Stops the test on a mismatch, so past the next line the expected words are never null.
    ASSERT_EQ(outcome.has_value(), c.word != nullptr);
    if (!outcome) continue;
    const HistoryWords& w = WordsOf(*outcome);
    EXPECT_EQ(w.kind, HistoryKind::Update);
    EXPECT_STREQ(w.word, c.word);
    EXPECT_STREQ(w.detail, c.detail);
  }
}

TEST(HistoryWords, KindAndProgramWordsReadBack) {
  for (HistoryKind k : {HistoryKind::Update, HistoryKind::Restore}) EXPECT_EQ(KindOfWord(KindWord(k)), k);
  for (HistoryProgram p : {HistoryProgram::Qx14flash, HistoryProgram::Qx14ctl})
    EXPECT_EQ(ProgramOfWord(ProgramWord(p)), p);
  EXPECT_STREQ(KindWord(HistoryKind::Restore), "restore");
  EXPECT_STREQ(ProgramWord(HistoryProgram::Qx14ctl), "qx14ctl");
  // Unknown and empty words give no value instead of falling back to some kind or program.
  EXPECT_EQ(KindOfWord("flash"), std::nullopt);
  EXPECT_EQ(ProgramOfWord(""), std::nullopt);
}

TEST(HistoryTime, IsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // 2025-03-01T14:05:09Z
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1740837909)) + std::chrono::milliseconds(999);
  // Tokyo is nine hours ahead, so local time would read 23:05:09; the 999 ms are cut off, not
  // rounded up to :10. EXPECT lets the zone be restored even after a failure.
  EXPECT_EQ(HistoryTime(when), "2025-03-01T14:05:09Z");
  // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace qx14

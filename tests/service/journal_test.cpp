// What the journal holds when an exchange fails inside an operation: one warning line that names
// the operation's step (chunk, page, backup line, poll step), the command and the device's reason.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <functional>
#include <vector>

#include "device/commands.h"
#include "service/backup.h"
#include "service/update.h"
#include "tests/service/service_fixture.h"

namespace qx14::svctest {
namespace {

// Global because Qt takes a plain function pointer as message handler, which cannot capture the
// fixture. Whatever runs a case must empty it first, or an earlier case's lines are still there.
QStringList g_warnings;

// Keeps warnings only and drops every other level. The category goes in front as "qx14.service: ",
// so an expected line pins down which category wrote it as well as its text.
void CollectWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg) g_warnings << QString::fromLatin1(context.category) + QStringLiteral(": ") + text;
}

class JournalTest : public ServiceTest {
 protected:
  void SetUp() override {
    g_warnings.clear();
    // qInstallMessageHandler returns the handler it replaces, kept here for TearDown to put back.
    previous_ = qInstallMessageHandler(CollectWarnings);
  }
  // The handler is process-wide, so without this the tests that run later would go on writing into
  // g_warnings.
  void TearDown() override { qInstallMessageHandler(previous_); }

  QtMessageHandler previous_ = nullptr;
};

TEST_F(JournalTest, AFailedExchangeIsOneLineWithItsContext) {
  // The common tail when all three reads of one exchange fail: the "3" is the count that
  // fail_reads is set to in the cases below.
  const QString no_answer = QStringLiteral("no answer, 3 reads of the report failed: GetFeature: ");
  struct Case {
    const char* name;
    std::function<void()> run;
    QString expected_start;  // the one warning, up to the simulated device's own words
  };
  const std::vector<Case> cases = {
      {"a chunk",
       [this] {
         StartUpdate();
         // The fault waits for the 21st LoadChunk, so twenty chunks go through first. Chunks count
         // from 1 and pages from 0, 16 chunks to a page: (21 - 1) / 16 = 1, hence "page 1" in the
         // expected line.
         armed = ArmAt(instrument, Nth(IsCommand(cmdLoadChunk), 21), [this] { instrument.faults.fail_reads = 3; });
         Stream();
       },
       QStringLiteral("qx14.service: update: chunk 21 of 3616 (page 1): LoadChunk (23): ") + no_answer},
      {"a backup line",
       [this] {
         Attach();
         session.PollOnce();
         // Armed only after the poll has finished, so the failing read belongs to the backup. Cell
         // 40 is the backup's third line, which shows that the journal counts lines and does not
         // reuse the cell number.
         armed = ArmAt(instrument, IsQuery(cmdReadCell, 40), [this] { instrument.faults.fail_reads = 3; });
         EXPECT_FALSE(session.SaveSettingsBackup().saved);
       },
       QStringLiteral("qx14.service: backup: line 3 of 128, no file written: ReadCell (21) cell 40: ") + no_answer},
      {"a poll step",
       [this] {
         Attach();
         // Here the poll itself has to fail, so the trigger is armed before the first PollOnce and
         // no poll comes earlier.
         armed = ArmAt(instrument, IsQuery(cmdReadCell, cellVersionText),
                         [this] { instrument.faults.fail_reads = 3; });
         EXPECT_FALSE(session.PollOnce().complete);
       },
       QStringLiteral("qx14.service: poll: version text: ReadCell (21) cell 832: ") + no_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unplugging comes before the clear below, so a line logged while the previous case's device
    // goes away is not counted against this case.
    if (session.CurrentDevice()) Unplug();
    instrument.faults = sim::Faults{};
    g_warnings.clear();
    c.run();
    armed.Reset();
    // Exactly one line: a second warning for the same failure, say from another layer, fails the
    // case as surely as silence does. ASSERT, since front() below needs a non-empty list.
    ASSERT_EQ(g_warnings.size(), 1) << qPrintable(g_warnings.join(" | "));
    EXPECT_TRUE(g_warnings.front().startsWith(c.expected_start)) << qPrintable(g_warnings.front());
  }
}

// The operation's failure travels with its result: the reason the session keeps (or the backup's
// diagnostic) is the journal's line as the category writes it, without the category's name, and
// begins with the operation's context.
TEST_F(JournalTest, TheReasonOfAFailureIsItsJournalLine) {
  const QString no_answer = QStringLiteral("no answer, 3 reads of the report failed: GetFeature: ");
  struct Case {
    const char* name;
    std::function<QString()> run;  // fails the operation, returns the reason its result carries
    QString expected_start;
  };
  const std::vector<Case> cases = {
      {"halt by a wrong chunk sum",
       [this] {
         StartUpdate();
         // Set before the first chunk is streamed, so the fault is used up by chunk 1: (1 - 1) /
         // 16 = 0, page 0.
         instrument.faults.wrong_chunk_sums = 1;
         Stream();
         // EXPECT and not ASSERT in these lambdas: a fatal assertion does a bare return, which
         // does not compile in a function that returns a QString.
         EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Halted);
         return session.LastRunReason();
       },
       QStringLiteral("update: chunk 1 of 3616 (page 0): the instrument's sum ")},
      {"halt by an unanswered chunk",
       [this] {
         StartUpdate();
         // Chunk 200 falls on page (200 - 1) / 16 = 12.
         armed = ArmAt(instrument, Nth(IsCommand(cmdLoadChunk), 200), [this] { instrument.faults.fail_reads = 3; });
         Stream();
         EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Halted);
         return session.LastRunReason();
       },
       QStringLiteral("update: chunk 200 of 3616 (page 12): LoadChunk (23): ") + no_answer},
      {"halt by a platform error mid-update",
       [this] {
         StartUpdate();
         // Page (1882 - 1) / 16 = 117, about half way through the 3616 chunks. The expected text
         // stops after the command, as a platform error does not give the "no answer" wording.
         armed =
             ArmAt(instrument, Nth(IsCommand(cmdLoadChunk), 1882), [this] { instrument.faults.platform_errors = 1; });
         Stream();
         EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Halted);
         return session.LastRunReason();
       },
       QStringLiteral("update: chunk 1882 of 3616 (page 117): LoadChunk (23): ")},
      {"a checksum that does not match",
       [this] {
         StartUpdate();
         // Streaming is not disturbed by this fault; it shows only when FinishUpdate compares the
         // checksum.
         instrument.faults.wrong_checksums = 1;
         Stream();
         session.FinishUpdate();
         EXPECT_EQ(session.LastRunOutcome(), RunOutcome::ChecksumMismatch);
         return session.LastRunReason();
       },
       QStringLiteral("update: checksum after the last page: the instrument's checksum ")},
      {"a checksum not answered",
       [this] {
         StartUpdate();
         Stream();
         armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this] { instrument.faults.fail_reads = 3; });
         session.FinishUpdate();
         // An unanswered checksum ends in the same outcome as a wrong one. Only the reason tells
         // the two apart: this one names the ImageCrc command, the other the instrument's
         // checksum.
         EXPECT_EQ(session.LastRunOutcome(), RunOutcome::ChecksumMismatch);
         return session.LastRunReason();
       },
       QStringLiteral("update: checksum after the last page: ImageCrc")},
      {"the \"not valid\" mark not taken",
       [this] {
         Attach();
         session.PollOnce();
         // The backup reads the cell first; the second read is the read-back.
         armed = ArmAt(instrument, Nth(IsQuery(cmdReadCell, cellFirmwareValid), 2),
                       [this] { instrument.faults.fail_reads = 3; });
         EXPECT_EQ(session.StartUpdate(), RunOutcome::MarkFailed);
         return session.LastRunReason();
       },
       QStringLiteral("update start: the \"not valid\" mark reads back ")},
      {"the valid mark not taken",
       [this] {
         StartUpdate();
         // The checksum has to pass for the run to get as far as this mark. The ignored write is
         // noticed by reading the cell back, so the reason quotes the value read.
         instrument.faults.ignore_valid_marks = 1;
         Stream();
         session.FinishUpdate();
         EXPECT_EQ(session.LastRunOutcome(), RunOutcome::NotMarkedValid);
         return session.LastRunReason();
       },
       QStringLiteral("update: the valid mark reads back 136")},
      {"a backup's cell read",
       [this] {
         Attach();
         session.PollOnce();
         armed = ArmAt(instrument, IsQuery(cmdReadCell, 40), [this] { instrument.faults.fail_reads = 3; });
         const BackupResult backup = session.SaveSettingsBackup();
         EXPECT_FALSE(backup.saved);
         // The session's own record of the last backup must carry the same diagnostic as the
         // result handed to the caller.
         EXPECT_EQ(session.LastBackup().diagnostic, backup.diagnostic);
         return backup.diagnostic;
       },
       QStringLiteral("backup: line 3 of 128, no file written: ReadCell (21) cell 40: ") + no_answer},
      {"the update start's backup",
       [this] {
         Attach();
         session.PollOnce();
         armed = ArmAt(instrument, IsQuery(cmdReadCell, 40), [this] { instrument.faults.fail_reads = 3; });
         // Starting an update takes a backup first and gives up if that fails. The run's reason is
         // then the backup's line unchanged, beginning "backup:" and not "update start:".
         EXPECT_EQ(session.StartUpdate(), RunOutcome::BackupFailed);
         EXPECT_EQ(session.LastBackup().diagnostic, session.LastRunReason());
         return session.LastRunReason();
       },
       QStringLiteral("backup: line 3 of 128, no file written: ReadCell (21) cell 40: ") + no_answer},
      {"a backup folder that cannot be made",
       [this] {
         Attach();
         session.PollOnce();
         // Only the parent folder is made. A plain file then takes the backup folder's own name,
         // so creating the folder fails without any fault in the instrument.
         QDir().mkpath(QFileInfo(BackupFolder()).path());
         QFile blocker(BackupFolder());
         EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
         const BackupResult backup = session.SaveSettingsBackup();
         QFile::remove(BackupFolder());
         EXPECT_FALSE(backup.saved);
         return backup.diagnostic;
       },
       QStringLiteral("backup: mkdir ") + BackupFolder() + QStringLiteral(": ")},
      {"the checksum read-out",
       [this] {
         Attach();
         armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this] { instrument.faults.fail_reads = 3; });
         const std::optional<ChecksumReadout> readout = session.ReadImageChecksum();
         // An unanswered exchange still returns a readout, with answered false; the platform error
         // in the next case returns nullopt. Both must leave a reason.
         EXPECT_TRUE(readout && !readout->answered);
         return session.LastChecksumReason();
       },
       QStringLiteral("checksum read-out: ImageCrc")},
      {"the checksum read-out raises",
       [this] {
         Attach();
         armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this] { instrument.faults.platform_errors = 1; });
         EXPECT_EQ(session.ReadImageChecksum(), std::nullopt);
         return session.LastChecksumReason();
       },
       QStringLiteral("checksum read-out: ImageCrc")},
      {"an option's write",
       [this] {
         Attach();
         session.PollOnce();
         armed = ArmAt(instrument, IsCommand(cmdWriteCell), [this] { instrument.faults.fail_reads = 3; });
         // Asks for the opposite of what the panel shows after the poll, so that there is a change
         // to write and the armed WriteCell is reached.
         EXPECT_FALSE(session.ChangeOption(Option::MenuSwap, !panel.OptionChecked(Option::MenuSwap)));
         return session.LastOptionReason();
       },
       QStringLiteral("option menu-swap: WriteCell (20) cell 1022: ") + no_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (session.CurrentDevice()) Unplug();
    instrument.faults = sim::Faults{};
    // Several cases stop an update after its "not valid" mark was written; the cell is put back so
    // that each case starts from valid firmware.
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    testing::RemoveBackupFolder();
    g_warnings.clear();
    const QString reason = c.run();
    armed.Reset();
    EXPECT_TRUE(reason.startsWith(c.expected_start)) << qPrintable(reason);
    // Compares whole lines, so a reason that is merely part of the journal's line fails. Other
    // warnings may stand beside it; the count is checked in the test above.
    EXPECT_TRUE(g_warnings.contains(QStringLiteral("qx14.service: ") + reason))
        << qPrintable(reason) << " not in " << qPrintable(g_warnings.join(" | "));
  }
}

// A later success, or an operation that fails without a diagnostic, leaves no reason of an
// earlier failure behind.
TEST_F(JournalTest, NoReasonOutlivesItsFailure) {
  StartUpdate();
  instrument.faults.wrong_chunk_sums = 1;
  Stream();
  // Proves there was a reason to lose; without it the emptiness checks below would pass even if
  // none had ever been set.
  ASSERT_FALSE(session.LastRunReason().isEmpty());
  Unplug();
  instrument.faults = sim::Faults{};
  StartUpdate();
  // The reason must already be gone while the new run is streaming, so it is the start that clears
  // it and not the later success.
  EXPECT_TRUE(session.LastRunReason().isEmpty()) << "streaming";
  Stream();
  session.FinishUpdate();
  ASSERT_EQ(session.LastRunOutcome(), RunOutcome::Succeeded);
  EXPECT_TRUE(session.LastRunReason().isEmpty());

  armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this] { instrument.faults.fail_reads = 3; });
  session.ReadImageChecksum();
  armed.Reset();
  ASSERT_FALSE(session.LastChecksumReason().isEmpty());
  ASSERT_TRUE(session.ReadImageChecksum()->answered);
  EXPECT_TRUE(session.LastChecksumReason().isEmpty());

  session.PollOnce();
  armed = ArmAt(instrument, IsCommand(cmdWriteCell), [this] { instrument.faults.fail_reads = 3; });
  session.ChangeOption(Option::MenuSwap, !panel.OptionChecked(Option::MenuSwap));
  armed.Reset();
  ASSERT_FALSE(session.LastOptionReason().isEmpty());
  session.PollOnce();
  EXPECT_TRUE(session.ChangeOption(Option::MenuSwap, !panel.OptionChecked(Option::MenuSwap)));
  EXPECT_TRUE(session.LastOptionReason().isEmpty());

  // Unplugged between two chunks: detached, with nothing to say beyond that.
  StartUpdate();
  // Twenty steps end well short of 3616 chunks, so it is the unplugging that ends the run.
  for (int i = 0; i < 20; ++i) session.StreamNextChunk();
  Unplug();
  EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Detached);
  EXPECT_TRUE(session.LastRunReason().isEmpty());
}

// The view hears the end of a run with its reason already there to read.
class ReasonAtEndPanel : public testing::FakePanel {
 public:
  void RunEnded(RunOutcome outcome) override {
    FakePanel::RunEnded(outcome);
    // Read during the callback itself, which is the point of the test: a reason set just after the
    // call would be recorded here as empty.
    reasons.push_back(session ? session->LastRunReason() : QString());
  }
  // Not owned, and set after construction, because the session needs its panel before it can exist
  // itself.
  const InstrumentSession* session = nullptr;
  QStringList reasons;
};

TEST_F(JournalTest, TheReasonIsSetBeforeTheViewHearsTheEnd) {
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> arm;
    RunOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"chunk sum", [](sim::Faults& f) { f.wrong_chunk_sums = 1; }, RunOutcome::Halted},
      {"checksum", [](sim::Faults& f) { f.wrong_checksums = 1; }, RunOutcome::ChecksumMismatch},
      {"valid mark", [](sim::Faults& f) { f.ignore_valid_marks = 1; }, RunOutcome::NotMarkedValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instrument.faults = sim::Faults{};
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    ReasonAtEndPanel window;
    // Declared after the window it refers to, so it is destroyed first and never outlives its
    // panel.
    InstrumentSession own(window, window, window);
    window.session = &own;
    const auto lent = LendTo(own);
    key = backend->Plug(&instrument);
    Settle();
    ASSERT_NE(own.CurrentDevice(), nullptr);
    own.PollOnce();
    ASSERT_EQ(own.StartUpdate(), RunOutcome::Streaming);
    // Armed only once the start has succeeded, so the fault can strike nothing but the streaming
    // or the finish.
    c.arm(instrument.faults);
    while (window.Running(SessionTimer::Stream)) own.StreamNextChunk();
    // A wrong chunk sum halts the run while streaming, and then no finish is scheduled. The other
    // two cases stream to the end and fail in here.
    if (window.Running(SessionTimer::Finish)) own.FinishUpdate();

    EXPECT_EQ(window.run_ends, std::vector<RunOutcome>{c.outcome});
    // Also guards the reasons[0] accesses below.
    ASSERT_EQ(window.reasons.size(), 1);
    EXPECT_FALSE(window.reasons[0].isEmpty());
    // The reason heard at the end is the final one: nothing may rewrite it after the view was
    // told.
    EXPECT_EQ(window.reasons[0], own.LastRunReason());
    Unplug();
  }
}

}  // namespace
}  // namespace qx14::svctest

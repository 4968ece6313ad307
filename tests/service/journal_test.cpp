// What the journal holds when an exchange fails inside an operation: one warning line that names
// the operation's step (chunk, page, backup line, poll step), the command and the device's reason.
#include <gtest/gtest.h>

#include <QStringList>
#include <functional>

#include "device/commands.h"
#include "tests/service/service_fixture.h"

namespace qx14::svctest {
namespace {

// Makes single device exchanges fail during an update, a settings backup and a poll, and checks
// the warning each one produces. A Qt message handler gathers warnings into a file-level list,
// because Qt takes a plain function pointer that cannot carry the fixture. The fixture installs
// the handler before each test and puts the previous one back afterwards. The table test then runs
// each operation with a fault armed at one chosen command.
QStringList g_warnings;

void CollectWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg) g_warnings << QString::fromLatin1(context.category) + QStringLiteral(": ") + text;
}

class JournalTest : public ServiceTest {
 protected:
  void SetUp() override {
    g_warnings.clear();
    previous_ = qInstallMessageHandler(CollectWarnings);
  }
  void TearDown() override { qInstallMessageHandler(previous_); }

  QtMessageHandler previous_ = nullptr;
};

TEST_F(JournalTest, AFailedExchangeIsOneLineWithItsContext) {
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
         // Chunks are counted from 1 in the message, so the 21st LoadChunk report is the one named
         // as chunk 21.
         armed = ArmAt(instrument, Nth(IsCommand(cmdLoadChunk), 21), [this] { instrument.faults.fail_reads = 3; });
         Stream();
       },
       QStringLiteral("qx14.service: update: chunk 21 of 3616 (page 1): LoadChunk (23): ") + no_answer},
      {"a backup line",
       [this] {
         Attach();
         session.PollOnce();
         // With 2,048 cells in 128 lines a line holds 16, so cell 40 falls in cells 32 to 47, the
         // third line.
         armed = ArmAt(instrument, IsQuery(cmdReadCell, 40), [this] { instrument.faults.fail_reads = 3; });
         EXPECT_FALSE(session.SaveSettingsBackup().saved);
       },
       QStringLiteral("qx14.service: backup: line 3 of 128, no file written: ReadCell (21) cell 40: ") + no_answer},
      {"a poll step",
       [this] {
         Attach();
         armed = ArmAt(instrument, IsQuery(cmdReadCell, cellVersionText),
                         [this] { instrument.faults.fail_reads = 3; });
         EXPECT_FALSE(session.PollOnce().complete);
       },
       QStringLiteral("qx14.service: poll: version text: ReadCell (21) cell 832: ") + no_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unplugging comes before the list is cleared, so a warning from the removal is not counted
    // against the next case.
    if (session.CurrentDevice()) Unplug();
    instrument.faults = sim::Faults{};
    g_warnings.clear();
    c.run();
    armed.Reset();
    // Three failed reads must still give one line; stopping here also keeps front() off an empty
    // list.
    ASSERT_EQ(g_warnings.size(), 1) << qPrintable(g_warnings.join(" | "));
    EXPECT_TRUE(g_warnings.front().startsWith(c.expected_start)) << qPrintable(g_warnings.front());
  }
}

}  // namespace
}  // namespace qx14::svctest

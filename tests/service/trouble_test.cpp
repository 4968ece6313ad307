// What the window is told when something goes wrong: the event log's lines (each message of ours on
// several short lines, the program's own lines as they always were), the boxes (whole texts) and a
// status label that never claims what is not so: a halted run, an instrument unplugged in the
// middle of a run, a checksum that does not match, and an instrument the user may not open.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "device/commands.h"
#include "tests/service/service_fixture.h"

namespace qx14::svctest {
namespace {

const QString kConnected = QStringLiteral("Пинцет QX-14 подключен");
const QString kDisconnected = QStringLiteral("Пинцет QX-14 отключен");
const QString kConnect = QStringLiteral("Подключите устройство ");
const QString kNoAccess = QStringLiteral("Нет доступа к прибору");
const QString kUpdating = QStringLiteral("Обновление прошивки");
const QStringList kHaltedLines = {"Обновление прервано:", "отключите прибор,", "подключите его снова",
                                  "и повторите обновление"};
const QStringList kUnpluggedLines = {"Обновление прервано:", "подключите прибор", "и повторите обновление"};
const QStringList kHintLines = {"Нет доступа к прибору: нужно", "правило udev (man qx14flash)"};
const QStringList kRefusalBackupLines = {"Не удалось сохранить", "настройки прибора,", "обновление отменено"};

QString Hex6(uint32_t v) { return QStringLiteral("%1").arg(v, 6, 16, QLatin1Char('0')).toUpper(); }

class TroubleTest : public ServiceTest {
 protected:
  bool NoTimerRuns() const {
    return !panel.Running(SessionTimer::Poll) && !panel.Running(SessionTimer::Stream) &&
           !panel.Running(SessionTimer::Finish);
  }
  // The log's last `n` lines.
  QStringList Tail(qsizetype n) const { return panel.log.mid(std::max<qsizetype>(0, panel.log.size() - n)); }
};

// A run that ends badly says so in the log, on lines the narrow log shows whole.
TEST_F(TroubleTest, ARunThatEndsBadlySaysWhatToDo) {
  struct Case {
    const char* name;
    std::function<void()> fault;  // after the run's first 20 chunks
    std::function<void()> go_on;  // what then runs, as the timers would run it
    QStringList tail;             // the log's last lines
    RunOutcome outcome;
    QString status;  // the label of the halted state; empty: the poll's business
  };
  const auto stream = [this] { Stream(); };
  const auto run_to_end = [this] {
    Stream();
    if (panel.Running(SessionTimer::Finish)) session.FinishUpdate();
  };
  const QString expected = QStringLiteral("ожидалась ") + Hex6(ExpectedImageChecksum);
  const std::vector<Case> cases = {
      {"a wrong chunk sum", [this] { instrument.faults.wrong_chunk_sums = 1; }, stream, kHaltedLines,
       RunOutcome::Halted, QStringLiteral("Обновление прервано")},
      {"a platform error in a chunk", [this] { instrument.faults.platform_errors = 1; }, stream, kHaltedLines,
       RunOutcome::Halted, QStringLiteral("Обновление прервано")},
      {"unplugged while streaming",
       [this] { Unplug(); },
       stream,
       QStringList{kDisconnected} + kUnpluggedLines,
       RunOutcome::Detached,
       {}},
      // Its transaction fails, and the chunk's box is open when the unplug is handled.
      {"vanished in a chunk",
       [this] { instrument.faults.vanish_after = 0; },
       stream,
       QStringList{kDisconnected} + kUnpluggedLines,
       RunOutcome::Halted,
       {}},
      {"unplugged while finishing",
       [this] {
         Stream();
         ASSERT_TRUE(panel.Running(SessionTimer::Finish));
         Unplug();
       },
       [this] { session.FinishUpdate(); },
       QStringList{kDisconnected} + kUnpluggedLines,
       RunOutcome::Detached,
       {}},
      // The whole image arrives: the instrument's checksum is the expected one, answered off by one.
      {"a wrong checksum",
       [this] { instrument.faults.wrong_checksums = 1; },
       run_to_end,
       {"Ошибка проверки CRC", QStringLiteral("CRC прибора ") + Hex6((ExpectedImageChecksum + 1) & 0xFFFFFF) + ",",
        expected},
       RunOutcome::ChecksumMismatch,
       {}},
      {"no checksum",
       [this] { armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this] { instrument.faults.fail_reads = 3; }); },
       run_to_end,
       {"Ошибка проверки CRC", "CRC прибора нет ответа,", expected},
       RunOutcome::ChecksumMismatch,
       {}},
      {"the valid mark not stored",
       [this] { instrument.faults.ignore_valid_marks = 1; },
       run_to_end,
       {"Прошивка не отмечена", "рабочей, повторите", "обновление"},
       RunOutcome::NotMarkedValid,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartUpdate();
    for (int i = 0; i < 20; ++i) session.StreamNextChunk();
    ASSERT_EQ(panel.status, kUpdating);
    QString status_in_box;
    // As a real box, whose loop handles the unplug of an instrument that vanished meanwhile.
    panel.on_box = [&] {
      status_in_box = panel.status;
      Settle();
    };
    c.fault();
    c.go_on();
    panel.on_box = nullptr;
    armed.Reset();
    instrument.faults = {};

    EXPECT_EQ(session.LastRunOutcome(), c.outcome);
    EXPECT_EQ(Tail(c.tail.size()), c.tail);
    EXPECT_EQ(panel.log.count(c.tail.back()), 1) << "said once";
    if (!c.status.isEmpty()) {
      // Halted: no timer runs, nothing will change the label until the instrument is unplugged.
      EXPECT_TRUE(NoTimerRuns());
      EXPECT_EQ(panel.status, c.status);
      // The failed chunk's box, if there is one, opens on the halted label already.
      EXPECT_EQ(status_in_box, panel.boxes.empty() ? QString() : c.status);
      Unplug();
      EXPECT_EQ(Tail(1), QStringList{kDisconnected}) << "the halted lines said what to do already";
    }
    if (backend->IsPlugged(key)) Unplug();
    session.PollOnce();
    EXPECT_EQ(panel.status, kConnect);
    panel.boxes.clear();
  }
}

// A refused update start logs its text and its reason as short lines; its box shows the text whole.
TEST_F(TroubleTest, ARefusedStartLogsShortLinesAndBoxesTheWholeText) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    QStringList text;    // the refusal's lines
    QString whole;       // the box
    QStringList reason;  // the lines after it; empty: none
  };
  const std::vector<Case> cases = {
      {"a cell of the backup not read",
       [this] {
         auto reads = std::make_shared<int>(0);
         armed = instrument.WatchTransfers([this, reads](const sim::Transfer&) {
           // Three transfers per cell: cell 37's first read fails three times.
           if (++*reads == 3 * 37 + 1) instrument.faults.fail_reads = 3;
         });
       },
       kRefusalBackupLines,
       QStringLiteral("Не удалось сохранить настройки прибора, обновление отменено"),
       {"Не удалось прочитать", "ячейку 37"}},
      {"the backup folder is a file",
       [] {
         QDir().mkpath(GetSpecialFolder());
         QFile blocker(BackupFolder());
         ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
       },
       kRefusalBackupLines,
       QStringLiteral("Не удалось сохранить настройки прибора, обновление отменено"),
       {"Не удалось записать", QDir::toNativeSeparators(BackupFolder()) + ":",
        QString::fromLocal8Bit(std::strerror(ENOTDIR))}},
      {"the mark not taken",
       [this] {
         armed = ArmAt(instrument, Nth(IsQuery(cmdReadCell, cellFirmwareValid), 2),
                       [this] { instrument.faults.fail_reads = 3; });
       },
       {"Прибор не подтвердил", "начало обновления,", "обновление отменено"},
       QStringLiteral("Прибор не подтвердил начало обновления, обновление отменено"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach();
    session.PollOnce();
    QDir(BackupFolder()).removeRecursively();
    QFile::remove(BackupFolder());
    instrument.ClearTraffic();
    c.arm();
    session.StartUpdate();
    armed.Reset();
    instrument.faults = {};

    EXPECT_EQ(Tail(c.text.size() + c.reason.size()), c.text + c.reason);
    EXPECT_EQ(panel.BoxTexts(), QStringList{c.whole});
    // The backup's reason whole, as qx14ctl prints it (none when the backup was saved).
    EXPECT_EQ(session.LastBackup().failure, c.reason.join(u' '));
    EXPECT_NE(panel.status, kUpdating);
    QFile::remove(BackupFolder());
    panel.boxes.clear();
    Unplug();
  }
}

// An instrument the user may not open: the label says so (not "connect one") for as long as it
// stays plugged in, and the hint is logged once per plug.
TEST_F(TroubleTest, AnInstrumentWithoutAccessIsNamedInTheLabelUntilItGoesOrOpens) {
  backend->SetAccessible(false);
  key = backend->Plug(&instrument);
  Settle();
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_EQ(panel.log, kHintLines);
  EXPECT_EQ(panel.status, kNoAccess) << "at once, before the next tick";

  // Ticks and notices without change keep it, and say nothing more.
  for (int i = 0; i < 3; ++i) {
    session.PollOnce();
    EXPECT_EQ(panel.status, kNoAccess);
    backend->ChangeNotice();
    Settle();
  }
  EXPECT_EQ(panel.log, kHintLines);

  // Unplugged: the next tick asks for an instrument again.
  Unplug();
  session.PollOnce();
  EXPECT_EQ(panel.status, kConnect);

  // Plugged again: the hint once more; then the rule gives access and it attaches.
  panel.log.clear();
  key = backend->Plug(&instrument);
  Settle();
  EXPECT_EQ(panel.log, kHintLines);
  session.PollOnce();
  EXPECT_EQ(panel.status, kNoAccess);
  backend->SetAccessible(true);
  backend->ChangeNotice();
  Settle();
  ASSERT_NE(session.CurrentDevice(), nullptr);
  EXPECT_EQ(panel.log, kHintLines + QStringList{kConnected});
  EXPECT_EQ(panel.status, kConnect) << "attached, not yet polled: no access trouble any more";
  session.PollOnce();
  EXPECT_EQ(panel.status,
            QStringLiteral("Текущая версия прошивки ") + QString::fromStdString(instrument.VersionText()));
}

// A second instrument without access, plugged in while one is attached, changes nothing the label
// says about the attached one; once the attached one goes, the label names the one left.
TEST_F(TroubleTest, AnInstrumentWithoutAccessBesideTheAttachedOne) {
  Attach();
  session.PollOnce();
  const QString polled = panel.status;
  ASSERT_EQ(polled, QStringLiteral("Текущая версия прошивки ") + QString::fromStdString(instrument.VersionText()));

  backend->SetAccessible(false);
  sim::Instrument other;
  const std::string other_key = backend->Plug(&other);
  Settle();
  EXPECT_EQ(Tail(kHintLines.size()), kHintLines);
  EXPECT_EQ(panel.status, polled);
  session.PollOnce();
  EXPECT_EQ(panel.status, polled);

  Unplug();
  session.PollOnce();
  EXPECT_EQ(panel.status, kNoAccess);
  backend->Unplug(other_key);
  Settle();
  session.PollOnce();
  EXPECT_EQ(panel.status, kConnect);
}

}  // namespace
}  // namespace qx14::svctest

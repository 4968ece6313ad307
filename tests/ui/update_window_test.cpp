// End to end through the window TMForm on the simulated instrument: the update run as the user
// sees it, with its backup file, traffic, boxes and the ticks a box must not let begin.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "service/attach.h"
#include "service/backup.h"
#include "service/options.h"
#include "service/poll.h"
#include "service/update.h"
#include "sim/sim_backend.h"
#include "tests/service/sim_traffic.h"
#include "tests/support/backup_folder.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_port.h"
#include "ui/message_box.h"
#include "ui/tmform.h"

namespace qx14::svctest {
namespace {

using qx14::testing::BackupFolder;
using qx14::testing::RemoveBackupFolder;
using qx14::testing::SpinFor;
using qx14::testing::SpinUntil;

// The line a completed run adds to the log. Tests check that it comes last and count it, so a run
// that finished twice would show.
const QString kSuccess = QStringLiteral("Процесс завершен успешно !!");

// The desktop's own boxes and questions, shown offscreen and recorded; pauses are only recorded.
class DesktopBoxes : public qx14::testing::FakePort {
 public:
  void MessageBox(const QString& text, const QString& caption, BoxIcon icon) override {
    boxes.push_back({text, caption, icon});
    ShowDesktopMessageBox(text, caption, icon);
  }
  bool QuestionBox(const QString& text) override {
    questions.push_back(text);
    return ShowDesktopQuestionBox(text);
  }
};

// The desktop box or question open with this text, or nullptr.
QMessageBox* OpenBox(const QString& text) {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(window);
    if (box && box->isVisible() && box->text() == text) return box;
  }
  return nullptr;
}

const QString kCloseQuestion = QStringLiteral(
    "Идёт обновление прошивки. Прервать его? Прибор останется с недействительной прошивкой до следующего "
    "обновления.");
const QString kChunkBox = QStringLiteral("Сбой записи 1 ");

// The real window; pauses, boxes and questions are recorded instead of made.
class WindowTest : public ::testing::Test, public qx14::testing::FakePort {
 protected:
  // The folder is emptied before the window opens, so a test that finds one file in it knows that
  // its own run wrote it.
  void SetUp() override {
    RemoveBackupFolder();
    Open(false);
  }

  // The armed fault goes first, then the window, while the instrument and this fixture, to which
  // the window's desktop is routed, still exist.
  void TearDown() override {
    armed.Reset();
    form.reset();
  }

  // Replaces the window but not the instrument: cells and faults carry over from one call to the
  // next, so a test that loops over cases has to restore them itself.
  void Open(bool hardware_like) {
    form.reset();
    auto sim_backend = std::make_unique<sim::SimBackend>();
    sim_backend->SetPhysical(hardware_like);
    // Taken before the move, which leaves `sim_backend` null. The pointer is good as long as this
    // window is; the next Open replaces both.
    backend = sim_backend.get();
    form = std::make_unique<TMForm>(std::move(sim_backend));
    form->RouteDesktop(this);
    form->show();
    QCoreApplication::processEvents();
  }

  // Attaching takes a pass of the event loop after the backend has the instrument, so the device
  // is checked after processEvents. `key` then names this instrument for Unplug.
  void Plug() {
    key = backend->Plug(&instrument);
    QCoreApplication::processEvents();
    ASSERT_NE(session().CurrentDevice(), nullptr);
  }
  void Unplug() {
    backend->Unplug(key);
    QCoreApplication::processEvents();
  }

  // Fetch it anew after Open: the session belongs to the window, and a reference kept from the
  // earlier window would dangle.
  InstrumentSession& session() const { return form->Session(); }

  // The log with each message the window writes over several lines joined back with blanks, as far
  // as `text` needs: whether the log ends with it.
  bool LogEndsWith(const QString& text) const {
    // Builds the text from the last line backwards and compares after each line. With the log "x",
    // "a", "b" and the text "a b", `joined` is "b", then "a b", which matches. A match must begin
    // at the start of a line, and an empty text gives false because the loop never runs.
    const QStringList log = Log();
    QString joined;
    for (qsizetype j = log.size() - 1; j >= 0 && joined.size() < text.size(); --j) {
      joined = joined.isEmpty() ? log[j] : log[j] + u' ' + joined;
      if (joined == text) return true;
    }
    return false;
  }
  QStringList Log() const {
    QStringList lines;
    for (int i = 0; i < form->LB->count(); ++i) lines << form->LB->item(i)->text();
    return lines;
  }

  // Idle means that the poll runs and no update does. A halted run differs from it in that Timer1
  // is off too, which is what NoTimer tells.
  bool Idle() const { return form->Timer1->isActive() && !form->Timer2->isActive() && !form->Timer3->isActive(); }
  bool NoTimer() const { return !form->Timer1->isActive() && !form->Timer2->isActive() && !form->Timer3->isActive(); }

  // Drives the streaming and finishing ticks by calling the handlers.
  void DriveToEnd() {
    while (form->Timer2->isActive()) form->Timer2Timer();
    // One call is enough, as the finishing work is done in a single tick. After a halted run
    // Timer2 has stopped without Timer3 starting, and this step is skipped.
    if (form->Timer3->isActive()) form->Timer3Timer();
  }

  void Screenshot(const char* name) {
    // A picture that can't be saved fails the test but does not stop it. The name is the file
    // name, so a repeated name overwrites the earlier picture.
    const QString dir = QStringLiteral(QX14_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(form->grab().save(dir + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"))) << name;
  }

  // Renders the instrument's cells as the backup should hold them: 128 rows of 16 cells, from cell
  // 0 to 127 * 16 + 15 = 2047. Call it before the update starts, because the start changes cells.
  QByteArray ExpectedBackup() const {
    QByteArray out;
    for (int line = 0; line < 128; ++line) {
      for (int i = 0; i < 16; ++i) {
        // Two digits for each cell, in capitals: 7 becomes "7", then "07"; 0xA5 becomes "a5", then
        // "A5".
        out += QByteArray::number(instrument.Cell(static_cast<uint16_t>(line * 16 + i)), 16).rightJustified(2, '0').toUpper();
      }
      out += "\r\n";
    }
    return out;
  }

  sim::Instrument instrument;  // outlives the window and its device links
  sim::Instrument::Subscription armed;  // a fault armed for an exact point of the traffic
  // Not owned: it points into the window's backend and is stale once `form` is reset.
  sim::SimBackend* backend = nullptr;
  std::unique_ptr<TMForm> form;
  std::string key;
};

TEST_F(WindowTest, FullUpdate) {
  instrument.SetCell(7, 0xA5);
  Plug();
  form->Timer1Timer();
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Текущая версия прошивки D1.44"));
  EXPECT_EQ(session().DeviceIdentity, QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.44"));
  ASSERT_TRUE(form->B1->isEnabled());
  EXPECT_TRUE(form->G6->isEnabled());
  Screenshot("attached-idle");

  const QByteArray backup = ExpectedBackup();
  const QDateTime before = QDateTime::currentDateTime();
  instrument.ClearTraffic();
  form->B1->click();
  const QDateTime after = QDateTime::currentDateTime();

  const QStringList files = QDir(BackupFolder()).entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(Log(), QStringList({QStringLiteral("Пинцет QX-14 подключен"), QStringLiteral("Настройки прибора сохранены в"),
                                QStringLiteral("папку \"Мои документы/qx14\""),
                                QStringLiteral("Файл: ") + QDir::toNativeSeparators(BackupFolder() + u'/' + files[0])}));
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Обновление прошивки"));
  EXPECT_FALSE(form->B1->isEnabled());
  EXPECT_FALSE(form->G6->isEnabled());
  EXPECT_TRUE(form->Timer2->isActive());
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);

  // The backup file, byte for byte.
  EXPECT_TRUE(files[0] == BackupFileName(session().DeviceIdentity, before.time(), before.date()) ||
              files[0] == BackupFileName(session().DeviceIdentity, after.time(), after.date()));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^D0102030405060708090A0B0C0D0E0F1011D1\\.44_\\d{4}_\\d{6}\\.hex$"))
                  .match(files[0])
                  .hasMatch())
      << files[0].toStdString();
  QFile file(BackupFolder() + u'/' + files[0]);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray content = file.readAll();
  EXPECT_EQ(content.size(), 4352);
  EXPECT_EQ(content.count("\r\n"), 128);
  EXPECT_EQ(content, backup);

  // Streaming and finishing on the window's own timers, with a picture halfway through the pages.
  ASSERT_TRUE(
      SpinUntil([this] { return Idle() || (form->Pr1->maximum() == 226 && form->Pr1->value() >= 113); }, 120000));
  const bool mid_shot = !Idle();
  EXPECT_EQ(form->Pr1->maximum(), 226);
  if (mid_shot) Screenshot("mid-update");
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }, 120000));
  EXPECT_TRUE(mid_shot);

  // The flash holds the image in transmission order.
  EXPECT_EQ(SentFlash(instrument), ImageInTransmissionOrder().left(StreamEnd));
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
  EXPECT_EQ(instrument.VersionText(), "D1.45");
  EXPECT_EQ(instrument.Cell(cellPostUpdate), 0);

  // 3,616 chunks at their offsets, each page committed right after its 16th chunk.
  std::vector<Report> stream;
  for (const Report& r : Commands(instrument)) {
    if (r[18] == cmdLoadChunk || r[18] == cmdCommitPage) stream.push_back(r);
  }
  ASSERT_EQ(stream.size(), 3616u + 226u);
  EXPECT_EQ(Commands(instrument, cmdLoadChunk).size(), 3616u);
  EXPECT_EQ(Commands(instrument, cmdCommitPage).size(), 226u);
  const QByteArray image = ImageInTransmissionOrder();
  size_t i = 0;
  for (int page = 0; page < 226; ++page) {
    for (int chunk = 0; chunk < 16; ++chunk, ++i) {
      const Report& r = stream[i];
      ASSERT_EQ(r[18], cmdLoadChunk) << page << "/" << chunk;
      ASSERT_EQ(r[1], chunk * 16);
      ASSERT_EQ(QByteArray(reinterpret_cast<const char*>(&r[2]), 16), image.mid(page * 256 + chunk * 16, 16));
    }
    ASSERT_EQ(stream[i][18], cmdCommitPage) << page;
    ASSERT_EQ(stream[i][1], page);
    ASSERT_EQ(stream[i][2], kCommitMarker);
    ++i;
  }

  EXPECT_EQ(form->Pr1->maximum(), 226);
  EXPECT_EQ(form->Pr1->value(), 226);
  EXPECT_EQ(Log().back(), kSuccess);
  EXPECT_EQ(Log().count(kSuccess), 1);
  EXPECT_EQ(Log().size(), 5);
  EXPECT_TRUE(boxes.empty());

  // The next poll, on its timer.
  ASSERT_TRUE(SpinUntil([this] { return form->B1->isEnabled(); }, 5000));
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Текущая версия прошивки D1.45"));
  EXPECT_TRUE(form->G6->isEnabled());
  EXPECT_EQ(form->Pr1->value(), 226);
  Screenshot("after-success");
}

// After the cable is pulled, the run must be dropped, not resumed: the second one has to send the
// whole image again.
TEST_F(WindowTest, UnplugMidStreamThenASecondUpdateFromTheStart) {
  Plug();
  form->Timer1Timer();
  form->B1->click();
  // A tick sends one chunk, and the 16th of a page brings its commit. 50 ticks make three full
  // pages (48 chunks) and two chunks of the fourth, hence 3 on the bar.
  for (int i = 0; i < 50; ++i) form->Timer2Timer();
  ASSERT_EQ(form->Pr1->value(), 3);
  Unplug();
  EXPECT_TRUE(LogEndsWith(QStringLiteral("Пинцет QX-14 отключен Обновление прервано: подключите прибор и повторите обновление")))
      << qPrintable(Log().join(" | "));
  EXPECT_TRUE(Idle());
  EXPECT_EQ(form->Pr1->value(), 0);
  form->Timer1Timer();
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Подключите устройство "));
  EXPECT_FALSE(form->B1->isEnabled());

  Plug();
  form->Timer1Timer();
  // The broken run left the firmware cell at updating, so the poll asks for a reload instead of
  // naming D1.44 as the current version.
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Перезагрузите прошивку D1.44"));
  ASSERT_TRUE(form->B1->isEnabled());
  instrument.ClearTraffic();
  form->B1->click();
  DriveToEnd();
  const std::vector<Report> chunks = Commands(instrument, cmdLoadChunk);
  ASSERT_EQ(chunks.size(), 3616u);
  // Offset 0 and the first 16 bytes of the image show that the position of the broken run was not
  // kept.
  EXPECT_EQ(chunks[0][1], 0);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&chunks[0][2]), 16), ImageInTransmissionOrder().left(16));
  EXPECT_EQ(SentFlash(instrument), ImageInTransmissionOrder().left(StreamEnd));
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
  EXPECT_EQ(Log().back(), kSuccess);
}

TEST_F(WindowTest, ChunkSumFaultHaltsUntilRemoval) {
  Plug();
  form->Timer1Timer();
  armed = ArmAt(instrument, Nth(IsCommand(cmdLoadChunk), 500), [this] { instrument.faults.wrong_chunk_sums = 1; });
  size_t traffic_at_box = 0;
  on_box = [&] {
    traffic_at_box = instrument.Traffic().size();
    EXPECT_TRUE(NoTimer()) << "the box is shown with every timer stopped";
    SpinFor(100);  // the box's own event loop
  };
  form->B1->click();
  ASSERT_TRUE(SpinUntil([this] { return !boxes.empty(); }, 60000));
  armed.Reset();
  // Longer than a poll interval: nothing starts again on its own.
  SpinFor(1100);

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("Сбой записи 1 "));
  EXPECT_TRUE(boxes[0].caption.isEmpty());
  EXPECT_EQ(boxes[0].icon, BoxIcon::None);
  EXPECT_EQ(instrument.Traffic().size(), traffic_at_box);
  EXPECT_EQ(Commands(instrument, cmdLoadChunk).size(), 501u);
  EXPECT_EQ(Commands(instrument, cmdCommitPage).size(), 31u);
  EXPECT_TRUE(NoTimer());
  EXPECT_FALSE(form->B1->isEnabled());
  EXPECT_FALSE(form->G6->isEnabled());
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Обновление прервано"));
  EXPECT_EQ(form->Pr1->value(), 31);
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
  EXPECT_TRUE(LogEndsWith(QStringLiteral("Обновление прервано: отключите прибор, подключите его снова и повторите обновление")))
      << qPrintable(Log().join(" | "));
  // The line is the last one in view.
  const QRect last = form->LB->visualItemRect(form->LB->item(form->LB->count() - 1));
  EXPECT_TRUE(form->LB->viewport()->rect().contains(last.topLeft()));
  Screenshot("halted-chunk-sum");

  Unplug();
  EXPECT_TRUE(Idle());
  EXPECT_EQ(form->Pr1->value(), 0);
}

// Halted, no timer runs. Another instrument plugged in ends that, and unplugging the halted one
// afterwards leaves the window polling the other on its own timer.
TEST_F(WindowTest, NewcomerEndsTheHaltedStateAndIsPolled) {
  Plug();
  form->Timer1Timer();
  instrument.faults.wrong_chunk_sums = 1;
  form->B1->click();
  DriveToEnd();
  ASSERT_TRUE(NoTimer());

  sim::Instrument other;
  other.id_bank_b[5] = 0x42;
  const std::string other_key = backend->Plug(&other);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Idle());
  EXPECT_TRUE(LogEndsWith(QStringLiteral("Обновление прервано: подключен другой прибор"))) << qPrintable(Log().join(" | "));

  Unplug();
  EXPECT_TRUE(Idle());
  instrument.ClearTraffic();
  ASSERT_TRUE(SpinUntil([this] { return form->B1->isEnabled(); }, 5000));
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Текущая версия прошивки D1.44"));
  EXPECT_EQ(session().DeviceIdentity, QStringLiteral("D0102030405060708090A0B0C0D0E0F4211D1.44"));
  EXPECT_TRUE(instrument.Traffic().empty());
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
  backend->Unplug(other_key);
  QCoreApplication::processEvents();
}

// Closing asks only while a run streams or finishes; No leaves the run going.
TEST_F(WindowTest, ClosingDuringAnUpdateAsksFirst) {
  struct Case {
    const char* name;
    char state;  // I: idle, S: streaming, F: finishing, H: halted
    bool answer;
    bool asked;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"idle", 'I', false, false, true},       {"streaming, No", 'S', false, true, false},
      {"streaming, Yes", 'S', true, true, true}, {"finishing, No", 'F', false, true, false},
      {"finishing, Yes", 'F', true, true, true}, {"halted", 'H', false, false, true},
  };
  const QString question = QStringLiteral(
      "Идёт обновление прошивки. Прервать его? Прибор останется с недействительной прошивкой до следующего "
      "обновления.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(false);
    Plug();
    form->Timer1Timer();
    if (c.state != 'I') {
      if (c.state == 'H') instrument.faults.wrong_chunk_sums = 1;
      form->B1->click();
      form->Timer2Timer();
      if (c.state == 'F') {
        while (form->Timer2->isActive()) form->Timer2Timer();
        ASSERT_TRUE(form->Timer3->isActive());
      }
    }
    const bool streaming = form->Timer2->isActive();
    const int pos = session().Run().StreamPos;
    questions.clear();
    answer = c.answer;

    const bool closed = form->close();

    EXPECT_EQ(questions, c.asked ? QStringList{question} : QStringList{});
    EXPECT_EQ(closed, c.closes);
    EXPECT_EQ(form->isVisible(), !c.closes);
    if (!c.closes) {
      // Untouched: the same timers, the instrument still attached, and the run goes on.
      EXPECT_EQ(form->Timer2->isActive(), streaming);
      EXPECT_EQ(form->Timer3->isActive(), c.state == 'F');
      EXPECT_NE(session().CurrentDevice(), nullptr);
      EXPECT_EQ(session().Run().StreamPos, pos);
      if (c.state == 'S') {
        EXPECT_TRUE(SpinUntil([&] { return session().Run().StreamPos > pos; }, 10000));
      } else {
        ASSERT_TRUE(SpinUntil([this] { return Idle(); }, 10000));
        EXPECT_EQ(Log().back(), kSuccess);
      }
    } else {
      EXPECT_EQ(session().CurrentDevice(), nullptr);
    }
    instrument.faults = {};
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
  }
}

// The window is closed while the run streams and the question is left open: the run ends under it.
// Then the question is withdrawn; a run that succeeded lets the window close, one that halted keeps
// it open with what to do. The failed chunk's box withdraws the question already: the run has
// stopped streaming.
TEST_F(WindowTest, TheCloseQuestionFollowsTheRun) {
  struct Case {
    const char* name;
    int faulty_chunk;  // 0: none
    bool closes;
  };
  const std::vector<Case> cases = {{"succeeded", 0, true}, {"chunk sum fault", 400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(false);
    DesktopBoxes desktop;
    form->RouteDesktop(&desktop);
    Plug();
    form->Timer1Timer();
    if (c.faulty_chunk > 0) {
      armed = ArmAt(instrument, Nth(IsCommand(cmdLoadChunk), c.faulty_chunk - 1),
                    [this] { instrument.faults.wrong_chunk_sums = 1; });
    }
    form->B1->click();
    ASSERT_TRUE(SpinUntil([this] { return form->Pr1->maximum() == 226 && form->Pr1->value() >= 5; }, 30000));

    // What the user would see, every few milliseconds while the question waits. A question still
    // open two seconds after the run ended is answered No, so that the test ends.
    bool asked_while_streaming = false;
    bool question_at_chunk_box = false;
    bool left_open = false;
    QDateTime run_over;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
      QMessageBox* question = OpenBox(kCloseQuestion);
      if (question && form->Timer2->isActive()) asked_while_streaming = true;
      if (QMessageBox* chunk_box = OpenBox(kChunkBox)) {
        question_at_chunk_box = question != nullptr;
        chunk_box->button(QMessageBox::Ok)->click();
        return;
      }
      if (!question || session().RunUnderWay()) return;
      if (!run_over.isValid()) run_over = QDateTime::currentDateTime();
      if (run_over.msecsTo(QDateTime::currentDateTime()) > 2000) {
        left_open = true;
        question->button(QMessageBox::No)->click();
      }
    });
    look.start();
    const bool closed = form->close();
    look.stop();

    EXPECT_TRUE(asked_while_streaming);
    EXPECT_EQ(desktop.questions, QStringList{kCloseQuestion});
    EXPECT_FALSE(left_open) << "the question outlived the run";
    EXPECT_EQ(OpenBox(kCloseQuestion), nullptr);
    EXPECT_EQ(closed, c.closes);
    EXPECT_EQ(form->isVisible(), !c.closes);
    if (c.closes) {
      EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
      EXPECT_EQ(instrument.VersionText(), "D1.45");
      EXPECT_EQ(Log().back(), kSuccess);
      EXPECT_EQ(session().CurrentDevice(), nullptr) << "closed: the instrument is let go";
    } else {
      ASSERT_EQ(desktop.BoxTexts(), QStringList{kChunkBox});
      EXPECT_FALSE(question_at_chunk_box) << "the question is gone when the failed chunk's box shows";
      EXPECT_EQ(OpenBox(kChunkBox), nullptr);
      EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
      EXPECT_EQ(form->Label1->text(), QStringLiteral("Обновление прервано"));
      EXPECT_TRUE(LogEndsWith(
          QStringLiteral("Обновление прервано: отключите прибор, подключите его снова и повторите обновление")))
          << qPrintable(Log().join(" | "));
      EXPECT_TRUE(NoTimer());
      EXPECT_NE(session().CurrentDevice(), nullptr);
    }
    armed.Reset();
    instrument.faults = {};
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    instrument.SetVersionText("D1.44");
  }
}

// With the box of a refused start or of a halted run open, nothing runs that closing could break:
// the window closes without a question, and the box goes with it. The application's loop runs as
// at start-up, since closing ends it.
TEST_F(WindowTest, ClosingWithTheBoxOfARefusalOrAHaltOpenAsksNothing) {
  struct Case {
    const char* name;
    QString box;
    bool backup_blocked;
    bool chunk_fault;
    uint8_t mark;
  };
  const std::vector<Case> cases = {
      {"refused backup", QStringLiteral("Не удалось сохранить настройки прибора, обновление отменено"), true, false,
       kFirmwareValid},
      {"halted", kChunkBox, false, true, kFirmwareUpdating},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(false);
    DesktopBoxes desktop;
    form->RouteDesktop(&desktop);
    Plug();
    form->Timer1Timer();
    if (c.backup_blocked) {
      QDir().mkpath(GetSpecialFolder());
      QFile blocker(BackupFolder());
      ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    if (c.chunk_fault) {
      armed = ArmAt(instrument, Nth(IsCommand(cmdLoadChunk), 99), [this] { instrument.faults.wrong_chunk_sums = 1; });
    }
    instrument.ClearTraffic();

    // Once the box shows, the window is closed; a question, should one come, is answered Yes.
    size_t traffic_at_close = 0;
    bool closing = false;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (QMessageBox* question = OpenBox(kCloseQuestion)) question->button(QMessageBox::Yes)->click();
      if (closing || !OpenBox(c.box)) return;
      closing = true;
      traffic_at_close = instrument.Traffic().size();
      QTimer::singleShot(0, form.get(), [this] { form->close(); });
    });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    look.start();
    bound.start(60000);
    QTimer::singleShot(0, form.get(), [this] { form->B1->click(); });
    const int code = QCoreApplication::exec();
    look.stop();
    bound.stop();

    EXPECT_EQ(code, 0) << "the window ended the application";
    EXPECT_TRUE(closing);
    EXPECT_EQ(desktop.BoxTexts(), QStringList{c.box});
    EXPECT_TRUE(desktop.questions.isEmpty()) << qPrintable(desktop.questions.join(" | "));
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(OpenBox(c.box), nullptr) << "the box went with the window";
    EXPECT_EQ(instrument.Traffic().size(), traffic_at_close) << "nothing reached the instrument after the close";
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), c.mark);
    if (c.backup_blocked) {
      EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
    }
    QFile::remove(BackupFolder());
    armed.Reset();
    instrument.faults = {};
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
  }
}

// A box opened inside the update start or the finishing tick runs a nested event loop in which the
// window's timers keep firing.
TEST_F(WindowTest, BoxesInsideTheRunLetNoUpdateTickBegin) {
  Plug();
  form->Timer1Timer();
  // The mark right after the backup, and the first version cell after the last commit.
  QObject::connect(form->Pr1, &QProgressBar::valueChanged, form.get(), [this](int value) {
    if (value == 127 && form->Timer2->isActive() && session().Run().StreamPos == 0)
      instrument.faults.corrupt_echoes = 4;
  });
  armed = ArmAt(instrument, Nth(IsCommand(cmdCommitPage), 226), [this] { instrument.faults.corrupt_echoes = 4; });
  struct Seen {
    size_t traffic_before;
    size_t traffic_after;
    bool timer2;
    bool timer3;
  };
  std::vector<Seen> seen;
  on_box = [&] {
    Seen s{instrument.Traffic().size(), 0, form->Timer2->isActive(), form->Timer3->isActive()};
    SpinFor(100);
    form->B1Click();  // enabled or not, a click must not start a second run
    s.traffic_after = instrument.Traffic().size();
    seen.push_back(s);
  };
  form->B1->click();
  // Between the boxes the ticks are called directly; inside them the window's timers fire.
  DriveToEnd();
  EXPECT_TRUE(Idle());

  ASSERT_EQ(boxes.size(), 2u);
  for (const Box& b : boxes) EXPECT_EQ(b.text, QStringLiteral("Ошибка записи"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].timer2) << "the streaming timer runs while the start's box is open";
  EXPECT_TRUE(seen[1].timer3) << "the finishing timer runs while its box is open";
  for (const Seen& s : seen) EXPECT_EQ(s.traffic_after, s.traffic_before);
  EXPECT_EQ(Log().count(kSuccess), 1);
  EXPECT_EQ(Commands(instrument, cmdLoadChunk).size(), 3616u);
  EXPECT_EQ(CountCellWrites(instrument, cellPostUpdate), 1);
  EXPECT_EQ(SentFlash(instrument), ImageInTransmissionOrder().left(StreamEnd));
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
}

// Button1 stays enabled and in the tab order, but while a run streams or finishes its click sends
// nothing: a command between two chunk loads is input the instrument's loader was never promised.
// Once the run has ended it reads the checksum into E1 again.
TEST_F(WindowTest, TheHiddenReadOutSendsNothingIntoTheStream) {
  Plug();
  form->Timer1Timer();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  instrument.ClearTraffic();
  form->B1->click();
  ASSERT_TRUE(form->Timer2->isActive());

  // Tab from the log: the disabled option boxes are passed over, Button1 takes the focus.
  const auto press_button1 = [this] {
    form->LB->setFocus();
    QTest::keyClick(form->LB, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form->Button1);
    QTest::keyClick(form->Button1, Qt::Key_Space);
  };
  int presses = 0;
  int last_page = -1;
  // Pressed on the window's own timers: at the start, mid-page and right after page commits.
  ASSERT_TRUE(SpinUntil(
      [&] {
        if (!form->Timer2->isActive()) return true;
        const int page = session().Run().StreamPos / 256;
        if (presses < 12 && page != last_page && session().Run().StreamPos % 256 <= 64) {
          last_page = page;
          press_button1();
          ++presses;
        }
        return false;
      },
      120000));
  ASSERT_TRUE(form->Timer3->isActive());
  press_button1();  // finishing
  ++presses;
  ASSERT_TRUE(SpinUntil([this] { return Idle(); }, 10000));
  EXPECT_EQ(presses, 13);
  EXPECT_TRUE(form->Button1->isEnabled());

  // Between the first chunk and the last commit nothing but chunks and commits; the one checksum
  // command is the finishing tick's.
  const std::vector<Report> sent = Commands(instrument);
  const auto first = std::find_if(sent.begin(), sent.end(), [](const Report& r) { return r[18] == cmdLoadChunk; });
  const auto last = std::find_if(sent.rbegin(), sent.rend(), [](const Report& r) { return r[18] == cmdCommitPage; });
  ASSERT_NE(first, sent.end());
  ASSERT_NE(last, sent.rend());
  for (auto r = first; r != last.base(); ++r) {
    ASSERT_TRUE((*r)[18] == cmdLoadChunk || (*r)[18] == cmdCommitPage)
        << "command " << int((*r)[18]) << " at " << (r - sent.begin());
  }
  EXPECT_EQ(Commands(instrument, cmdImageCrc).size(), 1u);
  EXPECT_EQ(Log().back(), kSuccess);
  EXPECT_EQ(form->E1->text(), QStringLiteral("E1"));

  press_button1();
  EXPECT_EQ(Commands(instrument, cmdImageCrc).size(), 2u);
  EXPECT_EQ(form->E1->text(), QString::number(instrument.ImageChecksum()));
}

// The desktop's own boxes, not recorded ones: a box of the run stays in front of the window though
// it has no owner. Should the user bring the window up anyway, unplug and re-plug the instrument
// (the poll enables B1 again), B1 brings the waiting box to the front instead of doing nothing
// unseen, and a "Да" that came after the instrument went away is said in the log.
TEST_F(WindowTest, ABoxOfTheRunComesToTheFrontWhenB1IsClicked) {
  struct Case {
    const char* name;
    std::function<void()> arm;  // before B1
    QString text;
    QMessageBox::StandardButton answer;
    QStringList said;  // the log's last lines once the box is answered
  };
  const std::vector<Case> cases = {
      {"a chunk sum differs", [this] { instrument.faults.wrong_chunk_sums = 1; }, QStringLiteral("Сбой записи 1 "),
       QMessageBox::Ok, LogLines(kTextUnpluggedLines) + QStringList{QStringLiteral("Пинцет QX-14 подключен")}},
      {"low battery, Yes after a re-plug", [this] { instrument.SetLowBattery(true); },
       QString::fromUtf8(kTextLowBatteryQuestion), QMessageBox::Yes, LogLines(kTextAnswerDroppedLines)},
  };
  InstallDesktopMessageBox();
  const auto restore = qScopeGuard([] {
    SetMessageBoxHook({});
    SetQuestionBoxHook({});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(false);
    form->RouteDesktop(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    Plug();
    form->Timer1Timer();
    ASSERT_TRUE(form->B1->isEnabled());
    c.arm();
    form->Timer1Timer();

    // Seen from inside the box's wait.
    enum Step { Opening, WindowUp, Replugged, Raised, Answered } step = Opening;
    QMessageBox* box = nullptr;
    std::vector<Report> sent_after_replug;
    QTimer script;
    script.setInterval(5);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&script, &QTimer::timeout, [&] {
      // The box's own loop holds the test meanwhile: a step that never comes closes the box.
      if (clock.elapsed() > 10000) {
        ADD_FAILURE() << "stuck at step " << step;
        script.stop();
        if (box) box->button(box->standardButtons() & QMessageBox::No ? QMessageBox::No : QMessageBox::Ok)->click();
        return;
      }
      switch (step) {
        case Opening:
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == kMessageBoxName && w->isVisible()) box = qobject_cast<QMessageBox*>(w);
          }
          if (!box || !box->windowHandle()) return;
          EXPECT_EQ(box->text(), c.text);
          EXPECT_EQ(box->parentWidget(), nullptr) << "no owner";
          EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
          // In front of the window for the window system: its transient window.
          EXPECT_EQ(box->windowHandle()->transientParent(), form->windowHandle());
          form->activateWindow();  // the user clicks the window
          step = WindowUp;
          return;
        case WindowUp:
          if (QApplication::activeWindow() != form.get()) return;
          Unplug();
          Plug();
          form->Timer1Timer();
          EXPECT_TRUE(form->B1->isEnabled()) << "the poll offers the update again";
          instrument.ClearTraffic();
          form->B1->click();
          sent_after_replug = Commands(instrument);
          step = Replugged;
          return;
        case Replugged:
          if (QApplication::activeWindow() != box) return;
          step = Raised;
          box->button(c.answer)->click();
          step = Answered;
          script.stop();
          return;
        default:
          return;
      }
    });
    script.start();
    form->B1->click();
    // The chunk's box opens in a streaming tick after the start has returned.
    ASSERT_TRUE(SpinUntil([&] { return step == Answered || !script.isActive(); }, 20000)) << "step " << step;
    ASSERT_EQ(step, Answered);

    EXPECT_TRUE(sent_after_replug.empty()) << "B1 sent nothing while the box waited";
    EXPECT_FALSE(form->Timer2->isActive());
    EXPECT_FALSE(form->Timer3->isActive());
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), c.answer == QMessageBox::Yes ? kFirmwareValid : kFirmwareUpdating);
    const QStringList log = Log();
    ASSERT_GE(log.size(), c.said.size());
    EXPECT_EQ(log.mid(log.size() - c.said.size()), c.said) << qPrintable(log.join(" | "));
    instrument.SetLowBattery(false);
    instrument.faults = {};
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    Unplug();
  }
}

// The whole image arrives, but the instrument reports a wrong checksum. The run then has to end
// without the valid mark and without the success line.
TEST_F(WindowTest, ChecksumMismatchIsNotMarkedValid) {
  Plug();
  form->Timer1Timer();
  instrument.faults.wrong_checksums = 1;
  form->B1->click();
  DriveToEnd();
  const QStringList log = Log();
  ASSERT_GE(log.size(), 3);
  // The mismatch takes the last three lines of the log, with the error first; the size check above
  // keeps these indexes in range.
  EXPECT_EQ(log[log.size() - 3], QStringLiteral("Ошибка проверки CRC"));
  EXPECT_TRUE(log[log.size() - 2].startsWith(QStringLiteral("CRC прибора "))) << log[log.size() - 2].toStdString();
  EXPECT_FALSE(log.contains(kSuccess));
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
  EXPECT_TRUE(Idle());
  form->Timer1Timer();
  // The version already reads D1.45 because the stream was complete, yet the cell is not valid, so
  // the poll asks for a reload.
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Перезагрузите прошивку D1.45"));
  EXPECT_TRUE(form->B1->isEnabled());
}

// A SIGTERM or SIGINT that waits while the update start's backup holds the loop lets the backup
// read on to its end and keeps its file, whole; the start then stops before its first write.
TEST_F(WindowTest, ASignalDuringTheBackupKeepsTheBackupAndWritesNothing) {
  Plug();
  form->Timer1Timer();
  ASSERT_TRUE(form->B1->isEnabled());
  const QByteArray backup = ExpectedBackup();
  // Waiting from the backup's 60th line on, as a signal the loop cannot deliver meanwhile.
  form->signal_pending = [this] { return form->Pr1->maximum() != kPageCount && form->Pr1->value() >= 60; };
  instrument.ClearTraffic();
  form->B1->click();
  form->signal_pending = nullptr;

  EXPECT_EQ(session().LastRunOutcome(), RunOutcome::Cancelled);
  EXPECT_EQ(Commands(instrument, cmdReadCell).size(), 2048u);
  EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
  const QStringList files = QDir(BackupFolder()).entryList(QDir::Files | QDir::Hidden);
  ASSERT_EQ(files.size(), 1);
  QFile file(BackupFolder() + u'/' + files[0]);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), backup);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(Idle());
}

TEST_F(WindowTest, RefusedUpdatesLeaveTheInstrumentUntouched) {
  struct Case {
    const char* name;
    bool hardware_like;
    QString text;
  };
  const std::vector<Case> cases = {
      {"refused-stand-in", true, QStringLiteral("В этой сборке нет образа прошивки прибора, обновление отменено")},
      {"refused-backup", false, QStringLiteral("Не удалось сохранить настройки прибора, обновление отменено")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hardware_like && !kImageIsStandIn) continue;
    Open(c.hardware_like);
    // The recorder belongs to the fixture, and Open does not clear it, so the box of the previous
    // case would be counted again.
    boxes.clear();
    Plug();
    form->Timer1Timer();
    ASSERT_TRUE(form->B1->isEnabled());
    if (!c.hardware_like) {
      // A plain file in the place of the backup folder makes saving fail. Its parent must exist
      // for the file to be created, and the file stays after `blocker` closes, until it is removed
      // at the end of the case.
      QDir().mkpath(GetSpecialFolder());
      QFile blocker(BackupFolder());
      ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    instrument.ClearTraffic();
    form->B1->click();

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_TRUE(boxes[0].caption.isEmpty());
    // A refused backup says why on one more line.
    const QStringList log = Log();
    ASSERT_GE(log.size(), 2);
    const QString joined = log.join(u' ');
    if (c.hardware_like) {
      EXPECT_TRUE(LogEndsWith(c.text)) << qPrintable(log.join(" | "));
    } else {
      // The reason follows the refusal in the log, so the text is looked for inside the joined log
      // and not at its end.
      EXPECT_TRUE(joined.contains(c.text + QStringLiteral(" Не удалось записать "))) << qPrintable(log.join(" | "));
    }
    // Not one cell was written, so the refusal came before the firmware was marked as updating.
    EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
    EXPECT_TRUE(Commands(instrument, cmdLoadChunk).empty());
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
    EXPECT_TRUE(Idle());
    Screenshot(c.name);
    // The next poll offers the button again.
    form->Timer1Timer();
    EXPECT_TRUE(form->B1->isEnabled());
    EXPECT_TRUE(form->G6->isEnabled());
    QFile::remove(BackupFolder());
    Unplug();
  }
}

TEST_F(WindowTest, OptionBoxesFollowTheCellsAndWriteOnlyTheUsersChanges) {
  // The values separate the rules of the boxes: 2 leaves C1 clear but ticks C3, while C2 and C4
  // work the other way round, with 0 for ticked and 1 for clear.
  instrument.SetCell(cellAutoSave, 2);
  instrument.SetCell(cellMenuSwap, 2);
  instrument.SetCell(cellCapacitanceU, 0);
  instrument.SetCell(cellRework, 1);
  Plug();
  instrument.ClearTraffic();
  form->Timer1Timer();
  EXPECT_FALSE(form->C1->isChecked()) << "C1 wants exactly 1";
  EXPECT_TRUE(form->C3->isChecked()) << "C3 takes any value but 0";
  EXPECT_TRUE(form->C2->isChecked());
  EXPECT_FALSE(form->C4->isChecked());
  EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());

  // C2 was ticked by its cell at 0, so the click clears it and writes 1.
  form->C2->click();
  EXPECT_EQ(CountCellWrites(instrument, cellCapacitanceU), 1);
  EXPECT_EQ(instrument.Cell(cellCapacitanceU), 1);
  form->C3->click();
  EXPECT_EQ(CountCellWrites(instrument, cellMenuSwap), 1);
  EXPECT_EQ(instrument.Cell(cellMenuSwap), 0);

  instrument.ClearTraffic();
  // The poll ticks C3 for 5. Had showing it raised a write, the cell would now hold 1, the value a
  // tick by the user stores.
  instrument.SetCell(cellMenuSwap, 5);
  form->Timer1Timer();
  EXPECT_TRUE(form->C3->isChecked());
  EXPECT_FALSE(form->C2->isChecked());
  EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
  EXPECT_EQ(instrument.Cell(cellMenuSwap), 5);
}

TEST_F(WindowTest, PollShowsWarningsAndOblom2) {
  instrument.SetVersionText("D1.45");
  Plug();
  form->Timer1Timer();
  EXPECT_EQ(session().DeviceIdentity, QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.45"));

  // A low battery shows when the tick ends before the label is rewritten.
  instrument.SetLowBattery(true);
  armed = ArmAt(instrument, IsQuery(cmdInfoByte, 0x0093), [this] { instrument.faults.fail_reads = 3; });
  form->Timer1Timer();
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Зарядите батарею"));
  Screenshot("battery-warning");
  // Without this the next tick's query could arm the read fault again and end that tick too early.
  armed.Reset();

  // With such a version text the tick adds one log line and puts no version on the label, so the
  // battery warning stays.
  instrument.SetVersionText("\xFF\xFF\xFF\xFF\xFF");
  const int lines = form->LB->count();
  form->Timer1Timer();
  EXPECT_EQ(form->LB->count(), lines + 1);
  EXPECT_EQ(Log().back(), QStringLiteral("облом2"));
  EXPECT_EQ(form->Label1->text(), QStringLiteral("Зарядите батарею"));
}

}  // namespace
}  // namespace qx14::svctest

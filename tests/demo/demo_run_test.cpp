// The demo as a user drives it: the tool's own window on the simulated instrument, the simulator
// window beside it plugging the instrument in, a complete update, and updates with a fault armed
// from the simulator window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/instrument_lock.h"
#include "device/commands.h"
#include "firmware/image_store.h"
#include "service/poll.h"
#include "service/update.h"
#include "sim/demo/demo.h"
#include "tests/support/event_loop.h"
#include "tests/support/param_name.h"
#include "tests/support/pause_box_recorder.h"
#include "tests/support/qt_print.h"
#include "ui/tmform.h"

namespace qx14::demo {
namespace {

constexpr int kUpdateTimeoutMs = 120000;

const QString kAttached = QStringLiteral("Пинцет QX-14 подключен");
const QString kDetached = QStringLiteral("Пинцет QX-14 отключен");

class DemoRunTest : public ::testing::Test, public qx14::testing::PauseBoxRecorder {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<sim::SimBackend>();
    backend_ = backend.get();
    form_ = std::make_unique<TMForm>(std::move(backend));
    form_->RouteDesktop(this);  // the window's pauses and boxes are recorded instead of made
    sim_ = AttachSimulator(*form_, *backend_, instrument_, 0);
    // What is under test is what the demo and the tool do, not the streaming's pace.
    form_->Timer2->setInterval(0);
    form_->show();
  }

  void TearDown() override { form_.reset(); }

  QStringList Log() const {
    QStringList lines;
    for (int i = 0; i < form_->LB->count(); ++i) lines << form_->LB->item(i)->text();
    return lines;
  }
  bool Logged(const QString& line) const { return Log().contains(line); }
  // Runs the event loop until `done` or the time is up. (QTest::qWaitFor sleeps between rounds,
  // which would make every streaming tick wait.) Bounded by a whole update.
  static bool WaitFor(const std::function<bool()>& done, int timeout_ms = kUpdateTimeoutMs) {
    return testing::SpinUntil(done, timeout_ms);
  }
  bool NoTimerRuns() const {
    return !form_->Timer1->isActive() && !form_->Timer2->isActive() && !form_->Timer3->isActive();
  }

  void WaitForPoll() {
    ASSERT_TRUE(WaitFor([&] { return form_->B1->isEnabled(); })) << "the tool never attached the instrument";
  }
  void PressUpdate() { QTest::mouseClick(form_->B1, Qt::LeftButton); }
  QString Ready() const { return QString::fromUtf8(kTextCurrentVersion) + QString::fromLatin1(ImageVersion); }

  sim::Instrument instrument_;  // outlives the window and its backend
  sim::SimBackend* backend_ = nullptr;
  std::unique_ptr<TMForm> form_;
  SimWindow* sim_ = nullptr;
};

TEST_F(DemoRunTest, TheSimulatorStandsBesideTheToolAndPlugsTheInstrumentIn) {
  WaitForPoll();
  EXPECT_TRUE(sim_->isVisible());
  EXPECT_EQ(sim_->windowTitle(), QStringLiteral("Имитатор прибора"));
  EXPECT_GE(sim_->frameGeometry().left(), form_->frameGeometry().right());
  EXPECT_EQ(sim_->frameGeometry().top(), form_->frameGeometry().top());

  EXPECT_TRUE(sim_->Plugged());
  EXPECT_TRUE(Logged(kAttached));
  EXPECT_EQ(form_->Label1->text(), QString::fromUtf8(kTextCurrentVersion) + QStringLiteral("D1.44"));

  // The simulator window goes with the tool's window.
  QPointer<SimWindow> sim = sim_;
  form_.reset();
  EXPECT_TRUE(sim.isNull());
  EXPECT_EQ(instrument_.Watchers(), 0);
}

// Closing either window ends the demo: the application's loop, run here as the demo runs it,
// is left, and both windows are closed.
class DemoCloseTest : public DemoRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DemoCloseTest, ClosingEitherWindowEndsTheDemo) {
  const bool close_simulator = GetParam();
  WaitForPoll();
  QWidget* closed = close_simulator ? static_cast<QWidget*>(sim_) : form_.get();
  QTimer::singleShot(0, closed, &QWidget::close);
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  bound.start(kUpdateTimeoutMs);
  EXPECT_EQ(QCoreApplication::exec(), 0) << "the demo kept running";
  EXPECT_FALSE(form_->isVisible());
  EXPECT_FALSE(sim_->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Windows, DemoCloseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "simulator" : "tool");
                         });

TEST_F(DemoRunTest, UnplugAndPlugFromTheSimulator) {
  WaitForPoll();
  sim_->findChild<QPushButton*>(QStringLiteral("Unplug"))->click();
  ASSERT_TRUE(WaitFor([&] { return form_->Label1->text() == QString::fromUtf8(kTextConnect); }));
  EXPECT_TRUE(Logged(kDetached));
  EXPECT_FALSE(form_->B1->isEnabled());

  sim_->findChild<QPushButton*>(QStringLiteral("Plug"))->click();
  ASSERT_TRUE(WaitFor([&] { return form_->B1->isEnabled(); }));
}

// Every plug of the simulated instrument brings a new key, and each key its lock file: each file
// goes with its lock, on the unplug and when the window closes, so that starts and plugs do not
// pile them up in the runtime folder.
TEST_F(DemoRunTest, TheSimulatedInstrumentsLockFilesGoWithTheirLocks) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  InstrumentLocks locks(runtime.path().toStdString());
  form_->SetInstrumentGuard(&locks);
  const auto lock_files = [&runtime] {
    return QDir(runtime.path()).entryList({QStringLiteral("qx14-instrument-*.lock")}, QDir::Files);
  };
  WaitForPoll();
  EXPECT_EQ(lock_files(), QStringList{QString::fromStdString(InstrumentLockFileName("sim-1"))});

  for (const char* key : {"sim-2", "sim-3"}) {
    SCOPED_TRACE(key);
    sim_->findChild<QPushButton*>(QStringLiteral("Unplug"))->click();
    ASSERT_TRUE(WaitFor([&] { return form_->Label1->text() == QString::fromUtf8(kTextConnect); }));
    EXPECT_EQ(lock_files(), QStringList{});
    sim_->findChild<QPushButton*>(QStringLiteral("Plug"))->click();
    ASSERT_TRUE(WaitFor([&] { return form_->B1->isEnabled(); }));
    EXPECT_EQ(lock_files(), QStringList{QString::fromStdString(InstrumentLockFileName(key))});
  }

  form_->close();
  EXPECT_EQ(lock_files(), QStringList{});
  form_->SetInstrumentGuard(nullptr);
}

TEST_F(DemoRunTest, ACompleteUpdate) {
  WaitForPoll();
  PressUpdate();
  ASSERT_TRUE(WaitFor([&] { return Logged(QString::fromUtf8(kTextSuccess)); })) << Log().join('\n').toStdString();
  ASSERT_TRUE(WaitFor([&] { return form_->Label1->text() == Ready(); })) << form_->Label1->text().toStdString();

  EXPECT_EQ(instrument_.VersionText(), std::string(ImageVersion, kVersionTextLength));
  EXPECT_EQ(instrument_.Cell(cellFirmwareValid), kFirmwareValid);
  EXPECT_EQ(instrument_.ImageChecksum(), ExpectedImageChecksum);
  EXPECT_EQ(sim_->UpdateStarts(), 1);
  EXPECT_EQ(sim_->PagesStored(), kPageCount);
  EXPECT_TRUE(boxes.empty()) << BoxTexts().join('\n').toStdString();
  sim_->Refresh();
  EXPECT_TRUE(sim_->findChild<QLabel*>(QStringLiteral("StateChecksum"))->text().endsWith(QStringLiteral("= образ")));
}

enum class Outcome { Completes, Halts, Detaches, Unverified };

struct RunCase {
  const char* name;
  DemoFault fault;
  int count;
  Outcome outcome;
  QStringList logged;      // lines the run must log
  QStringList not_logged;  // lines it must not
};

class DemoFaultTest : public DemoRunTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(DemoFaultTest, AnUpdateWithAFaultArmedInTheSimulator) {
  const RunCase& c = GetParam();
  WaitForPoll();
  sim_->ArmFault(c.fault, c.count);
  PressUpdate();

  switch (c.outcome) {
    case Outcome::Completes:
      ASSERT_TRUE(WaitFor([&] { return Logged(QString::fromUtf8(kTextSuccess)); })) << Log().join('\n').toStdString();
      EXPECT_EQ(instrument_.Cell(cellFirmwareValid), kFirmwareValid);
      EXPECT_EQ(instrument_.ImageChecksum(), ExpectedImageChecksum);
      EXPECT_EQ(sim_->PagesStored(), kPageCount);
      EXPECT_TRUE(boxes.empty()) << BoxTexts().join('\n').toStdString();
      break;
    case Outcome::Halts:
      ASSERT_TRUE(WaitFor([&] { return !boxes.empty(); }));
      EXPECT_EQ(BoxTexts(), QStringList{QString::fromUtf8(kTextChunkFailed)});
      EXPECT_TRUE(NoTimerRuns());
      // Halted stays halted: nothing more is sent, the poll does not come back.
      testing::SpinFor(1500);
      EXPECT_TRUE(NoTimerRuns());
      EXPECT_EQ(form_->Label1->text(), QString::fromUtf8(kTextHaltedStatus));
      EXPECT_EQ(instrument_.Cell(cellFirmwareValid), kFirmwareUpdating);
      EXPECT_EQ(sim_->PagesStored(), 0);
      break;
    case Outcome::Unverified:
      // Firmware whose checksum the instrument does not confirm is not marked valid.
      ASSERT_TRUE(WaitFor([&] { return Logged(QString::fromUtf8(kTextCrcFailed)); })) << Log().join('\n').toStdString();
      ASSERT_TRUE(WaitFor([&] { return form_->B1->isEnabled(); }));
      EXPECT_TRUE(form_->Label1->text().startsWith(QString::fromUtf8(kTextReloadFirmware)))
          << form_->Label1->text().toStdString();
      EXPECT_EQ(instrument_.Cell(cellFirmwareValid), kFirmwareUpdating);
      EXPECT_EQ(sim_->PagesStored(), kPageCount);
      break;
    case Outcome::Detaches:
      ASSERT_TRUE(WaitFor([&] { return Logged(kDetached); })) << Log().join('\n').toStdString();
      EXPECT_FALSE(sim_->Plugged());
      EXPECT_EQ(sim_->PagesStored(), kVanishAfterPages);
      ASSERT_TRUE(WaitFor([&] { return form_->Label1->text() == QString::fromUtf8(kTextConnect); }));
      EXPECT_EQ(form_->Pr1->value(), 0);
      // Plugged in again, the instrument asks for its firmware to be loaded again.
      sim_->Plug();
      ASSERT_TRUE(WaitFor([&] { return form_->B1->isEnabled(); }));
      EXPECT_TRUE(form_->Label1->text().startsWith(QString::fromUtf8(kTextReloadFirmware)))
          << form_->Label1->text().toStdString();
      break;
  }
  for (const QString& line : c.logged) EXPECT_TRUE(Logged(line)) << line.toStdString();
  for (const QString& line : c.not_logged) EXPECT_FALSE(Logged(line)) << line.toStdString();
}

const QString kChunkCode = QString::number(cmdLoadChunk);

INSTANTIATE_TEST_SUITE_P(
    Faults, DemoFaultTest,
    ::testing::Values(
        // Two busy answers are within the transaction's budget: nothing to see.
        RunCase{"busy_twice", DemoFault::BusyAnswers, 2, Outcome::Completes, {},
                {QStringLiteral("команда ") + kChunkCode, QStringLiteral("Сбой чтения")}},
        RunCase{"lost_command", DemoFault::FailedSends, 1, Outcome::Completes,
                {QStringLiteral("Повтор команды ") + kChunkCode}, {}},
        RunCase{"echo", DemoFault::EchoErrors, 1, Outcome::Completes,
                {QStringLiteral("Сбой записи"), QStringLiteral("Повтор записи")}, {}},
        RunCase{"checksum", DemoFault::WrongChecksum, 1, Outcome::Unverified, {},
                {QString::fromUtf8(kTextSuccess)}},
        RunCase{"chunk_sum", DemoFault::WrongChunkSum, 1, Outcome::Halts, {},
                {QString::fromUtf8(kTextSuccess)}},
        RunCase{"unplug", DemoFault::UnplugMidUpdate, 1, Outcome::Detaches, {},
                {QString::fromUtf8(kTextSuccess)}}),
    qx14::testing::RowName());

}  // namespace
}  // namespace qx14::demo

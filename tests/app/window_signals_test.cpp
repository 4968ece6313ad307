// SIGTERM and SIGINT reach the window through its event loop, SIGHUP is ignored: raised in this
// process, once the watch is installed, outside a run and at points of an update on the simulated
// instrument, with the application's loop running as at start-up (closing the window ends it).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QProgressBar>
#include <QTimer>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "app/termination_signals.h"
#include "device/commands.h"
#include "firmware/image_store.h"
#include "service/update.h"
#include "sim/sim_backend.h"
#include "tests/service/sim_traffic.h"
#include "tests/support/backup_folder.h"
#include "tests/support/fake_port.h"
#include "ui/tmform.h"

namespace qx14::svctest {
namespace {

constexpr int kTimedOut = 99;

class WindowSignals : public ::testing::Test, public qx14::testing::FakePort {
 protected:
  void SetUp() override {
    qx14::testing::RemoveBackupFolder();
    questions.clear();
    log.clear();
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    instrument.SetVersionText("D1.44");
    auto backend = std::make_unique<sim::SimBackend>();
    sim_ = backend.get();
    form = std::make_unique<TMForm>(std::move(backend));
    form->RouteDesktop(this);  // no pauses: the stream timer alone paces the run
    // As the start-up wires them.
    watch = std::make_unique<TerminationSignals>([this] { form->SignalReceived(); });
    form->signal_pending = [this] { return watch->Pending(); };
    form->show();
    sim_->Plug(&instrument);
    QCoreApplication::processEvents();
    ASSERT_NE(form->Session().CurrentDevice(), nullptr);
    form->Timer1Timer();
    ASSERT_TRUE(form->B1->isEnabled());
  }
  void TearDown() override {
    form->signal_pending = nullptr;
    watch.reset();
    form.reset();
  }

  // The application's loop until the window ends it (0), or kTimedOut after `bound_ms`.
  static int RunLoop(int bound_ms) {
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(kTimedOut); });
    bound.start(bound_ms);
    return QCoreApplication::exec();
  }

  QString JoinedLog() const {
    QStringList lines;
    for (int i = 0; i < form->LB->count(); ++i) lines << form->LB->item(i)->text();
    return lines.join(u' ');
  }

  sim::Instrument instrument;  // outlives the window
  sim::SimBackend* sim_ = nullptr;
  std::unique_ptr<TMForm> form;
  std::unique_ptr<TerminationSignals> watch;
};

const QString kHalted =
    QStringLiteral("Обновление прервано: отключите прибор, подключите его снова и повторите обновление");
const QString kCloseAfterRun = QStringLiteral("Получен сигнал завершения: программа закроется по окончании обновления");

// Where the signals come: outside a run; in the update start's backup, which holds the loop; at
// committed pages of the stream (a second one stops the run between two chunks).
TEST_F(WindowSignals, TerminationClosesTheWindowOnlyWhereTheInstrumentIsLeftAsItWas) {
  struct Case {
    const char* name;
    bool update;
    int backup_line;         // > 0: raised when the backup has written this line
    std::vector<int> pages;  // raised when the stream has committed these pages
    uint8_t mark;            // cell 1023 at the end
    RunOutcome outcome;
    bool told;  // the log says the window closes once the update has ended
  };
  const std::vector<Case> cases = {
      {"idle", false, 0, {}, kFirmwareValid, RunOutcome::None, false},
      {"backup", true, 60, {}, kFirmwareValid, RunOutcome::Cancelled, false},
      {"streaming, once", true, 0, {30}, kFirmwareValid, RunOutcome::Succeeded, true},
      {"streaming, twice", true, 0, {30, 40}, kFirmwareUpdating, RunOutcome::Stopped, true},
  };
  for (const int number : {SIGTERM, SIGINT}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (number == SIGTERM ? ", SIGTERM" : ", SIGINT"));
      ASSERT_NO_FATAL_FAILURE(TearDown());
      ASSERT_NO_FATAL_FAILURE(SetUp());
      instrument.ClearTraffic();
      std::vector<int> pages = c.pages;
      QObject::connect(form->Pr1, &QProgressBar::valueChanged, form.get(), [&](int value) {
        const bool streaming = form->Pr1->maximum() == kPageCount;
        if (!streaming && value == c.backup_line && form->Session().Run().StreamPos == 0) std::raise(number);
        if (streaming && !pages.empty() && value == pages.front()) {
          pages.erase(pages.begin());
          std::raise(number);
        }
      });
      if (c.update) {
        QTimer::singleShot(0, form.get(), [this] { form->B1->click(); });
      } else {
        QTimer::singleShot(0, [number] { std::raise(number); });
      }
      EXPECT_EQ(RunLoop(60000), 0) << "the window closed and ended the loop";

      EXPECT_FALSE(form->isVisible());
      EXPECT_TRUE(questions.isEmpty()) << qPrintable(questions.join(" | "));
      EXPECT_TRUE(pages.empty());
      EXPECT_EQ(form->Session().LastRunOutcome(), c.outcome);
      EXPECT_EQ(instrument.Cell(cellFirmwareValid), c.mark);
      EXPECT_EQ(JoinedLog().contains(kCloseAfterRun), c.told) << qPrintable(JoinedLog());
      switch (c.outcome) {
        case RunOutcome::None:
        case RunOutcome::Cancelled:
          EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty()) << "nothing written";
          EXPECT_TRUE(Commands(instrument, cmdLoadChunk).empty());
          break;
        case RunOutcome::Succeeded:
          EXPECT_EQ(Commands(instrument, cmdLoadChunk).size(), 3616u);
          EXPECT_EQ(instrument.VersionText(), "D1.45");
          EXPECT_TRUE(JoinedLog().endsWith(QStringLiteral("Процесс завершен успешно !!")));
          break;
        default:
          EXPECT_LT(Commands(instrument, cmdLoadChunk).size(), 16u * 45);
          EXPECT_TRUE(JoinedLog().endsWith(kHalted)) << qPrintable(JoinedLog());
          EXPECT_EQ(form->Label1->text(), QStringLiteral("Обновление прервано"));
          break;
      }
    }
  }
}

// A hangup of the terminal the window came from ends nothing: the run goes on to its end and the
// window stays.
TEST_F(WindowSignals, HangupIsIgnored) {
  bool raised = false;
  QObject::connect(form->Pr1, &QProgressBar::valueChanged, form.get(), [&](int value) {
    if (form->Pr1->maximum() == kPageCount && value == 30 && !raised) {
      raised = true;
      std::raise(SIGHUP);
    }
  });
  bool open_after_run = false;
  QTimer look;
  look.setInterval(20);
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (!raised || form->Session().LastRunOutcome() != RunOutcome::Succeeded) return;
    open_after_run = form->isVisible();
    form->close();
  });
  look.start();
  QTimer::singleShot(0, form.get(), [this] { form->B1->click(); });
  EXPECT_EQ(RunLoop(60000), 0);
  EXPECT_TRUE(raised);
  EXPECT_TRUE(open_after_run);
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
  EXPECT_FALSE(JoinedLog().contains(kCloseAfterRun));
}

// The watch gives back the dispositions it found.
extern "C" void NoteSignal(int) {}

TEST_F(WindowSignals, TheFormerDispositionsComeBack) {
  watch.reset();
  const std::vector<int> numbers = {SIGTERM, SIGINT, SIGHUP};
  std::vector<struct sigaction> before(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    struct sigaction note {};
    note.sa_handler = NoteSignal;
    sigemptyset(&note.sa_mask);
    ::sigaction(numbers[i], &note, &before[i]);
  }
  watch = std::make_unique<TerminationSignals>([] {});
  for (const int number : numbers) {
    struct sigaction now {};
    ::sigaction(number, nullptr, &now);
    EXPECT_NE(now.sa_handler, NoteSignal) << number;
  }
  watch.reset();
  for (size_t i = 0; i < numbers.size(); ++i) {
    struct sigaction now {};
    ::sigaction(numbers[i], &before[i], &now);
    EXPECT_EQ(now.sa_handler, NoteSignal) << numbers[i];
  }
}

}  // namespace
}  // namespace qx14::svctest

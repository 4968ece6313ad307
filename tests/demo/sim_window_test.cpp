// The simulator window changes the simulated instrument and its backend and nothing else; an
// armed fault waits for the next update and strikes from its first chunk on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <array>
#include <memory>

#include "device/commands.h"
#include "sim/demo/demo.h"
#include "sim/demo/sim_window.h"
#include "tests/support/param_name.h"

namespace qx14::demo {
namespace {

using Report = std::array<uint8_t, sim::kSimReportSize>;

Report Command(uint8_t code, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0) {
  Report r{};
  r[1] = b1;
  r[2] = b2;
  r[3] = b3;
  r[18] = code;
  return r;
}

Report WriteCellReport(uint16_t address, uint8_t value) {
  return Command(cmdWriteCell, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF), value);
}

class SimWindowTest : public ::testing::Test {
 protected:
  template <typename T>
  T* Find(const char* name) {
    T* widget = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QString Text(const char* label) { return Find<QLabel>(label)->text(); }

  // The host's side of one command: send it, read the answer.
  bool Send(const Report& report) {
    if (!link) link = backend.Connect(backend.Scan().at(0));
    Report answer{};
    const bool sent = link->SetFeature(report.data(), sim::kSimReportSize);
    return link->GetFeature(answer.data(), sim::kSimReportSize) && sent;
  }

  sim::Instrument instrument;
  sim::SimBackend backend;
  std::unique_ptr<SimWindow> window = std::make_unique<SimWindow>(backend, instrument);
  std::unique_ptr<HidLink> link;
};

TEST_F(SimWindowTest, PlugAndUnplugButtonsChangeTheBackend) {
  EXPECT_TRUE(backend.Scan().empty());
  EXPECT_EQ(Text("StatePlugged"), QStringLiteral("Подключен: нет"));

  Find<QPushButton>("Plug")->click();
  auto present = backend.Scan();
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0].vendor_id, kInstrumentVendorId);
  EXPECT_EQ(present[0].product_id, kInstrumentProductId);
  EXPECT_TRUE(window->Plugged());
  EXPECT_FALSE(Find<QPushButton>("Plug")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>("Unplug")->isEnabled());
  EXPECT_EQ(Text("StatePlugged"), QStringLiteral("Подключен: да"));

  Find<QPushButton>("Unplug")->click();
  EXPECT_TRUE(backend.Scan().empty());
  EXPECT_FALSE(window->Plugged());
  EXPECT_TRUE(Find<QPushButton>("Plug")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>("Unplug")->isEnabled());

  // Plugging again is a new device, as a real replug is.
  Find<QPushButton>("Plug")->click();
  present = backend.Scan();
  ASSERT_EQ(present.size(), 1u);
  EXPECT_TRUE(window->Plugged());
}

TEST_F(SimWindowTest, AnInstrumentThatVanishedShowsAsUnplugged) {
  window->Plug();
  instrument.faults.vanish_after = 0;
  EXPECT_FALSE(Send(Command(cmdPollStart)));
  window->Refresh();
  EXPECT_FALSE(window->Plugged());
  EXPECT_TRUE(backend.Scan().empty());
  EXPECT_EQ(Text("StatePlugged"), QStringLiteral("Подключен: нет"));
  EXPECT_TRUE(Find<QPushButton>("Plug")->isEnabled());
}

TEST_F(SimWindowTest, BatteryBoxSetsTheMeasurement) {
  auto* low = Find<QCheckBox>("LowBattery");
  EXPECT_FALSE(low->isChecked());
  low->setChecked(true);
  EXPECT_EQ(instrument.battery_reading, sim::Instrument::kLowBatteryReading);
  low->setChecked(false);
  EXPECT_EQ(instrument.battery_reading, sim::Instrument::kNormalBatteryReading);
}

// A demo started with QX14_SIM_NO_ACCESS=1 or QX14_SIM_LOW_BATTERY=1: the boxes show it, and
// unticking "no access" gives access back with the change notice.
TEST(SimWindowStart, BoxesShowTheInstrumentAndBackendAsTheyStart) {
  sim::Instrument instrument;
  instrument.SetLowBattery(true);
  sim::SimBackend backend;
  backend.SetAccessible(false);
  int notices = 0;
  backend.SetNoticeHandler([&] { ++notices; });
  SimWindow window(backend, instrument);
  auto* no_access = window.findChild<QCheckBox*>(QStringLiteral("NoAccess"));
  auto* low = window.findChild<QCheckBox*>(QStringLiteral("LowBattery"));
  ASSERT_NE(no_access, nullptr);
  ASSERT_NE(low, nullptr);
  EXPECT_TRUE(no_access->isChecked());
  EXPECT_TRUE(low->isChecked());
  EXPECT_FALSE(backend.Accessible());
  EXPECT_EQ(notices, 0);

  no_access->setChecked(false);
  EXPECT_TRUE(backend.Accessible());
  EXPECT_EQ(notices, 1);
}

TEST_F(SimWindowTest, WritesTheFirmwareValidCell) {
  auto* valid = Find<QSpinBox>("FirmwareValid");
  EXPECT_EQ(valid->value(), instrument.Cell(cellFirmwareValid));
  valid->setValue(kFirmwareUpdating);
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid) << "only the button writes";
  Find<QPushButton>("WriteFirmwareValid")->click();
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
  EXPECT_EQ(Text("StateValid"), QStringLiteral("Признак прошивки: 136 (идёт обновление)"));

  valid->setValue(7);
  Find<QPushButton>("WriteFirmwareValid")->click();
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), 7);
  EXPECT_EQ(Text("StateValid"), QStringLiteral("Признак прошивки: 7"));
}

TEST_F(SimWindowTest, WritesTheVersionText) {
  auto* version = Find<QLineEdit>("VersionText");
  EXPECT_EQ(version->text(), QString::fromStdString(instrument.VersionText()));

  version->clear();
  QTest::keyClicks(version, QStringLiteral("D2.07X"));  // five characters at most
  EXPECT_EQ(version->text(), QStringLiteral("D2.07"));
  Find<QPushButton>("WriteVersion")->click();
  EXPECT_EQ(instrument.VersionText(), "D2.07");
  EXPECT_EQ(Text("StateVersion"), QStringLiteral("Версия: D2.07"));

  // A shorter text leaves zero cells, shown as dots; letters the instrument cannot show are refused.
  version->clear();
  QKeyEvent cyrillic(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("Д"));
  QApplication::sendEvent(version, &cyrillic);
  QTest::keyClicks(version, QStringLiteral("A1"));
  EXPECT_EQ(version->text(), QStringLiteral("A1"));
  Find<QPushButton>("WriteVersion")->click();
  EXPECT_EQ(instrument.VersionText(), std::string("A1\0\0\0", 5));
  EXPECT_EQ(Text("StateVersion"), QStringLiteral("Версия: A1···"));
}

TEST_F(SimWindowTest, InputsFollowTheInstrumentButKeepWhatTheUserTypes) {
  auto* valid = Find<QSpinBox>("FirmwareValid");
  auto* version = Find<QLineEdit>("VersionText");
  EXPECT_EQ(valid->value(), kFirmwareValid);
  EXPECT_EQ(version->text(), QStringLiteral("D1.44"));

  // The user starts typing; the refresh leaves the inputs alone while the instrument is unchanged.
  valid->setValue(99);
  version->setText(QStringLiteral("Z9"));
  window->Refresh();
  EXPECT_EQ(valid->value(), 99);
  EXPECT_EQ(version->text(), QStringLiteral("Z9"));

  // An update writes both cells: the inputs show the new values.
  instrument.SetCell(cellFirmwareValid, kFirmwareUpdating);
  instrument.SetVersionText("D1.45");
  window->Refresh();
  EXPECT_EQ(valid->value(), kFirmwareUpdating);
  EXPECT_EQ(version->text(), QStringLiteral("D1.45"));
}

struct FaultCase {
  const char* name;
  DemoFault fault;
  int count;
  int sim::Faults::*field;
  int expected;       // in the instrument once the first chunk has been received
  const char* armed;  // the armed state's text
};

class ArmedFaultTest : public SimWindowTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ArmedFaultTest, StrikesFromTheFirstChunkOfTheNextUpdate) {
  const FaultCase& c = GetParam();
  window->Plug();

  auto* kind = Find<QComboBox>("FaultKind");
  kind->setCurrentIndex(kind->findData(static_cast<int>(c.fault)));
  auto* count = Find<QSpinBox>("FaultCount");
  EXPECT_EQ(count->isEnabled(), FaultCounted(c.fault));
  count->setValue(c.count);
  Find<QPushButton>("ArmFault")->click();
  ASSERT_EQ(window->ArmedFault(), c.fault);
  EXPECT_EQ(Text("StateFault"), QString::fromUtf8(c.armed));

  const sim::Faults none;

  // The poll's traffic, the update start's mark and its other cell writes leave the fault waiting.
  ASSERT_TRUE(Send(Command(cmdReadCell, 0x03, 0xFF)));
  ASSERT_TRUE(Send(WriteCellReport(cellFirmwareValid, kFirmwareUpdating)));
  ASSERT_TRUE(Send(WriteCellReport(cellPostUpdate, 0)));
  EXPECT_EQ(instrument.faults, none);
  EXPECT_EQ(window->UpdateStarts(), 1);

  // The first chunk: from here on the fault is in the instrument.
  Report chunk = Command(cmdLoadChunk);
  link->SetFeature(chunk.data(), sim::kSimReportSize);
  sim::Faults expected;
  expected.*c.field = c.expected;
  EXPECT_EQ(instrument.faults, expected);
  EXPECT_FALSE(window->ArmedFault().has_value());
  window->Refresh();
  EXPECT_EQ(Text("StateFault"), QStringLiteral("Действует: ") + FaultName(c.fault));

  // Once the instrument has used the fault up, it shows as done.
  instrument.faults = sim::Faults{};
  window->Refresh();
  EXPECT_EQ(Text("StateFault"), QStringLiteral("Сработала: ") + FaultName(c.fault));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ArmedFaultTest,
    ::testing::Values(
        FaultCase{"busy", DemoFault::BusyAnswers, 3, &sim::Faults::busy_answers, 3, "Взведена: Ответ «занят» ×3"},
        FaultCase{"busy_99", DemoFault::BusyAnswers, 99, &sim::Faults::busy_answers, 99,
                  "Взведена: Ответ «занят» ×99"},
        FaultCase{"sends", DemoFault::FailedSends, 2, &sim::Faults::fail_sends, 2, "Взведена: Команда не доходит ×2"},
        FaultCase{"reads", DemoFault::FailedReads, 4, &sim::Faults::fail_reads, 4, "Взведена: Ответ не читается ×4"},
        FaultCase{"echo", DemoFault::EchoErrors, 1, &sim::Faults::corrupt_echoes, 1, "Взведена: Ошибка эха ×1"},
        FaultCase{"chunk_sum", DemoFault::WrongChunkSum, 2, &sim::Faults::wrong_chunk_sums, 2,
                  "Взведена: Неверная сумма блока ×2"},
        // The instrument is asked for its checksum once per update: the count does not apply.
        FaultCase{"checksum", DemoFault::WrongChecksum, 5, &sim::Faults::wrong_checksums, 1,
                  "Взведена: Неверная контрольная сумма"},
        // The first chunk already counts: the instrument goes after exactly 100 pages.
        FaultCase{"unplug", DemoFault::UnplugMidUpdate, 1, &sim::Faults::vanish_after,
                  kVanishAfterPages * kCommandsPerPage - 1, "Взведена: Отключение во время обновления"}),
    qx14::testing::RowName());

TEST_F(SimWindowTest, DisarmForgetsTheFaultAndClearsPendingOnes) {
  window->Plug();
  window->ArmFault(DemoFault::EchoErrors, 2);
  instrument.faults.wrong_checksums = 1;
  Find<QPushButton>("Disarm")->click();
  EXPECT_FALSE(window->ArmedFault().has_value());
  EXPECT_EQ(instrument.faults.wrong_checksums, 0);

  ASSERT_TRUE(Send(WriteCellReport(cellFirmwareValid, kFirmwareUpdating)));
  ASSERT_TRUE(Send(Command(cmdLoadChunk)));
  EXPECT_EQ(instrument.faults.corrupt_echoes, 0);
  EXPECT_EQ(Text("StateFault"), QStringLiteral("Неисправность: нет"));
}

TEST_F(SimWindowTest, CountsThePagesStoredSinceTheUpdateStart) {
  window->Plug();
  Report commit = Command(cmdCommitPage, 0, kCommitMarker);
  ASSERT_TRUE(Send(commit));
  EXPECT_EQ(window->PagesStored(), 1);

  ASSERT_TRUE(Send(WriteCellReport(cellFirmwareValid, kFirmwareUpdating)));
  EXPECT_EQ(window->PagesStored(), 0);
  for (uint8_t page = 0; page < 3; ++page) {
    commit[1] = page;
    ASSERT_TRUE(Send(commit));
  }
  // Without the marker the instrument stores nothing.
  ASSERT_TRUE(Send(Command(cmdCommitPage, 3, kCommitMarker + 1)));
  // A command that does not arrive stores nothing either.
  instrument.faults.fail_sends = 1;
  commit[1] = 3;
  EXPECT_FALSE(Send(commit));
  EXPECT_EQ(window->PagesStored(), 3);
  window->Refresh();
  EXPECT_EQ(Text("StatePages"), QStringLiteral("Страниц записано: 3 из 226"));
  EXPECT_TRUE(instrument.Traffic().empty()) << "the refresh drops what it has seen";
}

TEST_F(SimWindowTest, StopsWatchingTheInstrumentWhenClosed) {
  EXPECT_EQ(instrument.Watchers(), 1);
  window.reset();
  EXPECT_EQ(instrument.Watchers(), 0);
}

TEST_F(SimWindowTest, CountsGoUpTo99) {
  auto* count = Find<QSpinBox>("FaultCount");
  EXPECT_EQ(count->maximum(), kMaxFaultCount);
  EXPECT_EQ(kMaxFaultCount, 99);
  count->setValue(100);
  EXPECT_EQ(count->value(), 99);
  QTest::keyClicks(count, QStringLiteral("0"));  // "99" and another digit stays 99
  EXPECT_EQ(count->value(), 99);
}

// Every fault's name shows whole in the list, and the armed state's text in its label, at the
// window's fixed width.
TEST_F(SimWindowTest, TheWholeFaultNamesAreReadable) {
  window->show();
  auto* kind = Find<QComboBox>("FaultKind");
  auto* state = Find<QLabel>("StateFault");
  ASSERT_EQ(kind->count(), kDemoFaultCount);
  for (int i = 0; i < kind->count(); ++i) {
    const QString name = kind->itemText(i);
    SCOPED_TRACE(name.toStdString());
    QStyleOptionComboBox option;
    option.initFrom(kind);
    option.currentText = name;
    const QSize needed = kind->style()->sizeFromContents(
        QStyle::CT_ComboBox, &option, QSize(kind->fontMetrics().horizontalAdvance(name), kind->height()), kind);
    EXPECT_GE(kind->width(), needed.width());
    EXPECT_LE(kind->geometry().right(), kind->parentWidget()->contentsRect().right());

    window->ArmFault(static_cast<DemoFault>(kind->itemData(i).toInt()), kMaxFaultCount);
    QApplication::processEvents();
    // A label that wraps needs the height of its lines; one that cannot wrap, the width.
    const QString text = state->text();
    if (state->wordWrap()) {
      EXPECT_GE(state->height(), state->heightForWidth(state->width()));
    } else {
      EXPECT_GE(state->width(), state->fontMetrics().horizontalAdvance(text));
    }
    EXPECT_LE(state->geometry().right(), state->parentWidget()->contentsRect().right());
  }
}

struct PlaceCase {
  const char* name;
  QRect screen;
  QRect main;
  QSize side;
  QPoint main_at;
  QPoint side_at;
};

class PlaceBesideTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceBesideTest, PutsTheSimulatorRightOfTheTool) {
  const PlaceCase& c = GetParam();
  const Placement p = PlaceBeside(c.screen, c.main, c.side, 8);
  EXPECT_EQ(p.main, c.main_at);
  EXPECT_EQ(p.side, c.side_at);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, PlaceBesideTest,
    ::testing::Values(
        // Room on the right: the tool stays where it was centred.
        PlaceCase{"wide", QRect(0, 0, 1920, 1080), QRect(666, 415, 589, 250), QSize(340, 420), QPoint(666, 415),
                  QPoint(1263, 415)},
        // No room: the pair is centred together.
        PlaceCase{"narrow", QRect(0, 0, 1024, 768), QRect(217, 259, 589, 250), QSize(340, 420), QPoint(43, 259),
                  QPoint(640, 259)},
        // The simulator would leave the screen at the bottom: both move up.
        PlaceCase{"low", QRect(0, 0, 1024, 600), QRect(217, 175, 589, 250), QSize(340, 500), QPoint(43, 100),
                  QPoint(640, 100)},
        // A screen narrower than the pair keeps the tool's left edge on it; offsets are honoured.
        PlaceCase{"tiny", QRect(100, 20, 800, 600), QRect(200, 30, 589, 250), QSize(340, 420), QPoint(100, 30),
                  QPoint(697, 30)}),
    qx14::testing::RowName());

}  // namespace
}  // namespace qx14::demo

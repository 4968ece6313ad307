// The window: its controls as the form defines them, its timers and their handlers, the check
// boxes' change handlers, keyboard reach of the hidden Button1 and E1, and the event log.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

#include "device/commands.h"
#include "service/attach.h"
#include "service/options.h"
#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"
#include "tests/support/event_loop.h"
#include "tests/support/no_devices.h"
#include "tests/support/pause_box_recorder.h"
#include "tests/support/qt_print.h"
#include "ui/tmform.h"

namespace qx14 {
namespace {

using testing::NoDevices;
using testing::SpinUntil;

class Window : public ::testing::Test, public qx14::testing::PauseBoxRecorder {
 protected:
  void TearDown() override { form.reset(); }

  // The window's pauses and boxes come to the recorder.
  void Create() {
    form = std::make_unique<TMForm>(std::make_unique<NoDevices>());
    form->RouteDesktop(this);
  }

  // The window on a simulated instrument that is attached once the first notice has run.
  void CreateAttached() {
    for (uint16_t cell : {cellCapacitanceU, cellAutoSave, cellRework, cellMenuSwap}) instrument.SetCell(cell, 7);
    auto backend = std::make_unique<sim::SimBackend>();
    backend->Plug(&instrument);
    form = std::make_unique<TMForm>(std::move(backend));
    form->RouteDesktop(this);
    form->Timer1->stop();  // no poll: it would set the boxes from the instrument
    ASSERT_TRUE(SpinUntil([this] { return form->Session().CurrentDevice() != nullptr; }));
  }

  // The session arms the boxes' change handlers once it has shown the instrument's options. Shown
  // from cells that leave every box clear, then every cell back at 7, so that a write shows.
  void ArmOptions() {
    instrument.SetCell(cellMenuSwap, 0);
    form->Session().SyncOptions();
    instrument.SetCell(cellMenuSwap, 7);
    ASSERT_TRUE(form->Session().OptionsArmed());
    for (QCheckBox* box : {form->C1, form->C2, form->C3, form->C4}) ASSERT_FALSE(box->isChecked());
  }

  void ShowActive() {
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }

  sim::Instrument instrument;
  std::unique_ptr<TMForm> form;
};

// --- Initial state ----------------------------------------------------------------------------

QString TextOf(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  return {};
}

// The first installed face of a list, as the form's fonts fall back.
QString FirstInstalled(const QStringList& faces) {
  const QStringList installed = QFontDatabase::families();
  for (const QString& face : faces)
    if (installed.contains(face)) return face;
  return {};
}

TEST_F(Window, EveryControlStartsAsTheFormDefinesIt) {
  Create();
  const QStringList tahoma{"Tahoma", "Liberation Sans", "DejaVu Sans"};
  const QStringList ms_sans{"MS Sans Serif", "Liberation Sans", "DejaVu Sans"};
  struct Row {
    const char* name;
    const char* kind;
    const char* parent;
    QRect geometry;
    QString text;
    QStringList faces;
    int pixels;
    bool bold;
    bool shown;
    bool enabled;
    QString tip;
  } rows[] = {
      {"Label1", "QLabel", "MForm", {16, 80, 94, 20}, "Пинцет QX", ms_sans, 16, true, true, true, ""},
      {"B1", "QPushButton", "MForm", {8, 8, 369, 42}, "Обновить прошивку", ms_sans, 13, true, true, false, ""},
      {"Pr1", "QProgressBar", "MForm", {8, 56, 369, 16}, "", tahoma, 11, false, true, true, ""},
      {"LB", "QListWidget", "MForm", {383, 8, 202, 218}, "", tahoma, 12, false, true, true, ""},
      {"G6", "QGroupBox", "MForm", {8, 112, 369, 114}, "Дополнительно", tahoma, 13, false, true, true, ""},
      {"C1", "QCheckBox", "G6", {15, 93, 258, 17}, "Aвто сохранение последнего режима", tahoma, 13, false, false,
       false, "Авто сохранение последнего режима при выключении"},
      {"C2", "QCheckBox", "G6", {15, 24, 322, 17}, "Изменение U при подключенной емкости >1мкФ", tahoma, 13, false,
       true, true, "Рокировка длительного(2 пика) и короткого (1пик) поворота по часовой"},
      {"C3", "QCheckBox", "G6", {15, 47, 194, 17}, "Рокировка действий в меню", tahoma, 13, false, true, true,
       "Рокировка  поворота  по часовой  и против часовой"},
      {"C4", "QCheckBox", "G6", {15, 70, 298, 17}, "Доработка прибора QX14  (см. форум)", tahoma, 13, false, true,
       false, ""},
      {"Button1", "QPushButton", "MForm", {16, 232, 75, 25}, "Button1", tahoma, 11, false, true, true, ""},
      {"E1", "QLineEdit", "MForm", {104, 234, 121, 21}, "E1", tahoma, 11, false, true, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto* w = form->findChild<QWidget*>(r.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), r.kind);
    ASSERT_NE(w->parentWidget(), nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), r.parent);
    EXPECT_EQ(w->geometry(), r.geometry);
    EXPECT_EQ(TextOf(w), r.text);
    EXPECT_EQ(w->font().pixelSize(), r.pixels);
    EXPECT_EQ(w->font().bold(), r.bold);
    EXPECT_EQ(QFontInfo(w->font()).family(), FirstInstalled(r.faces));
    EXPECT_EQ(!w->isHidden(), r.shown);
    EXPECT_EQ(w->isEnabled(), r.enabled);
    EXPECT_EQ(w->toolTip(), r.tip);
  }
  // The C1 caption starts with a Latin A, its hint with a Cyrillic one.
  EXPECT_EQ(form->C1->text().at(0), QChar(0x41));
  EXPECT_EQ(form->C1->toolTip().at(0), QChar(0x410));

  // B1 and G6 keep their hints without showing them.
  EXPECT_EQ(form->B1->property(TMForm::kHintProperty).toString(), "Жмем для обновления прошивки");
  EXPECT_EQ(form->G6->property(TMForm::kHintProperty).toString(),
            "Рокировка длительного и короткого поворота по часовой в RLC режиме");
  EXPECT_EQ(form->toolTip(), "");

  EXPECT_EQ(form->Pr1->minimum(), 0);
  EXPECT_EQ(form->Pr1->maximum(), 127);
  EXPECT_EQ(form->Pr1->value(), 0);
  EXPECT_EQ(form->LB->count(), 0);
  for (QCheckBox* box : {form->C1, form->C2, form->C3, form->C4}) EXPECT_FALSE(box->isChecked());
}

TEST_F(Window, IsFixedAtItsClientSizeWithoutMaximiseAndCaptionedByItsCreationHandler) {
  Create();
  EXPECT_EQ(form->objectName(), "MForm");
  EXPECT_EQ(form->minimumSize(), QSize(587, 230));
  EXPECT_EQ(form->maximumSize(), QSize(587, 230));
  const Qt::WindowFlags flags = form->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_EQ(form->windowTitle(), "Прошивка версии D1.45 для QX-14");
  // The window is its session's desktop, timers and view.
  EXPECT_EQ(&form->Session().desktop(), static_cast<Desktop*>(form.get()));
  EXPECT_EQ(&form->Session().timers(), static_cast<SessionTimers*>(form.get()));
  EXPECT_EQ(&form->Session().view(), static_cast<SessionView*>(form.get()));

  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  EXPECT_EQ(form->size(), QSize(587, 230));
  const QPoint centre = form->screen()->availableGeometry().center();
  EXPECT_LE((form->frameGeometry().center() - centre).manhattanLength(), 2);
}

TEST_F(Window, TimersStartAsTheFormDefinesThem) {
  Create();
  struct Row {
    const char* name;
    int interval;
    bool running;
  } rows[] = {{"Timer1", 1000, true}, {"Timer2", 2, false}, {"Timer3", 1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto* timer = form->findChild<PreciseTimer*>(r.name);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), r.interval);
    EXPECT_EQ(timer->isActive(), r.running);
    EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);
    EXPECT_FALSE(timer->isSingleShot());
  }
  EXPECT_NE(form->findChild<HidDeviceController*>("HID"), nullptr);
}

// Each timer's ticks reach its own handler: the handlers' first visible steps tell them apart.
TEST_F(Window, EachTimerTickRunsItsHandler) {
  Create();
  // Timer2Timer switches Timer2 off first; with no run going nothing switches it on again.
  form->Timer1->stop();
  form->Timer2->start();
  EXPECT_TRUE(SpinUntil([this] { return !form->Timer2->isActive(); }));

  // Timer3Timer switches itself off.
  form->Timer3->start();
  EXPECT_TRUE(SpinUntil([this] { return !form->Timer3->isActive(); }));

  // Timer1Timer without an instrument asks for it.
  form->Timer1->start();
  EXPECT_TRUE(SpinUntil([this] { return form->Label1->text() == "Подключите устройство "; }));
  EXPECT_FALSE(form->B1->isEnabled());
  EXPECT_FALSE(form->G6->isEnabled());
}

// --- The session's desktop, timers and view ------------------------------------------------

// Routed, the window's pauses, boxes and questions reach the given desktop only; unrouted again,
// its boxes and questions are the process-wide ones.
TEST_F(Window, PausesBoxesAndQuestionsGoWhereTheDesktopIsRouted) {
  Create();
  QStringList process_wide;
  SetMessageBoxHook([&](const QString& text, const QString&, BoxIcon) { process_wide << text; });
  SetQuestionBoxHook([&](const QString& text) {
    process_wide << text;
    return true;
  });

  form->Sleep(5);
  form->MessageBox("routed box", "", BoxIcon::Error);
  EXPECT_FALSE(form->QuestionBox("routed question")) << "the recorder answers No";
  EXPECT_EQ(pauses, std::vector<int>{5});
  EXPECT_EQ(BoxTexts(), QStringList{"routed box"});
  EXPECT_TRUE(process_wide.isEmpty());

  form->RouteDesktop(nullptr);
  form->MessageBox("own box", "", BoxIcon::None);
  EXPECT_TRUE(form->QuestionBox("own question"));
  EXPECT_EQ(process_wide, (QStringList{"own box", "own question"}));
  EXPECT_EQ(BoxTexts(), QStringList{"routed box"});
  SetMessageBoxHook({});
  SetQuestionBoxHook({});
}

TEST_F(Window, TheLogKeepsEveryLineInOrderInRowsOf14PixelsAndShowsTheNewest) {
  Create();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  for (int i = 0; i < 5000; ++i) form->LogLine(QStringLiteral("line %1").arg(i));
  ASSERT_EQ(form->LB->count(), 5000);
  EXPECT_EQ(form->LB->item(0)->text(), "line 0");
  EXPECT_EQ(form->LB->item(4999)->text(), "line 4999");
  EXPECT_EQ(form->LB->visualItemRect(form->LB->item(0)).height(), TMForm::kLogRowHeight);
  // Appending scrolls to the new line; the program selects nothing.
  const QRect newest = form->LB->visualItemRect(form->LB->item(4999));
  EXPECT_TRUE(form->LB->viewport()->rect().contains(newest)) << newest.y();
  EXPECT_TRUE(form->LB->selectedItems().isEmpty());

  // A line wider than the box can be scrolled to.
  QScrollBar* bar = form->LB->horizontalScrollBar();
  EXPECT_EQ(bar->maximum(), 0);
  form->LogLine(QStringLiteral("Обновление прервано: отключите прибор, подключите его снова и повторите обновление"));
  QCoreApplication::processEvents();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_TRUE(bar->isVisible());
  const QRect widest = form->LB->visualItemRect(form->LB->item(5000));
  EXPECT_TRUE(form->LB->viewport()->rect().contains(widest.bottomLeft())) << "the new line stays in view";

  form->ClearLog();
  EXPECT_EQ(form->LB->count(), 0);
  form->LogLine("Пинцет QX-14 подключен");
  ASSERT_EQ(form->LB->count(), 1);
  EXPECT_EQ(form->LB->item(0)->text(), "Пинцет QX-14 подключен");
  EXPECT_TRUE(form->LB->selectedItems().isEmpty());
}

// The user selects lines with the mouse and copies them with Ctrl+C or the context menu.
TEST_F(Window, TheUserCanSelectAndCopyLogLines) {
  Create();
  ShowActive();
  const QStringList lines = {"Пинцет QX-14 подключен", "Настройки прибора сохранены в", "папку \"Мои документы/qx14\"",
                             "Файл: /home/u/Documents/qx14/X_1432_150324.hex"};
  for (const QString& line : lines) form->LogLine(line);
  QClipboard* clipboard = QGuiApplication::clipboard();

  // The context menu offers both copies; "Копировать" needs a selection.
  ASSERT_EQ(form->LB->contextMenuPolicy(), Qt::ActionsContextMenu);
  QStringList menu;
  for (QAction* a : form->LB->actions()) menu << a->text();
  EXPECT_EQ(menu, QStringList({"Копировать", "Копировать всё"}));
  EXPECT_FALSE(form->CopyAction->isEnabled());

  struct Case {
    const char* what;
    std::vector<int> clicked;  // rows clicked, the later ones with Ctrl
    std::function<void()> copy;
    QString expected;
  };
  const auto ctrl_c = [this] { QTest::keyClick(form->LB, Qt::Key_C, Qt::ControlModifier); };
  const std::vector<Case> cases = {
      {"one line, Ctrl+C", {1}, ctrl_c, lines[1] + "\n"},
      {"two lines, Ctrl+C, in log order", {3, 0}, ctrl_c, lines[0] + "\n" + lines[3] + "\n"},
      {"one line, the menu", {2}, [this] { form->CopyAction->trigger(); }, lines[2] + "\n"},
      {"everything, the menu", {0}, [this] { form->CopyAllAction->trigger(); }, lines.join("\n") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clipboard->setText(QStringLiteral("before"));
    for (size_t i = 0; i < c.clicked.size(); ++i) {
      const QRect row = form->LB->visualItemRect(form->LB->item(c.clicked[i]));
      QTest::mouseClick(form->LB->viewport(), Qt::LeftButton, i == 0 ? Qt::NoModifier : Qt::ControlModifier,
                        row.center());
    }
    EXPECT_EQ(form->LB->selectedItems().size(), static_cast<qsizetype>(c.clicked.size()));
    EXPECT_TRUE(form->CopyAction->isEnabled());
    c.copy();
    EXPECT_EQ(clipboard->text(), c.expected);
  }
}

TEST_F(Window, TheStatusLabelGrowsWithItsTextInPlace) {
  Create();
  form->SetStatusText("Перезагрузите прошивку D1.45");
  EXPECT_EQ(form->Label1->text(), "Перезагрузите прошивку D1.45");
  EXPECT_EQ(form->Label1->pos(), QPoint(16, 80));
  EXPECT_GE(form->Label1->width(), form->Label1->sizeHint().width());
  EXPECT_LE(form->Label1->geometry().right(), form->G6->geometry().right());
}

TEST_F(Window, ReEnablingTheGroupLeavesC1AndC4Disabled) {
  Create();
  form->SetOptionsEnabled(false);
  for (QCheckBox* box : {form->C1, form->C2, form->C3, form->C4}) EXPECT_FALSE(box->isEnabled());
  form->SetOptionsEnabled(true);
  EXPECT_TRUE(form->C2->isEnabled());
  EXPECT_TRUE(form->C3->isEnabled());
  EXPECT_FALSE(form->C1->isEnabled());
  EXPECT_FALSE(form->C4->isEnabled());
  EXPECT_TRUE(form->C1->isHidden());
}

TEST_F(Window, SwitchingTimersAndTheProgressBar) {
  ASSERT_NO_FATAL_FAILURE(CreateAttached());
  form->Stop(SessionTimer::Poll);
  EXPECT_FALSE(form->Running(SessionTimer::Poll));
  form->Start(SessionTimer::Stream);
  EXPECT_TRUE(form->Timer2->isActive());
  EXPECT_TRUE(form->Running(SessionTimer::Stream));
  form->Stop(SessionTimer::Stream);

  // The bar's maximum stays where an update put it: a later backup fills part of it.
  form->SetProgressMaximum(226);
  form->SetProgressPosition(127);
  EXPECT_EQ(form->Pr1->maximum(), 226);
  EXPECT_EQ(form->Pr1->value(), 127);
  form->SetProgressPosition(0);
  EXPECT_EQ(form->Pr1->value(), 0);

  // E1 shows the checksum that Button1's handler read.
  form->Button1Click();
  EXPECT_EQ(form->E1->text(), QString::number(instrument.ImageChecksum()));
}

// --- Check boxes ------------------------------------------------------------------------------

// Setting a box from the program raises its own handler once per change: with the options armed
// the handler writes the box's own cell, and setting the state it already has writes nothing.
TEST_F(Window, EachBoxRaisesItsOwnHandlerWhenItsStateChanges) {
  ASSERT_NO_FATAL_FAILURE(CreateAttached());
  struct Row {
    Option box;
    const char* name;
    uint16_t cell;
    uint8_t ticked;
    uint8_t unticked;
  } rows[] = {
      {Option::AutoSave, "C1", cellAutoSave, 1, 0},
      {Option::CapacitanceU, "C2", cellCapacitanceU, 0, 1},
      {Option::MenuSwap, "C3", cellMenuSwap, 1, 0},
      {Option::Rework, "C4", cellRework, 0, 1},
  };
  ASSERT_NO_FATAL_FAILURE(ArmOptions());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto* box = form->findChild<QCheckBox*>(r.name);
    ASSERT_NE(box, nullptr);
    form->SetOptionChecked(r.box, true);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(instrument.Cell(r.cell), r.ticked);

    const int commands = instrument.CommandsReceived();
    form->SetOptionChecked(r.box, true);
    EXPECT_EQ(instrument.CommandsReceived(), commands);

    form->SetOptionChecked(r.box, false);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(instrument.Cell(r.cell), r.unticked);
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(Window, AUserClickOnABoxWritesItsCellAndAClickBesideTheBoxesDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(CreateAttached());
  ShowActive();
  ASSERT_NO_FATAL_FAILURE(ArmOptions());
  const int commands = instrument.CommandsReceived();
  QTest::mouseClick(form->G6, Qt::LeftButton, {}, QPoint(350, 100));
  EXPECT_EQ(instrument.CommandsReceived(), commands);
  for (QCheckBox* box : {form->C1, form->C2, form->C3, form->C4}) EXPECT_FALSE(box->isChecked());

  QTest::mouseClick(form->C3, Qt::LeftButton, {}, QPoint(5, form->C3->height() / 2));
  EXPECT_TRUE(form->C3->isChecked());
  EXPECT_EQ(instrument.Cell(cellMenuSwap), 1);
  EXPECT_EQ(instrument.Cell(cellCapacitanceU), 7);
}

// --- Keyboard ---------------------------------------------------------------------------------

QString PressTab() {
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return "(none)";
  QTest::keyClick(focus, Qt::Key_Tab);
  return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "(none)";
}

TEST_F(Window, TabReachesTheHiddenButton1AndE1AndTheKeyboardPressesButton1) {
  ASSERT_NO_FATAL_FAILURE(CreateAttached());
  ShowActive();

  // B1 is disabled, C1 hidden and C4 disabled at start: Tab passes them by.
  form->LB->setFocus();
  ASSERT_TRUE(SpinUntil([this] { return form->LB->hasFocus(); }));
  QStringList order;
  for (int i = 0; i < 5; ++i) order << PressTab();
  EXPECT_EQ(order, (QStringList{"C2", "C3", "Button1", "E1", "LB"}));

  form->SetUpdateEnabled(true);
  form->E1->setFocus();
  EXPECT_EQ(PressTab(), "B1");
  EXPECT_EQ(PressTab(), "LB");

  // Button1 from the keyboard: its handler reads the instrument's image checksum into E1.
  form->C3->setFocus();
  ASSERT_EQ(PressTab(), "Button1");
  QSignalSpy clicks(form->Button1, &QPushButton::clicked);
  QTest::keyClick(form->Button1, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(form->E1->text(), QString::number(instrument.ImageChecksum()));
  QTest::keyClick(form->Button1, Qt::Key_Return);
  EXPECT_EQ(clicks.count(), 2);
}

// --- Closing ----------------------------------------------------------------------------------

TEST_F(Window, ClosingForgetsTheAttachedInstrument) {
  ASSERT_NO_FATAL_FAILURE(CreateAttached());
  form->show();
  EXPECT_TRUE(form->close());
  EXPECT_EQ(form->Session().CurrentDevice(), nullptr);
}

}  // namespace
}  // namespace qx14

// The desktop message box: what it shows, that the caller waits for it while the window stays
// usable and timers keep ticking.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

#include "tests/ui/qt_print.h"
#include "ui/message_box.h"

namespace qx14 {
namespace {

// Opens the real message and question boxes and answers them from timers. The call that shows a
// box returns only once it is answered, so the timer has to be set up before the call; its handler
// then runs inside the box's wait, finds the box by object name among the visible top-level
// widgets, notes its state and presses a button last. The checks follow after the call has
// returned. The hooks behind MessageBox and QuestionBox are shared by the whole program and
// outlast a test, so tests that depend on them set them explicitly.
QMessageBox* OpenBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == kMessageBoxName && w->isVisible()) return qobject_cast<QMessageBox*>(w);
  }
  return nullptr;
}

// What a timer handler saw while the box was open. The flags start at the opposite of what the
// tests expect, so one that was never filled in fails its check.
struct Seen {
  bool open = false;
  QString text;
  QString caption;
  QMessageBox::Icon icon = QMessageBox::Information;
  // The buttons belong to the box, so after it has closed only their number is used.
  QList<QAbstractButton*> buttons;
  bool owned = true;
  bool application_modal = true;
  bool window_took_click = false;
  int ticks_while_open = 0;
};

TEST(DesktopMessageBox, ShowsTextCaptionOneOkAndTheIconAndWaitsWhileTimersTick) {
  struct Case {
    const char* what;
    QString text;
    QString caption;
    BoxIcon icon;
    QMessageBox::Icon shown;
  } cases[] = {
      {"error box", "Вы пытаетесь запустить программу повторно", "/opt/qx14/qx14flash", BoxIcon::Error,
       QMessageBox::Critical},
      {"plain box, empty caption", "Сбой записи 1 ", "", BoxIcon::None, QMessageBox::NoIcon},
      {"text that looks like markup stays text", "<b>1</b>", "", BoxIcon::None, QMessageBox::NoIcon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;  // stands for the tool's window: it must stay usable
    QPushButton button("B", &window);
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    Seen seen;
    QTimer ticker;
    ticker.setInterval(1);
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      ++ticks;
      QMessageBox* box = OpenBox();
      // Waits for the third tick before answering. Ticks need a running event loop, so reaching
      // three shows that the box's wait keeps delivering them.
      if (!box || ticks < 3) return;
      // Seen from inside the box's wait: ticks keep coming.
      seen.open = true;
      seen.text = box->text();
      seen.caption = box->windowTitle();
      seen.icon = box->icon();
      seen.buttons = box->buttons();
      seen.owned = box->parentWidget() != nullptr;
      seen.application_modal = QApplication::activeModalWidget() != nullptr;
      QTest::mouseClick(&button, Qt::LeftButton);
      seen.window_took_click = clicks == 1;
      seen.ticks_while_open = ticks;
      // Stopped before Ok is pressed, so that no further tick clicks the window's button again or
      // overwrites what was seen.
      ticker.stop();
      box->button(QMessageBox::Ok)->click();
    });
    ticker.start();

    ShowDesktopMessageBox(c.text, c.caption, c.icon);

    ASSERT_TRUE(seen.open);
    EXPECT_EQ(seen.text, c.text);
    EXPECT_EQ(seen.caption, c.caption);
    EXPECT_EQ(seen.icon, c.shown);
    ASSERT_EQ(seen.buttons.size(), 1);
    EXPECT_FALSE(seen.owned);
    EXPECT_FALSE(seen.application_modal);
    EXPECT_TRUE(seen.window_took_click);
    EXPECT_GE(seen.ticks_while_open, 3);
    EXPECT_EQ(OpenBox(), nullptr);
  }
}

// The question: Yes and No with No as the default, so that Enter or Escape never says Yes.
TEST(DesktopQuestionBox, DefaultsToNoAndReturnsTheAnswer) {
  struct Case {
    const char* what;
    std::function<void(QMessageBox*)> answer;
    bool yes;
  };
  const std::vector<Case> cases = {
      {"Yes clicked", [](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); }, true},
      {"No clicked", [](QMessageBox* b) { b->button(QMessageBox::No)->click(); }, false},
      {"Enter", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, false},
      {"Escape", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    // Queued now, run once the box's wait processes events; the call below would otherwise block
    // with nobody to answer.
    QTimer::singleShot(0, [&] {
      QMessageBox* box = OpenBox();
      if (!box) return;
      seen.open = true;
      seen.text = box->text();
      seen.caption = box->windowTitle();
      seen.buttons = box->buttons();
      seen.owned = box->parentWidget() != nullptr;
      seen.application_modal = QApplication::activeModalWidget() != nullptr;
      // Translated to the enum value while the box is open; if there were no default button, the
      // result would be NoButton and the check for No would fail.
      default_button = box->standardButton(box->defaultButton());
      c.answer(box);
    });
    const bool yes = ShowDesktopQuestionBox(QStringLiteral("Продолжить?"));
    ASSERT_TRUE(seen.open);
    EXPECT_EQ(yes, c.yes);
    EXPECT_EQ(seen.text, QStringLiteral("Продолжить?"));
    EXPECT_TRUE(seen.caption.isEmpty());
    EXPECT_EQ(seen.buttons.size(), 2);
    EXPECT_EQ(default_button, QMessageBox::No);
    EXPECT_FALSE(seen.owned);
    EXPECT_FALSE(seen.application_modal);
    EXPECT_EQ(OpenBox(), nullptr);
  }
}

TEST(DesktopQuestionBox, WithoutAnInstalledBoxTheAnswerIsNo) {
  // Emptied first because an earlier test may have left a hook installed. No timer is queued for
  // the next call, so it has to return No without opening a box.
  SetQuestionBoxHook({});
  EXPECT_FALSE(QuestionBox(QStringLiteral("Продолжить?")));
  InstallDesktopMessageBox();
  QTimer::singleShot(0, [] {
    if (QMessageBox* box = OpenBox()) box->button(QMessageBox::Yes)->click();
  });
  EXPECT_TRUE(QuestionBox(QStringLiteral("Продолжить?")));
  SetMessageBoxHook({});
  SetQuestionBoxHook({});
}

TEST(DesktopMessageBox, IsWhatMessageBoxShowsOnceInstalled) {
  InstallDesktopMessageBox();
  bool shown = false;
  // Stays false if no box is found or its text differs, so the check at the end covers both the
  // hook and the text passed through it.
  QTimer::singleShot(0, [&] {
    QMessageBox* box = OpenBox();
    shown = box != nullptr && box->text() == "x";
    if (box) box->button(QMessageBox::Ok)->click();
  });
  MessageBox("x", "", BoxIcon::None);
  SetMessageBoxHook({});
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace qx14

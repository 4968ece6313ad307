// The desktop message box: what it shows, that the caller waits for it while the window stays
// usable and timers keep ticking.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <vector>

#include "tests/support/qt_print.h"
#include "ui/message_box.h"

namespace qx14 {
namespace {

// Goes by object name and visibility, so a box that is closed but not yet deleted does not count.
// With several boxes open it returns whichever Qt lists first.
QMessageBox* OpenBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == kMessageBoxName && w->isVisible()) return qobject_cast<QMessageBox*>(w);
  }
  return nullptr;
}

// The flags start at the value the tests reject: `owned` and `application_modal` are true and
// `open` is false, so a box that was never looked at cannot pass.
struct Seen {
  bool open = false;
  QString text;
  QString caption;
  QMessageBox::Icon icon = QMessageBox::Information;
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
    // ShowDesktopMessageBox returns only after the box is closed, so everything about the open box
    // has to be read from a timer started before the call.
    QTimer ticker;
    ticker.setInterval(1);
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      ++ticks;
      QMessageBox* box = OpenBox();
      // The look at the box waits for the third tick or later; earlier ticks, and ticks before the
      // box is visible, only count.
      if (!box || ticks < 3) return;
      // Seen from inside the box's wait: ticks keep coming.
      seen.open = true;
      seen.text = box->text();
      seen.caption = box->windowTitle();
      seen.icon = box->icon();
      seen.buttons = box->buttons();
      seen.owned = box->parentWidget() != nullptr;
      seen.application_modal = QApplication::activeModalWidget() != nullptr;
      // The click is delivered before mouseClick returns, so `clicks` can be compared on the next
      // line. It reaches 1 only if the open box leaves the window's input alone.
      QTest::mouseClick(&button, Qt::LeftButton);
      seen.window_took_click = clicks == 1;
      seen.ticks_while_open = ticks;
      // Stopped first, so that no later tick inspects a box again; the click on Ok then ends the
      // wait below.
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
    // Runs inside the question's wait and has to close the box, or the call would not return.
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
    // Queued before the box exists and run by the event loop that the box's wait spins.
    QTimer::singleShot(0, [&] {
      QMessageBox* box = OpenBox();
      if (!box) return;
      seen.open = true;
      seen.text = box->text();
      seen.caption = box->windowTitle();
      seen.buttons = box->buttons();
      seen.owned = box->parentWidget() != nullptr;
      seen.application_modal = QApplication::activeModalWidget() != nullptr;
      // Turns the button pointer into its enum value, which has to happen before the answer closes
      // the box.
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

// Boxes opened while BoxesAbove lives are transient windows of its window (the window system keeps
// them in front of it), still without an owner; RaiseOpenBox brings the latest open one to the
// front, and says when there is none.
TEST(DesktopMessageBox, StaysInFrontOfTheWindowAndIsRaisedOnRequest) {
  QWidget window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_FALSE(RaiseOpenBox()) << "no box open";

  // Assigning two values in braces resets both raised flags to false, so that assignment comes
  // before either flag is set.
  struct Seen {
    QWindow* transient_parent = nullptr;
    bool owned = true;
    bool raised_inner = false;
    bool raised_outer = false;
  } outer_seen, inner_seen;
  QMessageBox* outer = nullptr;
  QMessageBox* inner = nullptr;
  // Two boxes are open at once here, so they are told apart by their text.
  const auto find = [](const QString& text) -> QMessageBox* {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box && box->isVisible() && box->text() == text) return box;
    }
    return nullptr;
  };
  // Activation arrives through the event loop, so this polls for up to 200 times 5 ms, about a
  // second, and then says whether `w` is the active window.
  const auto until_active = [](QWidget* w) {
    for (int i = 0; i < 200 && QApplication::activeWindow() != w; ++i) QTest::qWait(5);
    return QApplication::activeWindow() == w;
  };
  // The calls nest: this callback runs within the wait of "outer" and opens "inner", whose own
  // wait runs the second callback. "inner" therefore closes first, and only then does the rest of
  // this callback deal with "outer".
  QTimer::singleShot(0, [&] {
    outer = find("outer");
    if (!outer) return;
    outer_seen = {outer->windowHandle()->transientParent(), outer->parentWidget() != nullptr};
    QTimer::singleShot(0, [&] {
      inner = find("inner");
      if (!inner) return;
      inner_seen = {inner->windowHandle()->transientParent(), inner->parentWidget() != nullptr};
      window.activateWindow();  // the window comes up over both
      until_active(&window);
      // The wait for activation is made only if RaiseOpenBox reports an open box.
      inner_seen.raised_inner = RaiseOpenBox() && until_active(inner);
      inner->button(QMessageBox::Ok)->click();
    });
    ShowDesktopMessageBox("inner", "", BoxIcon::None);  // opened with no BoxesAbove of its own
    // The window is made active again, so that "outer" becoming active afterwards is the work of
    // RaiseOpenBox and not a result of "inner" closing.
    window.activateWindow();
    until_active(&window);
    outer_seen.raised_outer = RaiseOpenBox() && until_active(outer);
    outer->button(QMessageBox::Ok)->click();
  });
  {
    // Lives until "outer" is closed, and so also spans the whole life of "inner".
    const BoxesAbove above(&window);
    ShowDesktopMessageBox("outer", "", BoxIcon::None);
  }
  EXPECT_EQ(outer_seen.transient_parent, window.windowHandle());
  EXPECT_EQ(inner_seen.transient_parent, window.windowHandle()) << "the window is still the one in front of";
  EXPECT_FALSE(outer_seen.owned);
  EXPECT_FALSE(inner_seen.owned);
  EXPECT_TRUE(inner_seen.raised_inner) << "the latest open box comes to the front";
  EXPECT_TRUE(outer_seen.raised_outer) << "then the one left open";
  EXPECT_FALSE(RaiseOpenBox()) << "all closed";

  // Once BoxesAbove is gone, a box is no transient window of the window.
  QWindow* later_parent = window.windowHandle();  // stays so if the box is not seen
  // Closes the box after reading its parent, since the call below waits for that.
  QTimer::singleShot(0, [&] {
    if (QMessageBox* box = find("later")) {
      later_parent = box->windowHandle()->transientParent();
      box->button(QMessageBox::Ok)->click();
    }
  });
  ShowDesktopMessageBox("later", "", BoxIcon::None);
  EXPECT_NE(later_parent, window.windowHandle());
}

// With an empty hook, QuestionBox returns false at once and shows nothing. After
// InstallDesktopMessageBox the same call opens the real box, and clicking Yes makes it return
// true.
TEST(DesktopQuestionBox, WithoutAnInstalledBoxTheAnswerIsNo) {
  SetQuestionBoxHook({});
  EXPECT_FALSE(QuestionBox(QStringLiteral("Продолжить?")));
  InstallDesktopMessageBox();
  QTimer::singleShot(0, [] {
    if (QMessageBox* box = OpenBox()) box->button(QMessageBox::Yes)->click();
  });
  EXPECT_TRUE(QuestionBox(QStringLiteral("Продолжить?")));
  // The hooks outlast the test, so both are emptied for the tests that follow.
  SetMessageBoxHook({});
  SetQuestionBoxHook({});
}

TEST(DesktopMessageBox, IsWhatMessageBoxShowsOnceInstalled) {
  InstallDesktopMessageBox();
  bool shown = false;
  QTimer::singleShot(0, [&] {
    // The text is compared as well, so that another box does not count as the one asked for.
    // Whatever box is found gets closed, which lets MessageBox return even when the comparison
    // fails.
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

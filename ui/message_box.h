#pragma once
// The desktop message box behind qx14::MessageBox.

#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/port.h"

namespace qx14 {

// A box without an owner window: the given text and caption, one OK button, an error icon or
// none. It returns when the user closes it; meanwhile the window stays usable and its timers
// keep ticking.
void ShowDesktopMessageBox(const QString& text, const QString& caption, BoxIcon icon);

// The same kind of box with a question, the buttons Yes and No and No as the default (Enter and
// Escape answer No); closing it is No. True for Yes.
bool ShowDesktopQuestionBox(const QString& text);

// Closes the open question of ShowDesktopQuestionBox that asks `text`, unanswered: it returns No.
// False when none is open.
bool WithdrawDesktopQuestion(const QString& text);

// Makes qx14::MessageBox and qx14::QuestionBox show the boxes above. Needs a QApplication.
void InstallDesktopMessageBox();

// While one lives, the boxes above that open stay in front of `window`: each is a transient window
// of it for the window system, which keeps it over the window when the window is clicked or
// raised. The box still has no owner: it is not modal and the window stays usable.
class BoxesAbove {
 public:
  explicit BoxesAbove(QWidget* window);
  ~BoxesAbove();
  BoxesAbove(const BoxesAbove&) = delete;
  BoxesAbove& operator=(const BoxesAbove&) = delete;

 private:
  QPointer<QWidget> previous_;
};

// Brings the box that opened last and is still open to the front and gives it the keyboard; false
// when no box is open.
bool RaiseOpenBox();

inline constexpr const char* kMessageBoxName = "qx14MessageBox";

}  // namespace qx14

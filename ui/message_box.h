#pragma once
// The desktop message box behind qx14::MessageBox.

#include <QString>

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

inline constexpr const char* kMessageBoxName = "qx14MessageBox";

}  // namespace qx14

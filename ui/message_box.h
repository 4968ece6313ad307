#pragma once
// The desktop message box behind qx14::MessageBox.

#include <QString>

#include "platform/port.h"

namespace qx14 {

// A box without an owner window: the given text and caption, one OK button, an error icon or
// none. It returns when the user closes it; meanwhile the window stays usable and its timers
// keep ticking.
void ShowDesktopMessageBox(const QString& text, const QString& caption, BoxIcon icon);

// Makes qx14::MessageBox show the box above. Needs a QApplication.
void InstallDesktopMessageBox();

inline constexpr const char* kMessageBoxName = "qx14MessageBox";

}  // namespace qx14

#pragma once
// Text that comes from an instrument (its identity, its version bytes) shown on a terminal or in
// a line of a line-based format. A corrupted or hostile instrument must not be able to move the
// cursor, clear the screen, set the terminal's title, hide text or break a line or a column.

#include <QString>
#include <QStringView>

namespace qx14 {

// `text` with every character that is not printable written as an escape:
//   - C0 controls (tab and line feed among them), DEL and the C1 controls: \xHH, two lower-case
//     hex digits ("\x1b", "\x09", "\x7f", "\x9b");
//   - any other character that prints nothing or breaks a line (format characters, line and
//     paragraph separators, private use, unassigned code points, a lone surrogate): \uHHHH, or
//     \UHHHHHHHH above the basic plane;
//   - the backslash itself: "\\", so that every shown text maps back to exactly one original.
// Letters, digits, punctuation and spaces of any script pass unchanged: the identity of an
// ordinary instrument reads as before.
QString Printable(QStringView text);

}  // namespace qx14

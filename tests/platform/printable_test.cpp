// Device text made printable: what an instrument sends can neither drive a terminal nor break a
// line or a column, and the shown text maps back to one original.
#include <gtest/gtest.h>

#include <QString>
#include <set>
#include <string>

#include "platform/printable.h"
#include "tests/support/param_name.h"
#include "tests/support/qt_print.h"

namespace qx14 {
namespace {

struct Case {
  const char* name;
  QString text;
  QString shown;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PrintableTable : public ::testing::TestWithParam<Case> {};

TEST_P(PrintableTable, ShowsTheTextEscaped) { EXPECT_EQ(Printable(GetParam().text), GetParam().shown); }

const QString kIdentity = QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.44");

INSTANTIATE_TEST_SUITE_P(
    Printable, PrintableTable,
    ::testing::Values(
        Case{"ordinary identity", kIdentity, kIdentity},
        Case{"russian and a dash", QStringLiteral("Батарея: 1.20 — Зарядите батарею"),
             QStringLiteral("Батарея: 1.20 — Зарядите батарею")},
        Case{"spaces stay", QStringLiteral("a b\u00a0c"), QStringLiteral("a b\u00a0c")},
        Case{"empty", QString(), QString()},
        Case{"clear screen", QStringLiteral("\x1b[2JD1.44"), QStringLiteral("\\x1b[2JD1.44")},
        Case{"window title", QStringLiteral("\x1b]0;owned\x07"), QStringLiteral("\\x1b]0;owned\\x07")},
        // An info byte of 62..94 makes the identity's first character one of these.
        Case{"C1 CSI", QStringLiteral("\u009b2J") + kIdentity.mid(1), QStringLiteral("\\x9b2J") + kIdentity.mid(1)},
        Case{"C1 next line", QStringLiteral("a\u0085b"), QStringLiteral("a\\x85b")},
        Case{"DEL", QStringLiteral("D1.4\x7f"), QStringLiteral("D1.4\\x7f")},
        Case{"tab", QStringLiteral("D1\t44"), QStringLiteral("D1\\x0944")},
        Case{"line feed and carriage return", QStringLiteral("D1\n4\r4"), QStringLiteral("D1\\x0a4\\x0d4")},
        Case{"NUL", QString(QChar(u'\0')) + QStringLiteral("1.44"), QStringLiteral("\\x001.44")},
        Case{"backslash", QStringLiteral("D1\\44"), QStringLiteral("D1\\\\44")},
        // Without the doubled backslash this would read as the escaped ESC of the row above.
        Case{"an escape's own text", QStringLiteral("\\x1b"), QStringLiteral("\\\\x1b")},
        Case{"soft hyphen", QStringLiteral("D1\u00ad44"), QStringLiteral("D1\\xad44")},
        Case{"right-to-left override", QStringLiteral("a\u202eb"), QStringLiteral("a\\u202eb")},
        Case{"zero-width space", QStringLiteral("a\u200bb"), QStringLiteral("a\\u200bb")},
        Case{"line separator", QStringLiteral("a\u2028b"), QStringLiteral("a\\u2028b")},
        Case{"lone surrogate", QString(QChar(0xD800)) + u'a', QStringLiteral("\\ud800a")},
        Case{"above the basic plane, printable", QString::fromUcs4(U"a\U0001F600b"), QString::fromUcs4(U"a\U0001F600b")},
        Case{"above the basic plane, private use", QString::fromUcs4(U"a\U000F0000b"),
             QStringLiteral("a\\U000f0000b")}),
    qx14::testing::RowName{});

// Whatever the character, what is shown holds no control character and no line break.
TEST(Printable, NoCharacterComesOutAsAControl) {
  for (char32_t c = 0; c < 0x30000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not characters on their own; a row above has one
    const QString shown = Printable(QString::fromUcs4(&c, 1));
    for (const QChar ch : shown) {
      const QChar::Category cat = ch.category();
      ASSERT_TRUE(cat != QChar::Other_Control && cat != QChar::Other_Format && cat != QChar::Separator_Line &&
                  cat != QChar::Separator_Paragraph)
          << "U+" << std::hex << static_cast<uint32_t>(c) << " shows as " << shown.toStdString();
    }
  }
}

// No two texts show alike: every byte an instrument may send in a cell (0..255) shows on its own,
// and the text of an escape, sent as it is, never shows as the byte it stands for.
TEST(Printable, EveryByteShowsDistinctly) {
  std::set<QString> seen;
  const auto add = [&seen](const QString& text) {
    const QString shown = Printable(text);
    EXPECT_TRUE(seen.insert(shown).second) << text.toStdString() << " shows as " << shown.toStdString()
                                           << ", as something else did";
    return shown;
  };
  for (int b = 0; b < 256; ++b) {
    const QString one(QChar(static_cast<char16_t>(b)));
    const QString shown = add(one);
    if (shown != one) add(shown);
  }
}

}  // namespace
}  // namespace qx14

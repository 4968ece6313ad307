/*
 * Walks the UTF-16 text, joins surrogate pairs into code points, and copies, doubles or
 * hex-escapes each one by its Unicode category.
 */
#include "platform/printable.h"

namespace qx14 {

namespace {

// Control characters (C0, DEL, C1) are Other_Control.
bool Shown(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return false;
    default:
      return true;
  }
}

void AppendEscape(QString& out, char32_t c) {
  // Fixed, zero-padded widths mark where an escape ends even when hex digits follow: 0x1B before
  // "5" gives \x1b5.
  if (c <= 0xFF) {
    out += QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
  } else if (c <= 0xFFFF) {
    out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
  } else {
    out += QStringLiteral("\\U%1").arg(static_cast<uint>(c), 8, 16, QLatin1Char('0'));
  }
}

}  // namespace

QString Printable(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    qsizetype units = 1;
    // A valid pair is one character; a surrogate on its own is escaped as it is.
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      units = 2;
    }
    // Tested before Shown, which would pass a backslash as punctuation, undoubled.
    if (c == u'\\') {
      out += QStringLiteral("\\\\");
    } else if (Shown(c)) {
      out += text.mid(i, units);
    } else {
      AppendEscape(out, c);
    }
    // The loop adds one itself; a pair adds one more here, or its low half would come round again
    // and be escaped as a lone surrogate.
    i += units - 1;
  }
  return out;
}

}  // namespace qx14

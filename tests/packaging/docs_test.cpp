// What the program tells the user to read says what the program and the package do: the access
// hint names a manual page that quotes it and tells how to install the rule, and the page and
// the README give the same udevadm calls as the package's own scripts.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "service/attach.h"
#include "tests/support/qt_print.h"

namespace qx14 {
namespace {

QString ReadText(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromUtf8(file.readAll());
}

// Line breaks and indents of the sources are no part of a quoted text.
QString OneLine(const QString& text) { return QString(text).replace(QRegularExpression(QStringLiteral(R"(\s+)")), " "); }

// The udevadm calls a text gives as commands, one a line, with or without sudo, without what
// follows on the line (a comment, scdoc's forced line break).
QStringList UdevadmCalls(const QString& text) {
  static const QRegularExpression kCall(QStringLiteral(R"(^(?:sudo\s+)?udevadm\s+([^|;&#+]*[^|;&#+\s]))"));
  QStringList calls;
  for (const QString& line : text.split(u'\n')) {
    const auto m = kCall.match(line.trimmed());
    if (m.hasMatch()) calls.append(m.captured(1));
  }
  return calls;
}

QString ManSource(const QString& page) { return QStringLiteral(QX14_MAN_DIR "/") + page + QStringLiteral(".1.scd"); }

TEST(AccessHint, NamesAManualPageThatQuotesItAndTellsHowToInstallTheRule) {
  const QString hint = QString::fromUtf8(kAccessHint);
  const auto m = QRegularExpression(QStringLiteral(R"(\bman ([a-z0-9-]+)\b)")).match(hint);
  ASSERT_TRUE(m.hasMatch()) << hint.toStdString();
  const QString page = OneLine(ReadText(ManSource(m.captured(1))));
  EXPECT_TRUE(page.contains('"' + hint + '"')) << "the page does not quote " << hint.toStdString();
  EXPECT_TRUE(page.contains(QStringLiteral("70-qx14.rules")));
  EXPECT_FALSE(UdevadmCalls(ReadText(ManSource(m.captured(1)))).isEmpty());
  EXPECT_TRUE(OneLine(ReadText(QStringLiteral(QX14_README))).contains('"' + hint + '"'))
      << "the README does not quote " << hint.toStdString();
}

// Installing the rule by hand takes the same steps as the package's installation, which reaches an
// instrument that is already plugged in.
TEST(AccessHint, ThePageAndTheReadmeGiveThePackagesUdevadmCalls) {
  const QStringList package = UdevadmCalls(ReadText(QStringLiteral(QX14_POSTINST)));
  ASSERT_FALSE(package.isEmpty());
  struct Doc {
    const char* name;
    QString path;
  };
  for (const Doc& doc : {Doc{"qx14flash(1)", ManSource(QStringLiteral("qx14flash"))},
                         Doc{"README", QStringLiteral(QX14_README)}}) {
    SCOPED_TRACE(doc.name);
    EXPECT_EQ(UdevadmCalls(ReadText(doc.path)), package);
  }
}

}  // namespace
}  // namespace qx14

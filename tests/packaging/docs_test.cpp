// What the program tells the user to read says what the program and the package do: the access
// hint names a manual page that quotes it and tells how to install the rule, and the page and
// the README give the same udevadm calls as the package's own scripts; `make demo` builds what the
// README says it builds.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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

// The README tells which binaries `make demo` leaves in build/; the Makefile builds those.
TEST(MakeDemo, BuildsWhatTheReadmeSaysItBuilds) {
  static const QRegularExpression kSaid(QStringLiteral(R"(`make demo` builds ((?:`build/[^`]+`(?:, | and )?)+))"));
  const auto said_match = kSaid.match(OneLine(ReadText(QStringLiteral(QX14_README))));
  ASSERT_TRUE(said_match.hasMatch()) << "the README says which binaries `make demo` builds";
  QStringList said;
  static const QRegularExpression kBinary(QStringLiteral(R"(`build/([^`]+)`)"));
  for (auto it = kBinary.globalMatch(said_match.captured(1)); it.hasNext();) said << it.next().captured(1);

  // What the demo target would run, into a build folder of the test's own; nothing is run.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess make;
  make.start(QStringLiteral("make"), {QStringLiteral("-n"), QStringLiteral("-C"), QStringLiteral(QX14_SOURCE_DIR),
                                      QStringLiteral("demo"), QStringLiteral("BUILD=") + dir.filePath("build")});
  ASSERT_TRUE(make.waitForFinished(60'000));
  ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();
  QStringList built;
  static const QRegularExpression kTargets(QStringLiteral(R"(^cmake --build .* --target ((?:\S+ ?)+)$)"));
  for (const QString& line : QString::fromUtf8(make.readAllStandardOutput()).split(u'\n')) {
    const auto m = kTargets.match(line.trimmed());
    if (m.hasMatch()) built << m.captured(1).split(u' ', Qt::SkipEmptyParts);
  }
  said.sort();
  built.sort();
  EXPECT_EQ(built, said);
  EXPECT_TRUE(built.contains(QStringLiteral("qx14ctl"))) << built.join(u' ').toStdString();
}

}  // namespace
}  // namespace qx14

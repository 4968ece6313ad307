// What the program tells the user to read says what the program and the package do: the access
// hint names a manual page that quotes it and tells how to install the rule, and the page and
// the README give the same udevadm calls as the package's own scripts; `make demo` builds what the
// README says it builds; the pages' links reach their files and headings.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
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

// ---- The pages and their links ------------------------------------------------------------------

// The Markdown pages of the tree, by their path from its root; build folders and Git's own left out.
QStringList Pages() {
  const QDir root(QStringLiteral(QX14_SOURCE_DIR));
  QStringList pages;
  QDirIterator it(root.path(), {QStringLiteral("*.md")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString rel = root.relativeFilePath(it.next());
    if (rel.startsWith(QLatin1String("build")) || rel.startsWith(u'.')) continue;
    pages << rel;
  }
  pages.sort();
  return pages;
}

// A page's lines outside its fenced code blocks.
QStringList ProseLines(const QString& text) {
  QStringList lines;
  bool fenced = false;
  for (const QString& line : text.split(u'\n')) {
    if (line.startsWith(QLatin1String("```"))) {
      fenced = !fenced;
    } else if (!fenced) {
      lines << line;
    }
  }
  return lines;
}

// The anchors of a page's headings, as GitHub makes them: lower case, letters, digits, blanks as
// hyphens, the rest dropped.
QSet<QString> Anchors(const QString& text) {
  QSet<QString> anchors;
  static const QRegularExpression kHeading(QStringLiteral(R"(^#+\s+(.*)$)"));
  static const QRegularExpression kDropped(QStringLiteral(R"([^\p{L}\p{N} _-])"));
  for (const QString& line : ProseLines(text)) {
    const auto m = kHeading.match(line);
    if (m.hasMatch()) anchors.insert(m.captured(1).trimmed().toLower().remove(kDropped).replace(u' ', u'-'));
  }
  return anchors;
}

// Every relative link of a page names a file of the tree, and its "#anchor" a heading of the page
// it names; every page but the README is linked from another one. Moving a section or a page
// breaks none of them.
TEST(Pages, LinksReachTheirFilesAndHeadings) {
  const QDir root(QStringLiteral(QX14_SOURCE_DIR));
  const QStringList pages = Pages();
  ASSERT_TRUE(pages.contains(QStringLiteral("README.md"))) << pages.join(u' ').toStdString();
  static const QRegularExpression kLink(QStringLiteral(R"(\[[^\]]*\]\(([^)\s]+)\))"));
  QSet<QString> linked;
  for (const QString& page : pages) {
    SCOPED_TRACE(page.toStdString());
    const QString text = ReadText(root.filePath(page));
    const QDir folder = QFileInfo(root.filePath(page)).dir();
    for (const QString& line : ProseLines(text)) {
      for (const QRegularExpressionMatch& m : kLink.globalMatch(line)) {
        const QString target = m.captured(1);
        if (target.contains(QLatin1String("://")) || target.startsWith(QLatin1String("mailto:"))) continue;
        const QString file = target.section(u'#', 0, 0);
        const QString anchor = target.section(u'#', 1);
        const QString path = file.isEmpty() ? root.filePath(page) : QDir::cleanPath(folder.filePath(file));
        ASSERT_TRUE(QFileInfo::exists(path)) << target.toStdString() << ": no such file";
        if (path != QDir::cleanPath(root.filePath(page))) linked.insert(root.relativeFilePath(path));
        if (!anchor.isEmpty()) {
          EXPECT_TRUE(Anchors(ReadText(path)).contains(anchor)) << target.toStdString() << ": no such heading";
        }
      }
    }
  }
  for (const QString& page : pages) {
    if (page != QLatin1String("README.md")) {
      EXPECT_TRUE(linked.contains(page)) << page.toStdString() << " is linked from no page";
    }
  }
}

}  // namespace
}  // namespace qx14

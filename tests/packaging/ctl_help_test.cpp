// qx14ctl's --help, its man page and its bash completion say the same: the commands, the options
// and the exit codes. The help is the built program's own, run as a child process.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include "tests/support/ctl_run.h"
#include "tests/support/qt_print.h"

namespace qx14 {
namespace {

using testing::CtlResult;

class CtlHelp : public testing::CtlFixture {};

QString ReadSource(const char* path) {
  QFile f(QStringLiteral(QX14_SOURCE_DIR "/") + QLatin1String(path));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QSet<QString> Matches(const QString& text, const QString& pattern, int group = 1) {
  QSet<QString> found;
  for (const QRegularExpressionMatch& m : QRegularExpression(pattern).globalMatch(text))
    found.insert(m.captured(group));
  return found;
}

TEST_F(CtlHelp, ManPageAndCompletionNameTheSameCommandsOptionsAndExitCodes) {
  const CtlResult help = Run({"--help"});
  ASSERT_EQ(help.code, 0);
  const QString page = ReadSource("packaging/man/qx14ctl.1.scd");
  const QString completion = ReadSource("packaging/bash-completion/qx14ctl");
  ASSERT_FALSE(page.isEmpty());
  ASSERT_FALSE(completion.isEmpty());

  const QString options = QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)");
  const QSet<QString> in_help = Matches(help.out, options);
  const QSet<QString> commands =
      Matches(help.out.section(QStringLiteral("Команды:"), 1).section(QStringLiteral("Ключи:"), 0, 0),
              QStringLiteral("\n  ([a-z]+) "));
  EXPECT_EQ(commands, (QSet<QString>{"list", "info", "backup", "update", "checksum", "option"}));
  for (const QString& word : in_help + commands) {
    EXPECT_TRUE(page.contains(u'*' + word + u'*')) << word.toStdString() << " is not in the man page";
  }
  for (const QString& word : commands) EXPECT_TRUE(completion.contains(word)) << word.toStdString();
  // Both ways between the help and the completion.
  QSet<QString> completed;
  for (const QString& words : Matches(completion, QStringLiteral("(?:common|own)='([^']*)'")))
    completed += Matches(words, options);
  EXPECT_EQ(completed, in_help);

  // The exit codes: the help's summary and the man page's list.
  const QSet<QString> help_codes =
      Matches(help.out.section(QStringLiteral("Коды выхода:"), 1), QStringLiteral("(\\d+) "));
  const QSet<QString> page_codes =
      Matches(page.section(QStringLiteral("# EXIT STATUS"), 1).section(QStringLiteral("\n# "), 0, 0),
              QStringLiteral("\n\\*(\\d+)\\*\n"));
  EXPECT_FALSE(help_codes.isEmpty());
  EXPECT_EQ(help_codes, page_codes);
}

}  // namespace
}  // namespace qx14

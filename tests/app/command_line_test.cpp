// The tool's and the demo's --help and --version: answered on standard output with status 0,
// before any window, display or instance guard; every other argument is still ignored.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <vector>

#include "firmware/image_store.h"
#include "tests/app/process_runner.h"
#include "tests/support/guard_places.h"

namespace qx14 {
namespace {

using testing::HelperProcess;

QString VersionLine(const char* program) {
  return QStringLiteral("%1 %2 (firmware image %3%4)")
      .arg(QLatin1String(program), QLatin1String(QX14_VERSION), QLatin1String(ImageVersion),
           QLatin1String(kImageIsStandIn ? ", stand-in" : ""));
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    ASSERT_TRUE(guard_.isValid());
    const QString own_runtime = guard_.path() + "/run-user/" + QString::number(::geteuid());
    ASSERT_TRUE(QDir().mkpath(own_runtime));
    QFile::setPermissions(own_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_RUNTIME_DIR", runtime_.path());
    qx14::testing::GiveGuardPlaces(env_, guard_.path() + "/run-user", guard_.path() + "/home");
    // No display: an answer that made the application object first would fail here.
    env_.remove("DISPLAY");
    env_.remove("WAYLAND_DISPLAY");
    env_.insert("QT_QPA_PLATFORM", "xcb");
  }

  QTemporaryDir runtime_;
  QTemporaryDir guard_;
  QProcessEnvironment env_;
};

TEST_F(CommandLine, HelpAndVersionAnswerOnStandardOutputWithoutAWindow) {
  struct Case {
    const char* name;
    QString program;
    QStringList args;
    QStringList more_env;  // NAME=value
    QStringList out;       // standard output, whole lines; the first is enough for --help
    const char* help_has;  // and what else --help must say
  };
  const QString tool = QStringLiteral(QX14_TOOL);
  const QString demo = QStringLiteral(QX14_DEMO);
  const std::vector<Case> cases = {
      {"tool_version", tool, {"--version"}, {}, {VersionLine("qx14flash")}, nullptr},
      {"tool_help", tool, {"--help"}, {}, {"Usage: qx14flash [--help | --version]"}, "man qx14flash"},
      {"after_qt_options", tool, {"-reverse", "-platform", "offscreen", "--version"}, {}, {VersionLine("qx14flash")},
       nullptr},
      {"first_counts_help", tool, {"--help", "--version"}, {}, {"Usage: qx14flash [--help | --version]"}, "--version"},
      {"first_counts_version", tool, {"other", "--version", "--help"}, {}, {VersionLine("qx14flash")}, nullptr},
      {"demo_version", demo, {"--version"}, {}, {VersionLine("qx14flash-demo")}, nullptr},
      {"demo_help", demo, {"--help"}, {}, {"Usage: qx14flash-demo [--help | --version]"}, "QX14_SIM_"},
      // A bad simulator variable ends the demo with 2, but not an answer to --version.
      {"demo_bad_variable", demo, {"--version"}, {"QX14_SIM_LATENCY_US=soon"}, {VersionLine("qx14flash-demo")},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment env = env_;
    for (const QString& pair : c.more_env) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    HelperProcess p;
    p.Start(c.program, c.args, env);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Finish(), 0) << p.Errors().toStdString();
    const QString out = QString::fromUtf8(p.Process().readAllStandardOutput());
    EXPECT_TRUE(out.endsWith('\n')) << out.toStdString();
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    if (c.help_has) {
      ASSERT_FALSE(lines.isEmpty());
      EXPECT_EQ(lines.front(), c.out.front());
      EXPECT_TRUE(out.contains(QLatin1String(c.help_has))) << out.toStdString();
    } else {
      EXPECT_EQ(lines, c.out);
    }
    EXPECT_EQ(p.Errors(), QString());
  }
}

// An answer that could not be written is no success.
TEST_F(CommandLine, AnAnswerThatStandardOutputDoesNotTakeFails) {
  for (const char* arg : {"--version", "--help"}) {
    SCOPED_TRACE(arg);
    HelperProcess p;
    p.Process().setStandardOutputFile(QStringLiteral("/dev/full"));
    p.Start(QStringLiteral(QX14_TOOL), {QLatin1String(arg)}, env_);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Finish(), 1);
    EXPECT_TRUE(p.Errors().startsWith(QStringLiteral("qx14flash: standard output: "))) << p.Errors().toStdString();
  }
}

// The answer comes before the instance guard: neither a running window nor a lock folder that
// will not do stands in its way.
TEST_F(CommandLine, TheAnswerNeedsNoInstanceGuard) {
  const QString helper = QStringLiteral(QX14_TOOL_HELPER);
  QProcessEnvironment window_env = env_;
  window_env.insert("QT_QPA_PLATFORM", "offscreen");
  HelperProcess first;
  first.Start(helper, {"hold"}, window_env);
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(first.NextLine().startsWith(QStringLiteral("window\t"))) << first.Errors().toStdString();

  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString cache = home.filePath(QStringLiteral(".cache"));
  {
    QFile file(cache);  // a file where the lock folder's parent should be
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  QProcessEnvironment broken = env_;
  broken.remove("XDG_RUNTIME_DIR");
  qx14::testing::GiveGuardPlaces(broken, guard_.path() + "/no-run-user", home.path());

  for (const QProcessEnvironment& env : {env_, broken}) {
    SCOPED_TRACE(env.contains("XDG_RUNTIME_DIR") ? "beside a running window" : "no lock folder");
    HelperProcess p;
    p.Start(helper, {"--version"}, env);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.NextLine(), VersionLine("qx14flash"));
    EXPECT_EQ(p.NextLine(), "end");  // no box, no window
    EXPECT_EQ(p.Finish(), 0) << p.Errors().toStdString();
  }

  EXPECT_EQ(first.Process().state(), QProcess::Running);
  EXPECT_EQ(first.Finish(), 0);
}

// Only the exact words answer: anything like them is ignored as before, and the window comes.
TEST_F(CommandLine, OtherArgumentsStillOpenTheWindow) {
  env_.insert("QT_QPA_PLATFORM", "offscreen");
  const std::vector<QStringList> cases = {
      {"-h"}, {"-version"}, {"--Version"}, {"version"}, {"--help=all"}, {"--", "x"},
  };
  for (const QStringList& args : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    HelperProcess p;
    p.Start(QStringLiteral(QX14_TOOL_HELPER), QStringList{"hold"} + args, env_);
    ASSERT_TRUE(p.Started());
    EXPECT_TRUE(p.NextLine().startsWith(QStringLiteral("window\t"))) << p.Errors().toStdString();
    EXPECT_EQ(p.Finish(), 0);
    const QStringList rest = p.RemainingLines();
    ASSERT_FALSE(rest.isEmpty());
    EXPECT_EQ(rest.last(), "end");
  }
}

}  // namespace
}  // namespace qx14

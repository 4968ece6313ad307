// The tool's start-up as a whole, run in helper processes on the offscreen platform: the window
// of a first start, the refused second start, closing the window ending the application, and
// the scaling: none from the screen, the user's own factor where one is set.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/instance_guard.h"
#include "tests/app/process_runner.h"
#include "tests/support/guard_places.h"

namespace qx14 {
namespace {

using testing::HelperProcess;

const QString kCaption = QStringLiteral("window\tПрошивка версии D1.45 для QX-14");
const QString kUnscaled = QStringLiteral("scale\t1\t587x230");

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    ASSERT_TRUE(guard_.isValid());
    const QString own_runtime = guard_.path() + "/run-user/" + QString::number(::geteuid());
    ASSERT_TRUE(QDir().mkpath(own_runtime));
    QFile::setPermissions(own_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_RUNTIME_DIR", runtime_.path());
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING",
                             "QT_USE_PHYSICAL_DPI", "QT_AUTO_SCREEN_SCALE_FACTOR"}) {
      env_.remove(name);
    }
    qx14::testing::GiveGuardPlaces(env_, guard_.path() + "/run-user", guard_.path() + "/home");
  }
  void Start(HelperProcess& p, const QString& mode, const QStringList& more = {}) {
    p.Start(program_, (mode.isEmpty() ? QStringList{} : QStringList{mode}) + more, env_);
    ASSERT_TRUE(p.Started());
  }

  const QString program_ = QStringLiteral(QX14_TOOL_HELPER);
  QTemporaryDir runtime_;
  QTemporaryDir guard_;
  QProcessEnvironment env_;
};

TEST_F(StartUp, ASecondStartShowsTheBoxOpensNoWindowAndLeavesTheFirstRunning) {
  HelperProcess first;
  Start(first, "hold");
  ASSERT_EQ(first.NextLine(), kCaption) << first.Errors().toStdString();
  EXPECT_EQ(first.NextLine(), kUnscaled);
  EXPECT_EQ(first.NextLine(), "qt\tltr\toffscreen");

  HelperProcess second;
  Start(second, "");
  const QString path = GuardName(QFileInfo(program_).canonicalFilePath());
  EXPECT_EQ(second.NextLine(),
            QStringLiteral("box\t%1\t%2\terror").arg(QString::fromUtf8(kTextSecondInstance), path));
  EXPECT_EQ(second.NextLine(), "end");
  EXPECT_EQ(second.Finish(), 0);

  EXPECT_EQ(first.Process().state(), QProcess::Running);
  EXPECT_EQ(first.Finish(), 0);  // closes its stdin: the helper closes the window
  EXPECT_EQ(first.RemainingLines(), QStringList{"end"});
}

TEST_F(StartUp, ClosingTheWindowEndsTheApplicationEvenUnderAWaitingMessageBox) {
  HelperProcess tool;
  Start(tool, "box-close");
  EXPECT_EQ(tool.NextLine(), kCaption) << tool.Errors().toStdString();
  EXPECT_EQ(tool.NextLine(), kUnscaled);
  EXPECT_EQ(tool.NextLine(), "qt\tltr\toffscreen");
  EXPECT_EQ(tool.NextLine(), "box returned");
  EXPECT_EQ(tool.NextLine(), "end");
  EXPECT_EQ(tool.Finish(), 0);
}

// The tool takes no arguments: Qt's own options change nothing, its environment still does.
TEST_F(StartUp, QtCommandLineOptionsAreIgnored) {
  const std::vector<QStringList> cases = {
      {"-reverse"},
      {"-platform", "minimal"},
      {"-reverse", "-style", "windows", "-platform", "minimal", "-qwindowgeometry", "10x10+0+0"},
  };
  for (const QStringList& args : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    HelperProcess tool;
    Start(tool, "hold", args);
    ASSERT_EQ(tool.NextLine(), kCaption) << tool.Errors().toStdString();
    EXPECT_EQ(tool.NextLine(), kUnscaled);
    EXPECT_EQ(tool.NextLine(), "qt\tltr\toffscreen");
    EXPECT_EQ(tool.Finish(), 0);
  }
}

// With QX14_STARTUP_TRACE the first paint reports the monotonic clock (what the start-up
// benchmark reads); without it the tool says nothing of the kind.
TEST_F(StartUp, StartupTraceReportsTheFirstPaintOnlyWhenAskedFor) {
  const QRegularExpression trace(QStringLiteral("^qx14flash: window shown at (\\d+) ns$"),
                                 QRegularExpression::MultilineOption);
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    if (asked) env_.insert("QX14_STARTUP_TRACE", "1");
    const qint64 before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    HelperProcess tool;
    Start(tool, "hold");
    ASSERT_EQ(tool.NextLine(), kCaption) << tool.Errors().toStdString();
    QString errors;
    // The paint follows the show; without the trace a second shows there is none.
    for (int i = 0; i < (asked ? 300 : 10) && !trace.match(errors).hasMatch(); ++i) {
      tool.Process().waitForReadyRead(100);
      errors += tool.Errors();
    }
    EXPECT_EQ(tool.Finish(), 0);
    errors += tool.Errors();
    const QRegularExpressionMatch match = trace.match(errors);
    EXPECT_EQ(match.hasMatch(), asked) << errors.toStdString();
    if (asked) {
      EXPECT_GT(match.captured(1).toLongLong(), before);
    }
    EXPECT_EQ(errors.count(QStringLiteral("window shown")), asked ? 1 : 0);
  }
}

// QX14_RECORD naming a FIFO that nobody reads, or a symlink: the window still comes, and the
// recording is refused with one warning.
TEST_F(StartUp, ARecordingThatIsNoRegularFileIsSaidAndTheWindowComes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString fifo = dir.filePath(QStringLiteral("traffic.fifo"));
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString link = dir.filePath(QStringLiteral("traffic.link"));
  ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("target")), link));
  for (const QString& path : {fifo, link}) {
    SCOPED_TRACE(path.toStdString());
    env_.insert("QX14_RECORD", path);
    HelperProcess tool;
    Start(tool, "hold");
    ASSERT_EQ(tool.NextLine(), kCaption) << tool.Errors().toStdString();
    EXPECT_EQ(tool.Finish(), 0);
    const QString errors = tool.Errors();
    EXPECT_EQ(errors.count(QStringLiteral("no traffic recording: open ") + path), 1) << errors.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("target"))));
}

// No runtime folder of the user and a lock folder in the home that will not do: the start is
// refused with the folder and the reason, not as a second start, and with a failure's exit code.
TEST_F(StartUp, AGuardThatCannotBeSetUpIsSaidAndIsNoSecondStart) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString cache = home.filePath(QStringLiteral(".cache"));
  {
    QFile file(cache);  // a file where the cache folder should be
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  qx14::testing::GiveGuardPlaces(env_, guard_.path() + "/no-run-user", home.path());
  HelperProcess tool;
  Start(tool, "");
  const QString line = tool.NextLine();
  const QString path = GuardName(QFileInfo(program_).canonicalFilePath());
  EXPECT_TRUE(line.startsWith(QStringLiteral("box\t") + QString::fromUtf8(kTextGuardFailed) + "mkdir " + cache))
      << line.toStdString();
  EXPECT_TRUE(line.endsWith(QStringLiteral("\t") + path + QStringLiteral("\terror"))) << line.toStdString();
  EXPECT_FALSE(line.contains(QString::fromUtf8(kTextSecondInstance)));
  EXPECT_EQ(tool.NextLine(), "end");
  EXPECT_EQ(tool.Finish(), 1);
}

// On a screen of twice the usual density nothing is scaled from it, nor by the desktop's wish
// for it: the window is 587 x 230 pixels at 96 dpi. A factor the user sets is honoured: the same
// layout, drawn at that factor.
TEST_F(StartUp, ScalesOnlyByTheFactorTheUserSets) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString screens = dir.filePath(QStringLiteral("screens.json"));
  {
    QFile file(screens);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"screens": [{"name": "dense", "x": 0, "y": 0, "width": 2560, "height": 1440,
                                "logicalDpi": 192, "logicalBaseDpi": 96, "dpr": 1}]})");
  }
  env_.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + screens);
  struct Case {
    const char* what;
    QStringList set;  // NAME=value
    const char* scale;
  } cases[] = {
      {"nothing set", {}, "1"},
      {"scaling from the screen asked for", {"QT_ENABLE_HIGHDPI_SCALING=1", "QT_USE_PHYSICAL_DPI=1"}, "1"},
      {"the old automatic factor asked for", {"QT_AUTO_SCREEN_SCALE_FACTOR=1"}, "1"},
      {"QT_SCALE_FACTOR", {"QT_SCALE_FACTOR=2"}, "2"},
      {"QT_SCALE_FACTOR with scaling from the screen", {"QT_SCALE_FACTOR=2", "QT_ENABLE_HIGHDPI_SCALING=1"}, "2"},
      {"QT_SCREEN_SCALE_FACTORS", {"QT_SCREEN_SCALE_FACTORS=1.5"}, "1.5"},
      {"QT_SCREEN_SCALE_FACTORS by screen name", {"QT_SCREEN_SCALE_FACTORS=dense=3"}, "3"},
      {"both: their product", {"QT_SCALE_FACTOR=2", "QT_SCREEN_SCALE_FACTORS=1.5"}, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QProcessEnvironment env = env_;
    for (const QString& pair : c.set) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    HelperProcess tool;
    tool.Start(program_, {"hold"}, env);
    ASSERT_TRUE(tool.Started());
    ASSERT_EQ(tool.NextLine(), kCaption) << tool.Errors().toStdString();
    EXPECT_EQ(tool.NextLine(), QStringLiteral("scale\t%1\t587x230").arg(QLatin1String(c.scale)));
    EXPECT_EQ(tool.Finish(), 0);
  }
}

}  // namespace
}  // namespace qx14

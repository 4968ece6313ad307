// The tool's start-up as a whole, run in helper processes on the offscreen platform: the window
// of a first start, the refused second start, and closing the window ending the application.
// The environment asks for scaling, which the tool turns off: sizes stay pixels.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "app/instance_guard.h"
#include "tests/app/process_runner.h"

namespace qx14 {
namespace {

using testing::HelperProcess;

const QString kCaption = QStringLiteral("window\tПрошивка версии D1.45 для QX-14");

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_RUNTIME_DIR", runtime_.path());
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    env_.insert("QT_SCALE_FACTOR", "2");
    env_.insert("QT_SCREEN_SCALE_FACTORS", "3");
  }
  void Start(HelperProcess& p, const QString& mode) {
    p.Start(program_, mode.isEmpty() ? QStringList{} : QStringList{mode}, env_);
    ASSERT_TRUE(p.Started());
  }

  const QString program_ = QStringLiteral(QX14_TOOL_HELPER);
  QTemporaryDir runtime_;
  QProcessEnvironment env_;
};

TEST_F(StartUp, ASecondStartShowsTheBoxOpensNoWindowAndLeavesTheFirstRunning) {
  HelperProcess first;
  Start(first, "hold");
  ASSERT_EQ(first.NextLine(), kCaption) << first.Errors().toStdString();
  EXPECT_EQ(first.NextLine(), "scale\t1");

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
  EXPECT_EQ(tool.NextLine(), "scale\t1");
  EXPECT_EQ(tool.NextLine(), "box returned");
  EXPECT_EQ(tool.NextLine(), "end");
  EXPECT_EQ(tool.Finish(), 0);
}

}  // namespace
}  // namespace qx14

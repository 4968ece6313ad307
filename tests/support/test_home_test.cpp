// A test binary started by hand, with the developer's own HOME and documents folder, works in a
// private home: what the service tests remove and write never reaches the real folders.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "tests/support/test_home.h"

namespace {

constexpr char kChildVariable[] = "QX14_TEST_HOME_CHILD";

// Runs only as the child below: does what the service tests do to the documents folder.
TEST(PrivateHome, ChildClearsAndWritesTheBackupFolder) {
  if (!qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "runs as the child of the test below";
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/qx14";
  QDir(folder).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile file(folder + "/written-by-test.hex");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  std::printf("child home: %s\nchild documents: %s\n", qPrintable(QDir::homePath()), qPrintable(folder));
}

TEST(PrivateHome, BinaryStartedWithTheUsersEnvironmentLeavesTheUsersFoldersAlone) {
  // A stand-in for the developer's home, with a backup in the default documents folder and one in
  // a documents folder named by user-dirs.dirs.
  QTemporaryDir user;
  ASSERT_TRUE(user.isValid());
  const QString home = user.path();
  ASSERT_TRUE(QDir().mkpath(home + "/Documents/qx14"));
  ASSERT_TRUE(QDir().mkpath(home + "/Docs/qx14"));
  ASSERT_TRUE(QDir().mkpath(home + "/.config"));
  QFile dirs(home + "/.config/user-dirs.dirs");
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  dirs.close();
  for (const QString& keep : {home + "/Documents/qx14/keep.hex", home + "/Docs/qx14/keep.hex"}) {
    QFile f(keep);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("XDG_DOCUMENTS_DIR", home + "/Docs");
  env.insert("XDG_RUNTIME_DIR", home);
  env.insert(kChildVariable, "1");
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=PrivateHome.ChildClearsAndWritesTheBackupFolder"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
  EXPECT_EQ(child.exitCode(), 0) << qPrintable(out) << qPrintable(child.readAllStandardError());

  // The child worked, somewhere else, and cleaned up after itself.
  EXPECT_TRUE(out.contains("child documents: ")) << qPrintable(out);
  EXPECT_FALSE(out.contains(home)) << qPrintable(out);
  const QString child_home = out.section("child home: ", 1).section('\n', 0, 0);
  ASSERT_FALSE(child_home.isEmpty());
  EXPECT_FALSE(QDir(child_home).exists()) << "the private home stays behind: " << qPrintable(child_home);

  EXPECT_TRUE(QFile::exists(home + "/Documents/qx14/keep.hex"));
  EXPECT_TRUE(QFile::exists(home + "/Docs/qx14/keep.hex"));
  EXPECT_EQ(QDir(home + "/Documents/qx14").entryList(QDir::Files), QStringList{"keep.hex"});
  EXPECT_EQ(QDir(home + "/Docs/qx14").entryList(QDir::Files), QStringList{"keep.hex"});
}

TEST(PrivateHome, ThisBinaryRunsInItsOwnHome) {
  const QString home = QString::fromStdString(qx14::testing::PrivateHome());
  ASSERT_FALSE(home.isEmpty());
  EXPECT_EQ(QDir::homePath(), home);
  EXPECT_TRUE(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).startsWith(home));
  EXPECT_TRUE(qEnvironmentVariable("XDG_RUNTIME_DIR").startsWith(home));
}

}  // namespace

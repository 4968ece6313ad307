// The single-instance guard: unit pieces, and whole starts of a helper that takes the guard as the
// tool does, from one path, from copies at other paths, and after a first instance was killed.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/instance_guard.h"
#include "tests/app/process_runner.h"
#include "tests/support/param_name.h"

namespace qx14 {
namespace {

using testing::HelperProcess;

// --- The guard's name -------------------------------------------------------------------------

TEST(GuardName, SlashesTheSeparatorsAndCutsToTheBuffer) {
  const QString long_path = QStringLiteral("/") + QString(600, QLatin1Char('p'));
  struct Case {
    const char* what;
    QString path;
    QString expected;
  } cases[] = {
      {"plain path unchanged", "/opt/qx14/qx14flash", "/opt/qx14/qx14flash"},
      {"backslashes become slashes", "C:\\Tools\\Flash\\tool.exe", "C:/Tools/Flash/tool.exe"},
      {"mixed separators", "/home/u/a\\b/qx14flash", "/home/u/a/b/qx14flash"},
      {"long path keeps what fits", long_path, long_path.left(kModulePathCapacity - 1)},
      {"non-ASCII kept", "/home/юзер/qx14flash", "/home/юзер/qx14flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GuardName(c.path), c.expected);
  }
}

TEST(LockFileName, NamesAFileInOneFolderForEveryPath) {
  const std::string a = LockFileName("/opt/a/qx14flash");
  const std::string b = LockFileName("/opt/b/qx14flash");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, LockFileName("/opt/a/qx14flash"));
  EXPECT_EQ(a.find('/'), std::string::npos);
  EXPECT_LE(a.size(), 255u);
}

// --- The folder of the lock files --------------------------------------------------------------

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

enum class LockExpect { Runtime, Fallback, Refused };

struct LockFolderCase {
  const char* name;
  std::function<void(const std::string& root, const std::string& fallback)> setup;
  const char* runtime;  // under root; nullptr: unset; starting without '/': taken as is (relative)
  LockExpect expect;
  bool needs_root = false;
};

// A folder made private, then given `mode`.
std::function<void(const std::string&, const std::string&)> RuntimeWithMode(mode_t mode) {
  return [mode](const std::string& r, const std::string&) {
    ::mkdir((r + "/run").c_str(), 0700);
    ::chmod((r + "/run").c_str(), mode);
  };
}
std::function<void(const std::string&, const std::string&)> FallbackWithMode(mode_t mode) {
  return [mode](const std::string&, const std::string& f) {
    ::mkdir(f.c_str(), 0700);
    ::chmod(f.c_str(), mode);
  };
}

class LockFolderTest : public ::testing::TestWithParam<LockFolderCase> {};

TEST_P(LockFolderTest, UsesTheRuntimeFolderOnlyWhenItIsPrivateAndOurs) {
  const LockFolderCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string r = root.path().toStdString();
  const std::string fallback = r + "/qx14flash-" + std::to_string(::geteuid());
  c.setup(r, fallback);
  std::string runtime;
  if (c.runtime) runtime = c.runtime[0] == '/' ? r + c.runtime : c.runtime;
  std::string error;
  const std::string folder = LockFolder(c.runtime ? runtime.c_str() : nullptr, r, &error);
  switch (c.expect) {
    case LockExpect::Runtime:
      EXPECT_EQ(folder, runtime);
      break;
    case LockExpect::Fallback:
      EXPECT_EQ(folder, fallback);
      EXPECT_TRUE(S_ISDIR(ModeOf(fallback)));
      EXPECT_EQ(ModeOf(fallback) & 0777, 0700u);
      break;
    case LockExpect::Refused:
      EXPECT_EQ(folder, "");
      EXPECT_NE(error, "");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LockFolder, LockFolderTest,
    ::testing::Values(
        LockFolderCase{"private_runtime_folder", RuntimeWithMode(0700), "/run", LockExpect::Runtime},
        LockFolderCase{"no_runtime_folder_set", [](const std::string&, const std::string&) {}, nullptr,
                       LockExpect::Fallback},
        LockFolderCase{"relative_runtime_folder", [](const std::string&, const std::string&) {}, "run",
                       LockExpect::Fallback},
        LockFolderCase{"missing_runtime_folder", [](const std::string&, const std::string&) {}, "/missing",
                       LockExpect::Fallback},
        // Any access for the group or others makes the folder unfit, not only the usual 0755.
        LockFolderCase{"runtime_folder_0755", RuntimeWithMode(0755), "/run", LockExpect::Fallback},
        LockFolderCase{"runtime_folder_0770", RuntimeWithMode(0770), "/run", LockExpect::Fallback},
        LockFolderCase{"runtime_folder_0750", RuntimeWithMode(0750), "/run", LockExpect::Fallback},
        // Our own fallback folder with a loose mode is tightened.
        LockFolderCase{"own_fallback_0755", FallbackWithMode(0755), nullptr, LockExpect::Fallback},
        LockFolderCase{"own_fallback_0770", FallbackWithMode(0770), nullptr, LockExpect::Fallback},
        LockFolderCase{"own_fallback_0750", FallbackWithMode(0750), nullptr, LockExpect::Fallback},
        LockFolderCase{"fallback_is_a_symlink",
                       [](const std::string& r, const std::string& f) {
                         ::mkdir((r + "/elsewhere").c_str(), 0700);
                         (void)::symlink((r + "/elsewhere").c_str(), f.c_str());
                       },
                       nullptr, LockExpect::Refused},
        LockFolderCase{"fallback_is_a_file",
                       [](const std::string&, const std::string& f) {
                         ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600));
                       },
                       nullptr, LockExpect::Refused},
        LockFolderCase{"fallback_of_another_user",
                       [](const std::string&, const std::string& f) {
                         ::mkdir(f.c_str(), 0700);
                         (void)::chown(f.c_str(), 65534, 65534);
                       },
                       nullptr, LockExpect::Refused, true},
        LockFolderCase{"runtime_folder_of_another_user",
                       [](const std::string& r, const std::string&) {
                         ::mkdir((r + "/run").c_str(), 0700);
                         (void)::chown((r + "/run").c_str(), 65534, 65534);
                       },
                       "/run", LockExpect::Fallback, true}),
    qx14::testing::RowName());

// --- Locking ----------------------------------------------------------------------------------

TEST(TryLockFile, ALockHeldElsewhereIsBusyUntilItsHolderLetsGo) {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  bool busy = true;
  std::string error;
  const int first = TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error);
  ASSERT_GE(first, 0) << error;
  EXPECT_FALSE(busy);
  EXPECT_EQ(ModeOf(folder + "/x.lock") & 0777, 0600u);

  // flock belongs to the open file, so a second open in this process competes like another process.
  EXPECT_EQ(TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error), -1);
  EXPECT_TRUE(busy);

  ::close(first);
  const int again = TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error);
  EXPECT_GE(again, 0) << error;
  EXPECT_FALSE(busy);
  ::close(again);
}

TEST(TryLockFile, RefusesASymlinkInPlaceOfTheLockFile) {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  const std::string target = folder + "/target";
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/x.lock").c_str()), 0);
  bool busy = true;
  std::string error;
  EXPECT_EQ(TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error), -1);
  EXPECT_FALSE(busy);
  EXPECT_NE(error.find("open"), std::string::npos) << error;
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
}

// --- Whole starts -----------------------------------------------------------------------------

class GuardAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    ASSERT_TRUE(places_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_RUNTIME_DIR", runtime_.path());
  }

  // A copy of the helper at <places>/<relative>/guard_helper.
  QString CopyHelper(const QString& relative) {
    const QString folder = places_.path() + "/" + relative;
    EXPECT_TRUE(QDir().mkpath(folder));
    const QString copy = folder + "/guard_helper";
    if (!QFileInfo::exists(copy)) {
      EXPECT_TRUE(QFile::copy(QStringLiteral(QX14_GUARD_HELPER), copy));
      QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner);
    }
    return copy;
  }

  void Start(HelperProcess& p, const QString& program, bool hold) {
    p.Start(program, hold ? QStringList{"hold"} : QStringList{}, env_);
    ASSERT_TRUE(p.Started());
  }

  QTemporaryDir runtime_;
  QTemporaryDir places_;
  QProcessEnvironment env_;
};

// The kernel reports the executable's path with symlinks resolved.
QString Real(const QString& path) { return QFileInfo(path).canonicalFilePath(); }
QString HeldLine(const QString& path) { return QStringLiteral("held\t") + GuardName(Real(path)); }
QString BoxLine(const QString& path) {
  return QStringLiteral("box\t%1\t%2\terror").arg(QString::fromUtf8(kTextSecondInstance), GuardName(Real(path)));
}

TEST_F(GuardAcrossProcesses, SecondStartFromTheSamePathIsRefusedAndTheFirstRunsOn) {
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  HelperProcess first;
  Start(first, program, true);
  ASSERT_EQ(first.NextLine(), HeldLine(program)) << first.Errors().toStdString();

  HelperProcess second;
  Start(second, program, false);
  EXPECT_EQ(second.NextLine(), BoxLine(program)) << second.Errors().toStdString();
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_TRUE(second.RemainingLines().isEmpty());

  EXPECT_EQ(first.Process().state(), QProcess::Running);
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_TRUE(first.RemainingLines().isEmpty());

  // Once the first has ended, a new start from the path runs.
  HelperProcess third;
  Start(third, program, false);
  EXPECT_EQ(third.NextLine(), HeldLine(program));
  EXPECT_EQ(third.Finish(), 0);
}

TEST_F(GuardAcrossProcesses, AKilledFirstInstanceDoesNotBlockTheNextStart) {
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  HelperProcess first;
  Start(first, program, true);
  ASSERT_EQ(first.NextLine(), HeldLine(program));
  first.Process().kill();  // SIGKILL: no exit step runs
  ASSERT_TRUE(first.Process().waitForFinished(HelperProcess::kWaitMs));

  HelperProcess next;
  Start(next, program, false);
  EXPECT_EQ(next.NextLine(), HeldLine(program)) << next.Errors().toStdString();
  EXPECT_EQ(next.Finish(), 0);
}

// Two starts at once, from two places: the second is refused exactly when both paths give the
// same guard name.
TEST_F(GuardAcrossProcesses, PlacesShareTheGuardOnlyWhenTheirNamesAgree) {
  const QString deep = QString(200, QLatin1Char('d')) + "/" + QString(200, QLatin1Char('e')) + "/" +
                       QString(200, QLatin1Char('f'));
  struct Case {
    const char* what;
    QString first;
    QString second;
    bool refused;
  } cases[] = {
      {"copy in another folder runs alongside", "one", "two", false},
      {"a backslash names the same guard as a slash", "x/y", "x\\y", true},
      {"paths that differ only beyond the buffer", deep + "/a", deep + "/b", true},
      {"long paths that differ within the buffer", "a/" + deep, "b/" + deep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString first_program = CopyHelper(c.first);
    const QString second_program = CopyHelper(c.second);
    HelperProcess first;
    Start(first, first_program, true);
    ASSERT_EQ(first.NextLine(), HeldLine(first_program)) << first.Errors().toStdString();

    HelperProcess second;
    Start(second, second_program, false);
    EXPECT_EQ(second.NextLine(), c.refused ? BoxLine(second_program) : HeldLine(second_program))
        << second.Errors().toStdString();
    EXPECT_EQ(second.Finish(), 0);
    EXPECT_EQ(first.Finish(), 0);
  }
}

}  // namespace
}  // namespace qx14

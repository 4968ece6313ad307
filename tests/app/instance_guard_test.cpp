// The single-instance guard: unit pieces, and whole starts of a helper that takes the guard as the
// tool does, from one path, from copies at other paths, and after a first instance was killed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include "app/instance_guard.h"
#include "tests/app/process_runner.h"
#include "tests/support/guard_places.h"
#include "tests/support/param_name.h"

namespace qx14 {
namespace {

using testing::HelperProcess;

// --- The guard's name -------------------------------------------------------------------------

TEST(GuardName, SlashesTheSeparatorsAndCutsToTheBuffer) {
  // The long path is 601 characters, one slash and 600 letters. The last row expects its first
  // kModulePathCapacity - 1 characters, so it tests the cut only while the capacity is at most
  // 601; above that left() would hand back the whole path.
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

// Two paths must give two names, and one path the same name on each call, or two starts of one
// program would lock different files. Without a slash the name stays a direct entry of the lock
// folder.
TEST(LockFileName, NamesAFileInOneFolderForEveryPath) {
  const std::string a = LockFileName("/opt/a/qx14flash");
  const std::string b = LockFileName("/opt/b/qx14flash");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, LockFileName("/opt/a/qx14flash"));
  EXPECT_EQ(a.find('/'), std::string::npos);
  // 255 bytes is the longest single file name the usual Linux file systems accept; a longer one
  // would make the open fail.
  EXPECT_LE(a.size(), 255u);
}

// --- The folder of the lock files --------------------------------------------------------------

mode_t ModeOf(const std::string& path) {
  // lstat looks at the entry itself, so a symlink to a folder is not taken for a folder. A missing
  // path gives 0, which fails S_ISDIR but passes a test for "no bits set"; check the type before
  // relying on such a mask.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Runtime and Fallback name which of the two folders must come back; Refused means an empty result
// with a reason in the error text.
enum class LockExpect { Runtime, Fallback, Refused };

// One row of the table. The rows fill it by position, so a new field belongs at the end with a
// default, or the rows that set the later flags shift their meaning.
struct LockFolderCase {
  const char* name;
  // Runs before LockFolder is called. It gets the path where the fallback would lie, and nothing
  // exists there until the setup makes it.
  std::function<void(const std::string& root, const std::string& fallback)> setup;
  const char* runtime;  // under root; nullptr: unset; starting without '/': taken as is (relative)
  LockExpect expect;
  bool needs_root = false;
  const char* parent = nullptr;  // the fallback's parent under root; nullptr: root itself
  bool needs_mode_bits = false;  // relies on a mode that root ignores
};

// A folder made private, then given `mode`.
std::function<void(const std::string&, const std::string&)> RuntimeWithMode(mode_t mode) {
  // The umask cuts the mode given to mkdir but not the one given to chmod: under umask 022 a mkdir
  // with 0770 would leave 0750, and the row would test another mode than its name says. The mode
  // is captured by value because the returned function outlives this call.
  return [mode](const std::string& r, const std::string&) {
    ::mkdir((r + "/run").c_str(), 0700);
    ::chmod((r + "/run").c_str(), mode);
  };
}
std::function<void(const std::string&, const std::string&)> FallbackWithMode(mode_t mode) {
  // The same for the fallback folder itself. Its parent must exist already, which holds for the
  // rows that leave the parent at the temporary root.
  return [mode](const std::string&, const std::string& f) {
    ::mkdir(f.c_str(), 0700);
    ::chmod(f.c_str(), mode);
  };
}

class LockFolderTest : public ::testing::TestWithParam<LockFolderCase> {};

TEST_P(LockFolderTest, UsesTheRuntimeFolderOnlyWhenItIsPrivateAndOurs) {
  const LockFolderCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  // Root can write into a 0500 folder, so a row that waits for a refused mkdir would fail there
  // for no fault of the guard.
  if (c.needs_mode_bits && ::geteuid() == 0) GTEST_SKIP() << "mode bits do not stop root";
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string r = root.path().toStdString();
  // With "/cache" the parent is a folder under the root that the test itself never makes, so
  // LockFolder has to make it or say why it can't.
  const std::string parent = c.parent ? r + c.parent : r;
  // The expected name ends in the effective user id, so for user 1000 the fallback is
  // <root>/qx14flash-1000. The test builds it on its own and compares the whole path later.
  const std::string fallback = parent + "/qx14flash-" + std::to_string(::geteuid());
  c.setup(r, fallback);
  std::string runtime;
  // "/run" becomes <root>/run, while "run" goes in unchanged and so stays relative. A relative
  // folder would depend on the working folder of each start.
  if (c.runtime) runtime = c.runtime[0] == '/' ? r + c.runtime : c.runtime;
  std::string error;
  // An unset runtime folder is passed as a null pointer, not as an empty string. The string behind
  // the pointer lives until the end of the test, so it outlasts the call.
  const std::string folder = LockFolder(c.runtime ? runtime.c_str() : nullptr, parent, &error);
  ::chmod(r.c_str(), 0700);  // a row may have taken the write access away
  switch (c.expect) {
    case LockExpect::Runtime:
      EXPECT_EQ(folder, runtime);
      break;
    case LockExpect::Fallback:
      EXPECT_EQ(folder, fallback);
      // The type is checked as well as the name, because the result is only useful if the folder
      // really exists and is no link.
      EXPECT_TRUE(S_ISDIR(ModeOf(fallback)));
      // The exact mode is compared, so a fallback found with 0755 must have been brought to 0700
      // and not merely accepted.
      EXPECT_EQ(ModeOf(fallback) & 0777, 0700u);
      break;
    case LockExpect::Refused:
      EXPECT_EQ(folder, "");
      EXPECT_NE(error, "");
      // The message names the folder it refused.
      EXPECT_NE(error.find(parent), std::string::npos) << error;
      break;
  }
}

// A loose runtime folder is passed over, while our own fallback with the same mode is tightened:
// 0755 leads to Fallback in both cases, by different ways. In the symlink rows the target is a
// private folder of ours, so the link alone is the reason to reject it. Another user's runtime
// folder still leaves the fallback, but another user's fallback leaves nothing and is refused.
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
                       "/run", LockExpect::Fallback, true},
        LockFolderCase{"runtime_folder_0777", RuntimeWithMode(0777), "/run", LockExpect::Fallback},
        LockFolderCase{"runtime_folder_is_a_symlink",
                       [](const std::string& r, const std::string&) {
                         ::mkdir((r + "/real").c_str(), 0700);
                         (void)::symlink((r + "/real").c_str(), (r + "/run").c_str());
                       },
                       "/run", LockExpect::Fallback},
        LockFolderCase{"own_fallback_0777", FallbackWithMode(0777), nullptr, LockExpect::Fallback},
        // The fallback's parent (the cache folder in the home) is made when it is missing.
        LockFolderCase{"missing_parent_is_made", [](const std::string&, const std::string&) {}, nullptr,
                       LockExpect::Fallback, false, "/cache"},
        LockFolderCase{"parent_is_a_file",
                       [](const std::string& r, const std::string&) {
                         ::close(::open((r + "/cache").c_str(), O_CREAT | O_WRONLY, 0600));
                       },
                       nullptr, LockExpect::Refused, false, "/cache"},
        LockFolderCase{"parent_is_read_only",
                       [](const std::string& r, const std::string&) { ::chmod(r.c_str(), 0500); }, nullptr,
                       LockExpect::Refused, false, nullptr, true},
        // Set but refused, and the fallback refused too: both reasons are said.
        LockFolderCase{"runtime_and_fallback_unusable",
                       [](const std::string& r, const std::string& f) {
                         // The builder returns a function, which is called at once to make
                         // <root>/run with 0755. The fallback is then a link to the root folder,
                         // which exists and is ours, so neither place can be used although both
                         // paths lead to a real folder.
                         RuntimeWithMode(0755)(r, f);
                         (void)::symlink(r.c_str(), f.c_str());
                       },
                       "/run", LockExpect::Refused}),
    qx14::testing::RowName());

// Without a home there is no private place: no folder, and a reason, never the working folder.
TEST(LockFolder, NoFallbackWithoutAnAbsoluteParent) {
  // The empty string stands for no parent at all, "cache" for one that would resolve against the
  // working folder. The runtime folder is null, so the parent is the only thing that could give a
  // place.
  for (const char* parent : {"", "cache"}) {
    SCOPED_TRACE(parent);
    std::string error;
    EXPECT_EQ(LockFolder(nullptr, parent, &error), "");
    EXPECT_NE(error, "");
  }
}

// Restores an environment variable when it goes.
class EnvOverride {
 public:
  // Saves the old state first and then changes the variable; a null value removes it. The
  // environment belongs to the whole process, so two overrides of one variable must end in the
  // reverse order of their making, as locals in one scope do.
  EnvOverride(const char* name, const char* value) : name_(name) {
    // The value is copied because the pointer from getenv may become invalid once setenv or
    // unsetenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    // An unset variable and one set to the empty string both leave old_ empty; this flag keeps
    // them apart, so an unset one is removed again and not left behind as empty.
    had_ = std::getenv(name) != nullptr;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back when it goes, while the first object still counts on its
  // override.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The fallback lives in the user's own home, where no other user can take its name first.
TEST(LockFallbackParent, IsTheCacheFolderInTheHome) {
  // getpwuid returns a record that a later lookup may overwrite, so the home is copied into a
  // string before anything else runs.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string own_home = pw->pw_dir;
  // The rows go down the order of choice: an absolute XDG_CACHE_HOME is taken as it is, else an
  // absolute HOME with "/.cache" added, else the home from the password database. So "cache" with
  // HOME "/h" gives "/h/.cache", and HOME "h" is skipped as if it were unset.
  struct Case {
    const char* what;
    const char* cache;  // XDG_CACHE_HOME
    const char* home;   // HOME
    std::string expected;
  } cases[] = {
      {"cache folder set", "/x/cache", "/h", "/x/cache"},
      {"relative cache folder ignored", "cache", "/h", "/h/.cache"},
      {"no cache folder", nullptr, "/h", "/h/.cache"},
      {"no HOME: the user's home", nullptr, nullptr, own_home + "/.cache"},
      {"relative HOME: the user's home", nullptr, "h", own_home + "/.cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The overrides need names: an unnamed temporary would end with its own statement and restore
    // the variable before the function is called.
    const EnvOverride cache("XDG_CACHE_HOME", c.cache);
    const EnvOverride home("HOME", c.home);
    EXPECT_EQ(LockFallbackParent(), c.expected);
  }
}

// --- The guard's folder, from the user's id ---------------------------------------------------

struct GuardFolderCase {
  const char* name;
  // In a fresh temporary folder: <tmp>/run-user is the runtime root, <tmp>/home the home.
  std::function<void(const std::string& own_runtime, const std::string& home)> setup;
  LockExpect expect;
  const char* home = nullptr;  // the home as given, when it is not <tmp>/home ("" none, "home" relative)
  bool needs_root = false;
  bool needs_mode_bits = false;
  // GoogleTest finds this function through the argument's type and prints the row's name; without
  // it a failure would show the raw bytes of the struct.
  friend void PrintTo(const GuardFolderCase& c, std::ostream* os) { *os << c.name; }
};

// Makes one level only, so callers make the parent first. A folder that exists already is kept and
// just gets the mode, which chmod sets whatever the umask is.
void MakeFolder(const std::string& path, mode_t mode) {
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), mode);
}
// The runtime root with our own runtime folder in it, given `mode`, and the home.
std::function<void(const std::string&, const std::string&)> OwnRuntime(mode_t mode) {
  // The last path part is cut off to get the root, so <tmp>/run-user/1000 gives <tmp>/run-user,
  // and that is made first. The root may be 0755 because only the user's own folder in it has to
  // be private.
  return [mode](const std::string& own, const std::string& home) {
    MakeFolder(own.substr(0, own.rfind('/')), 0755);
    MakeFolder(own, mode);
    // An empty home means that none is made; the row with a missing home uses this while the guard
    // is still told <tmp>/home.
    if (!home.empty()) MakeFolder(home, 0700);
  };
}
// No runtime folder of ours; the home with `make` done in it.
std::function<void(const std::string&, const std::string&)> InHome(
    std::function<void(const std::string& cache, const std::string& folder)> make) {
  // The runtime root exists but holds no folder for the user, so the guard has to turn to the
  // home. Neither path given to `make` exists yet: a row that wants something inside the cache
  // folder makes the cache folder first.
  return [make](const std::string& own, const std::string& home) {
    MakeFolder(own.substr(0, own.rfind('/')), 0755);
    MakeFolder(home, 0700);
    make(home + "/.cache", home + "/.cache/qx14flash-" + std::to_string(::geteuid()));
  };
}

class GuardFolderTest : public ::testing::TestWithParam<GuardFolderCase> {};

TEST_P(GuardFolderTest, IsTheUsersPrivateRuntimeFolderElseOneInTheHome) {
  const GuardFolderCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  if (c.needs_mode_bits && ::geteuid() == 0) GTEST_SKIP() << "mode bits do not stop root";
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string t = tmp.path().toStdString();
  const uid_t uid = ::geteuid();
  // The home given to the guard can differ from the one the setup makes. For the rows "" and
  // "home" the folder <tmp>/home exists all the same, so the refusal comes from what the guard was
  // told and not from an absent folder.
  const GuardPlaces places{t + "/run-user", c.home ? std::string(c.home) : t + "/home"};
  const std::string own_runtime = places.runtime_root + "/" + std::to_string(uid);
  const std::string fallback = places.home + "/.cache/qx14flash-" + std::to_string(uid);
  c.setup(own_runtime, t + "/home");
  std::string error;
  // The user id and the places are the only inputs, so the test needs no change of environment and
  // can run against a temporary folder.
  const std::string folder = GuardFolder(uid, places, &error);
  ::chmod((t + "/home").c_str(), 0700);  // a row may have taken the write access away
  switch (c.expect) {
    case LockExpect::Runtime:
      EXPECT_EQ(folder, own_runtime);
      break;
    case LockExpect::Fallback:
      EXPECT_EQ(folder, fallback) << error;
      EXPECT_TRUE(S_ISDIR(ModeOf(fallback)));
      EXPECT_EQ(ModeOf(fallback) & 0777, 0700u);
      // The mask 077 covers the rights of the group and others. A missing folder would pass it as
      // 0, but the check above has already found the fallback as a folder inside this one.
      EXPECT_EQ(ModeOf(places.home + "/.cache") & 077, 0u) << "a cache folder made here is private";
      break;
    case LockExpect::Refused:
      EXPECT_EQ(folder, "");
      EXPECT_NE(error, "");
      // The message must name the home only when it is absolute. For an empty home the search
      // would succeed at position 0 in whatever text, and prove nothing.
      if (!places.home.empty() && places.home[0] == '/') {
        EXPECT_NE(error.find(places.home), std::string::npos) << error;
      }
      break;
  }
}

// When InHome is given an empty function, the cache folder is missing too, so the guard has to
// make two levels. A bad runtime folder leads to the home, while something bad in the home ends in
// a refusal, since there is no third place.
INSTANTIATE_TEST_SUITE_P(
    GuardFolder, GuardFolderTest,
    ::testing::Values(
        GuardFolderCase{"private_runtime_folder", OwnRuntime(0700), LockExpect::Runtime},
        GuardFolderCase{"no_runtime_folder_of_ours", InHome([](const std::string&, const std::string&) {}),
                        LockExpect::Fallback},
        GuardFolderCase{"no_runtime_root", [](const std::string&, const std::string& home) { MakeFolder(home, 0700); },
                        LockExpect::Fallback},
        // Any access for the group or others makes our runtime folder unfit; it is not ours to fix.
        GuardFolderCase{"runtime_folder_0755", OwnRuntime(0755), LockExpect::Fallback},
        GuardFolderCase{"runtime_folder_0750", OwnRuntime(0750), LockExpect::Fallback},
        GuardFolderCase{"runtime_folder_0770", OwnRuntime(0770), LockExpect::Fallback},
        GuardFolderCase{"runtime_folder_0777", OwnRuntime(0777), LockExpect::Fallback},
        GuardFolderCase{"runtime_folder_is_a_symlink",
                        [](const std::string& own, const std::string& home) {
                          // The link points to a 0700 folder beside it, with the right owner and
                          // mode. Only a check of the entry itself, without following it, can turn
                          // it down.
                          const std::string root = own.substr(0, own.rfind('/'));
                          MakeFolder(root, 0755);
                          MakeFolder(root + "/real", 0700);
                          (void)::symlink((root + "/real").c_str(), own.c_str());
                          MakeFolder(home, 0700);
                        },
                        LockExpect::Fallback},
        GuardFolderCase{"runtime_folder_is_a_file",
                        [](const std::string& own, const std::string& home) {
                          // The file has mode 0600, which gives nothing to the group or others, so
                          // a check of the mode bits alone would let it pass; it is the type that
                          // rules it out.
                          MakeFolder(own.substr(0, own.rfind('/')), 0755);
                          ::close(::open(own.c_str(), O_CREAT | O_WRONLY, 0600));
                          MakeFolder(home, 0700);
                        },
                        LockExpect::Fallback},
        GuardFolderCase{"runtime_folder_of_another_user",
                        [](const std::string& own, const std::string& home) {
                          // The folder is made complete and with mode 0700 before it is given
                          // away, so the owner is the one thing wrong with it.
                          OwnRuntime(0700)(own, home);
                          (void)::chown(own.c_str(), 65534, 65534);
                        },
                        LockExpect::Fallback, nullptr, true},
        // The home's own folders: the cache folder is made private when missing, ours is tightened.
        GuardFolderCase{"fallback_0755_is_tightened", InHome([](const std::string& cache, const std::string& folder) {
                          // The cache folder is private from the start, so only the inner folder's
                          // 0755 is left for the guard to change.
                          MakeFolder(cache, 0700);
                          MakeFolder(folder, 0755);
                        }),
                        LockExpect::Fallback},
        GuardFolderCase{"cache_is_a_file", InHome([](const std::string& cache, const std::string&) {
                          ::close(::open(cache.c_str(), O_CREAT | O_WRONLY, 0600));
                        }),
                        LockExpect::Refused},
        GuardFolderCase{"fallback_is_a_symlink", InHome([](const std::string& cache, const std::string& folder) {
                          // Everything around the link is ours and private, its target included,
                          // so the refusal must come from the link itself.
                          MakeFolder(cache, 0700);
                          MakeFolder(cache + "/elsewhere", 0700);
                          (void)::symlink((cache + "/elsewhere").c_str(), folder.c_str());
                        }),
                        LockExpect::Refused},
        GuardFolderCase{"fallback_of_another_user", InHome([](const std::string& cache, const std::string& folder) {
                          // The mode is already 0700 and only the owner is wrong. This can't be
                          // put right by a chmod, as a loose mode of our own folder can.
                          MakeFolder(cache, 0700);
                          MakeFolder(folder, 0700);
                          (void)::chown(folder.c_str(), 65534, 65534);
                        }),
                        LockExpect::Refused, nullptr, true},
        GuardFolderCase{"home_missing", [](const std::string& own, const std::string&) { OwnRuntime(0755)(own, ""); },
                        LockExpect::Refused},
        GuardFolderCase{"home_read_only", InHome([](const std::string& cache, const std::string&) {
                          ::chmod(cache.substr(0, cache.rfind('/')).c_str(), 0500);
                        }),
                        LockExpect::Refused, nullptr, false, true},
        // Without an absolute home there is no private place, never the working folder.
        GuardFolderCase{"no_home", OwnRuntime(0755), LockExpect::Refused, ""},
        GuardFolderCase{"relative_home", OwnRuntime(0755), LockExpect::Refused, "home"}),
    qx14::testing::RowName());

// The system's places come from the user's id alone: no environment variable moves them.
TEST(SystemGuardPlaces, AreTheRuntimeRootAndThePasswordDatabasesHome) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string own_home = pw->pw_dir;
  // Values that would lead somewhere else if they were read. The expectations below are the same
  // for each row.
  struct Case {
    const char* what;
    const char* runtime;  // XDG_RUNTIME_DIR
    const char* home;     // HOME
    const char* cache;    // XDG_CACHE_HOME
  } cases[] = {
      {"none set", nullptr, nullptr, nullptr},
      {"another runtime folder and home", "/tmp/elsewhere", "/tmp/other-home", "/tmp/other-cache"},
      {"a runtime folder open to others", "/tmp", "/", nullptr},
      {"relative ones", "run", "home", "cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EnvOverride runtime("XDG_RUNTIME_DIR", c.runtime);
    const EnvOverride home("HOME", c.home);
    const EnvOverride cache("XDG_CACHE_HOME", c.cache);
    // Called while the three overrides stand; they end with the loop body, so the next row starts
    // from the real environment.
    const GuardPlaces places = SystemGuardPlaces();
    EXPECT_EQ(places.runtime_root, "/run/user");
    EXPECT_EQ(places.home, own_home);
  }
}

// --- Locking ----------------------------------------------------------------------------------

TEST(TryLockFile, ALockHeldElsewhereIsBusyUntilItsHolderLetsGo) {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  // Starts as true so that the check below shows that a successful call clears it, and did not
  // just leave it alone.
  bool busy = true;
  std::string error;
  // The descriptor returned is the lock: it has to stay open as long as the lock is wanted, and
  // the caller closes it.
  const int first = TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error);
  ASSERT_GE(first, 0) << error;
  EXPECT_FALSE(busy);
  EXPECT_EQ(ModeOf(folder + "/x.lock") & 0777, 0600u);

  // flock belongs to the open file, so a second open in this process competes like another process.
  EXPECT_EQ(TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error), -1);
  // Nothing in this thread can release the first lock during the wait, so the call must come back
  // with -1, and "busy" tells this case from a failure.
  EXPECT_TRUE(busy);

  ::close(first);
  // Closing the only descriptor of the open file drops its flock. The file stays on the disk, so
  // this also shows that a leftover lock file alone does not block.
  const int again = TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error);
  EXPECT_GE(again, 0) << error;
  EXPECT_FALSE(busy);
  ::close(again);
}

// Something else in place of the lock file is a failure with its reason, never "busy": another
// user's file could be held by them for ever.
TEST(TryLockFile, RefusesWhatIsNoLockFileOfOurs) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> setup;
    // A part of the message that must appear, so that each row fails for its own reason and not
    // for some other one.
    const char* reason;
    bool needs_root;
  } cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "no regular file",
       false},
      {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "open", false},
      {"another user's file",
       [](const std::string& path) {
         ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       "belongs to another user", true},
  };
  // A row passed over with `continue` leaves no trace in the test's result, so it is said on
  // stderr.
  if (::geteuid() != 0) std::fprintf(stderr, "not root: the row of another user's file is left out\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // GTEST_SKIP would leave the whole test here and drop the rows still to come.
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    c.setup(folder + "/x.lock");
    // Set to true beforehand, so the check for false proves that the failing call wrote to it.
    bool busy = true;
    std::string error;
    EXPECT_EQ(TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error), -1);
    EXPECT_FALSE(busy);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(TryLockFile, RefusesASymlinkInPlaceOfTheLockFile) {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  const std::string target = folder + "/target";
  // The target does not exist. An open that followed the link and was allowed to create the file
  // would make it at the link's end, so the last check looks for that.
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/x.lock").c_str()), 0);
  bool busy = true;
  std::string error;
  EXPECT_EQ(TryLockFile(folder, "x.lock", kInstanceWaitMs, &busy, &error), -1);
  EXPECT_FALSE(busy);
  EXPECT_NE(error.find("open"), std::string::npos) << error;
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
}

// --- Whole starts -----------------------------------------------------------------------------

// The kernel reports the executable's path with symlinks resolved.
QString Real(const QString& path) { return QFileInfo(path).canonicalFilePath(); }
// The line a helper prints when it got the guard. The path must exist when this is called, since
// canonicalFilePath gives an empty string for a missing file.
QString HeldLine(const QString& path) { return QStringLiteral("held\t") + GuardName(Real(path)); }
// The line of a refused start has four fields divided by tabs: "box", the text, the guard's name
// as the title, and "error". The arg call with two values fills both places in one pass, so a
// percent sign with a digit in the text or path is not taken for a place marker.
QString BoxLine(const QString& path) {
  return QStringLiteral("box\t%1\t%2\terror").arg(QString::fromUtf8(kTextSecondInstance), GuardName(Real(path)));
}

// The helpers take the guard on places of the test: a runtime root with the user's private
// runtime folder in it, and a home.
class GuardAcrossProcesses : public ::testing::Test {
 protected:
  // Builds a private set of places for each test, so helpers of one test never meet the locks of
  // another, nor those of an instance the user really runs.
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    ASSERT_TRUE(places_.isValid());
    ASSERT_TRUE(guard_.isValid());
    ASSERT_TRUE(QDir().mkpath(OwnRuntime()));
    // mkpath makes the folder with the umask's mode, often 0755. The guard would pass over such a
    // folder and lock in the home, and the tests that look for the lock file here would fail.
    QFile::setPermissions(OwnRuntime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QDir().mkpath(Home()));
    env_ = QProcessEnvironment::systemEnvironment();
    // The variable points to a folder other than the guard's own places, so a guard that followed
    // it would put its lock elsewhere.
    env_.insert("XDG_RUNTIME_DIR", runtime_.path());
    // The places travel in env_, so each helper has to be started with env_ or a copy of it; one
    // started with the plain system environment would not get them.
    qx14::testing::GiveGuardPlaces(env_, RuntimeRoot(), Home());
  }
  QString RuntimeRoot() const { return guard_.path() + "/run-user"; }
  QString OwnRuntime() const { return RuntimeRoot() + "/" + QString::number(::geteuid()); }
  QString Home() const { return guard_.path() + "/home"; }

  // A copy of the helper at <places>/<relative>/guard_helper.
  QString CopyHelper(const QString& relative) {
    // A real copy is needed, since a symlink to the helper would be resolved to the one original
    // path and all the "places" would share a guard name.
    const QString folder = places_.path() + "/" + relative;
    EXPECT_TRUE(QDir().mkpath(folder));
    const QString copy = folder + "/guard_helper";
    // QFile::copy does not overwrite, so a second request for the same place has to reuse the copy
    // that is there.
    if (!QFileInfo::exists(copy)) {
      EXPECT_TRUE(QFile::copy(QStringLiteral(QX14_GUARD_HELPER), copy));
      QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner);
    }
    return copy;
  }

  // With "hold" the helper keeps the guard until Finish is called, without it the helper ends by
  // itself. The function returns void because the ASSERT macros need that.
  void Start(HelperProcess& p, const QString& program, bool hold) {
    p.Start(program, hold ? QStringList{"hold"} : QStringList{}, env_);
    ASSERT_TRUE(p.Started());
  }

  // A second start from `program` while a first one holds the guard, the second with `env`: what
  // it answers.
  QString SecondStartWith(const QString& program, const QProcessEnvironment& env) {
    HelperProcess first;
    Start(first, program, true);
    // Waiting for this line makes sure the first process has the guard before the second one
    // starts. ASSERT can't be used in a function that returns a value, so a failed first start
    // comes back as text that can't equal the expected line.
    if (first.NextLine() != HeldLine(program)) return "first start: " + first.Errors();
    HelperProcess second;
    // Goes past the fixture's own Start, which would use env_ and not the environment under test.
    second.Start(program, {}, env);
    const QString line = second.NextLine();
    second.Finish();
    // The first is let go only after the second has answered and ended. With both gone, the next
    // call for the same program finds the guard free.
    first.Finish();
    return line;
  }
  // The environments of other sessions, shells and users' tools: none of them moves the guard.
  std::vector<std::pair<const char*, QProcessEnvironment>> OtherEnvironments() {
    // Each result is a fresh copy of env_, so it keeps the guard's places and the changes of one
    // row do not reach the next. Only the first equals sign divides name and value: "HOME=/a=b"
    // sets HOME to "/a=b".
    const auto with = [this](const QStringList& set, const QStringList& unset) {
      QProcessEnvironment env = env_;
      for (const QString& pair : set) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
      for (const QString& name : unset) env.remove(name);
      return env;
    };
    // A folder that is fit for a lock, so a guard that followed XDG_RUNTIME_DIR would find no lock
    // in it and the second start would wrongly get through.
    const QString other = places_.path() + "/other-runtime";
    QDir().mkpath(other);
    QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString open = places_.path() + "/open-runtime";
    QDir().mkpath(open);
    // Qt keeps one hex digit each for owner, user, group and others, so 0x7777 gives read, write
    // and execute to all of them; octal 0777 would mean something else here.
    QFile::setPermissions(open, QFileDevice::Permissions(0x7777));
    const QString other_home = places_.path() + "/other-home";
    QDir().mkpath(other_home);
    return {
        {"another private runtime folder", with({"XDG_RUNTIME_DIR=" + other}, {})},
        {"no runtime folder", with({}, {"XDG_RUNTIME_DIR"})},
        {"a runtime folder open to others", with({"XDG_RUNTIME_DIR=" + open}, {})},
        {"another home and cache folder",
         with({"HOME=" + other_home, "XDG_CACHE_HOME=" + other_home + "/cache"}, {"XDG_RUNTIME_DIR"})},
    };
  }

  // Only the value of XDG_RUNTIME_DIR; the tests look for no lock here.
  QTemporaryDir runtime_;
  // Holds the copies of the helper and the folders that the other environments point to.
  QTemporaryDir places_;
  // Holds the runtime root and the home that the guard is told to use.
  QTemporaryDir guard_;
  QProcessEnvironment env_;
};

TEST_F(GuardAcrossProcesses, SecondStartFromTheSamePathIsRefusedAndTheFirstRunsOn) {
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  HelperProcess first;
  Start(first, program, true);
  // Besides the check itself this puts the two starts in order: the second must not begin before
  // the first is known to hold the guard.
  ASSERT_EQ(first.NextLine(), HeldLine(program)) << first.Errors().toStdString();

  HelperProcess second;
  Start(second, program, false);
  EXPECT_EQ(second.NextLine(), BoxLine(program)) << second.Errors().toStdString();
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_TRUE(second.RemainingLines().isEmpty());

  // Asked before Finish, which ends the first process: the refused start must not have disturbed
  // it.
  EXPECT_EQ(first.Process().state(), QProcess::Running);
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_TRUE(first.RemainingLines().isEmpty());

  // Once the first has ended, a new start from the path runs.
  HelperProcess third;
  Start(third, program, false);
  EXPECT_EQ(third.NextLine(), HeldLine(program));
  EXPECT_EQ(third.Finish(), 0);
}

// The guard's folder comes from the user's id: a second start from the same path is refused
// whatever its environment says.
TEST_F(GuardAcrossProcesses, ASecondStartIsRefusedWhateverItsEnvironmentSays) {
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  for (const auto& [what, env] : OtherEnvironments()) {
    SCOPED_TRACE(what);
    EXPECT_EQ(SecondStartWith(program, env), BoxLine(program));
  }
  // Looked up after the helpers have ended, so the file outlives its holders. Its presence says
  // where the guard locked, not that somebody holds the lock.
  EXPECT_TRUE(QFileInfo::exists(OwnRuntime() + "/" + QString::fromStdString(LockFileName(GuardName(Real(program))))));
}

TEST_F(GuardAcrossProcesses, AKilledFirstInstanceDoesNotBlockTheNextStart) {
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  HelperProcess first;
  Start(first, program, true);
  ASSERT_EQ(first.NextLine(), HeldLine(program));
  // The kernel closes the files of a killed process and so drops its flock; no cleanup by the
  // program is needed.
  first.Process().kill();  // SIGKILL: no exit step runs
  // Without this wait the next start could run while the killed process still has the lock, and be
  // refused.
  ASSERT_TRUE(first.Process().waitForFinished(HelperProcess::kWaitMs));

  HelperProcess next;
  Start(next, program, false);
  EXPECT_EQ(next.NextLine(), HeldLine(program)) << next.Errors().toStdString();
  EXPECT_EQ(next.Finish(), 0);
}

// Without a private runtime folder of the user the guard's lock goes to the cache folder in the
// home: the guard still works there, and a place that will not do is said with its reason, never
// as a second start.
class GuardWithoutRuntimeFolder : public GuardAcrossProcesses {
 protected:
  void SetUp() override {
    GuardAcrossProcesses::SetUp();
    // Done after the base setup, which makes the folder. The runtime root stays, as it would for a
    // user who has no runtime folder in it.
    ASSERT_TRUE(QDir(OwnRuntime()).removeRecursively());
  }
  QString Cache() const { return Home() + "/.cache"; }
  QString Folder() const { return Cache() + "/qx14flash-" + QString::number(::geteuid()); }
};

TEST_F(GuardWithoutRuntimeFolder, ASecondStartIsRefusedWhateverItsEnvironmentSays) {
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  for (const auto& [what, env] : OtherEnvironments()) {
    SCOPED_TRACE(what);
    EXPECT_EQ(SecondStartWith(program, env), BoxLine(program));
  }
  EXPECT_TRUE(QFileInfo::exists(Folder() + "/" + QString::fromStdString(LockFileName(GuardName(Real(program))))));
}

TEST_F(GuardWithoutRuntimeFolder, TheGuardHoldsInTheCacheFolder) {
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  HelperProcess first;
  Start(first, program, true);
  ASSERT_EQ(first.NextLine(), HeldLine(program)) << first.Errors().toStdString();
  EXPECT_TRUE(QFileInfo::exists(Folder() + "/" + QString::fromStdString(LockFileName(GuardName(Real(program))))));
  // The guard had to make this folder itself, as the home starts out empty.
  EXPECT_EQ(ModeOf(Folder().toStdString()) & 0777, 0700u);

  HelperProcess second;
  Start(second, program, false);
  EXPECT_EQ(second.NextLine(), BoxLine(program)) << second.Errors().toStdString();
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_EQ(first.Finish(), 0);
}

TEST_F(GuardWithoutRuntimeFolder, AnUnusableFolderIsSaidAndIsNoSecondStart) {
  const std::string cache = Cache().toStdString();
  const std::string folder = Folder().toStdString();
  struct Case {
    const char* what;
    // The functions refer to the two path strings above, which live longer than the table. Each
    // one starts from a home without a cache folder.
    std::function<void()> setup;
    bool needs_mode_bits;
  } cases[] = {
      {"the cache folder is a file", [&] { ::close(::open(cache.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
      {"the folder is a symlink",
       [&] {
         ::mkdir(cache.c_str(), 0700);
         ::mkdir((cache + "/elsewhere").c_str(), 0700);
         (void)::symlink((cache + "/elsewhere").c_str(), folder.c_str());
       },
       false},
      {"the folder is a file",
       [&] {
         ::mkdir(cache.c_str(), 0700);
         ::close(::open(folder.c_str(), O_CREAT | O_WRONLY, 0600));
       },
       false},
      {"the cache folder is read-only",
       [&] {
         ::mkdir(cache.c_str(), 0700);
         ::chmod(cache.c_str(), 0500);
       },
       true},
  };
  const QString program = QStringLiteral(QX14_GUARD_HELPER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_mode_bits && ::geteuid() == 0) continue;  // mode bits do not stop root
    c.setup();
    HelperProcess start;
    Start(start, program, false);
    const QString line = start.NextLine();
    // The start must report that the guard failed, name the place in the cache folder and end with
    // the program's guard name. Taking a broken folder for a running instance would send the user
    // looking for a window that doesn't exist.
    EXPECT_TRUE(line.startsWith(QStringLiteral("box\t") + QString::fromUtf8(kTextGuardFailed))) << line.toStdString();
    EXPECT_TRUE(line.contains(Cache())) << line.toStdString();
    EXPECT_FALSE(line.contains(QString::fromUtf8(kTextSecondInstance))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral("\t") + GuardName(Real(program)) + QStringLiteral("\terror")));
    EXPECT_EQ(start.Finish(), 0);
    ::chmod(cache.c_str(), 0700);
    ::unlink(folder.c_str());
    ::unlink(cache.c_str());
    // The rows share one home, so each must leave it as it was. The mode is given back first, then
    // the inner link or file and a cache that is itself a file are unlinked, and what is left as a
    // folder goes here with its content.
    QDir(Cache()).removeRecursively();
  }
}

// Two starts at once, from two places: the second is refused exactly when both paths give the
// same guard name.
TEST_F(GuardAcrossProcesses, PlacesShareTheGuardOnlyWhenTheirNamesAgree) {
  // Three folders of 200 characters and two slashes make 602 characters. Each part stays below the
  // 255 bytes a single name may have, while the whole is meant to reach past the guard's buffer.
  const QString deep = QString(200, QLatin1Char('d')) + "/" + QString(200, QLatin1Char('e')) + "/" +
                       QString(200, QLatin1Char('f'));
  // With `deep` in front, "/a" and "/b" lie beyond the cut and both names come out equal; with
  // "a/" and "b/" in front the difference comes early and is kept. On Linux a backslash is a plain
  // character, so "x\y" is one folder and "x/y" two, yet both give the same name once the
  // backslash is turned.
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
    // A start that gets through prints its own held line while the first still holds its guard, so
    // the two really run side by side.
    EXPECT_EQ(second.NextLine(), c.refused ? BoxLine(second_program) : HeldLine(second_program))
        << second.Errors().toStdString();
    EXPECT_EQ(second.Finish(), 0);
    // Ends the first only after the second has been judged; ending it sooner could free the guard
    // and let a start through that should be refused.
    EXPECT_EQ(first.Finish(), 0);
  }
}

}  // namespace
}  // namespace qx14

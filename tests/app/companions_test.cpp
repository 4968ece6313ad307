// Ending the companion programs: which processes count as one, and real dummy processes (copies
// of sleep under a companion's name) ended by force while others are left alone.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/companions.h"

namespace qx14 {
namespace {

namespace fs = std::filesystem;

// Checks which processes count as a companion program, and that ending the companions hits those
// and nothing else. The table hands IsProgramProcess plain strings, so the matching rules are
// tested without starting a process. The later tests fork real children, call TerminateCompanions
// and read from the wait status which signal ended each child, if one did. The fixture keeps a
// temporary folder for the renamed copies and a list of children that TearDown kills and reaps, so
// a test takes a child off that list once it has reaped it itself.
TEST(IsProgramProcess, MatchesByKernelNameExecutableOrArgv0IgnoringCase) {
  struct Case {
    const char* what;
    const char* program;
    // The kernel keeps at most 15 characters of a process name. QXmeterLonger14.exe therefore
    // shows as QXmeterLonger14 and must still match, while QXmeter14.exe.bak shows as
    // QXmeter14.exe.b and must not.
    const char* comm;
    const char* exe;
    const char* argv0;
    bool match;
  } cases[] = {
      {"kernel name", "QXmeter14.exe", "QXmeter14.exe", "/usr/lib/wine/wine64-preloader", "wine", true},
      {"kernel name in other case", "QXmeter14.exe", "qxmeter14.EXE", "", "", true},
      {"kernel name cut to 15 characters", "QXmeterLonger14.exe", "QXmeterLonger14", "", "", true},
      {"executable base name", "QXmeter10.exe", "sleep", "/home/u/bin/QXmeter10.exe", "", true},
      {"argv[0] as a Windows path", "QXmeter10.exe", "sleep", "/usr/bin/sleep", "C:\\x\\QXmeter10.exe", true},
      {"argv[0] as a Unix path", "QXmeter12.exe", "sleep", "/usr/bin/sleep", "/opt/q/QXmeter12.exe", true},
      {"argv[0] bare", "QXmeter11.exe", "x", "", "qxmeter11.exe", true},
      {"other model", "QXmeter14.exe", "QXmeter99.exe", "/t/QXmeter99.exe", "QXmeter99.exe", false},
      {"longer name", "QXmeter14.exe", "QXmeter14.exe.b", "/t/QXmeter14.exe.bak", "/t/QXmeter14.exe.bak", false},
      {"name inside a longer one", "QXmeter14.exe", "xQXmeter14.exe", "/t/xQXmeter14.exe", "", false},
      {"without the extension", "QXmeter14.exe", "QXmeter14", "/t/QXmeter14", "QXmeter14", false},
      {"a folder of that name", "QXmeter14.exe", "sleep", "/t/QXmeter14.exe/sleep", "/t/QXmeter14.exe/sleep", false},
      {"nothing known", "QXmeter14.exe", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsProgramProcess(c.program, c.comm, c.exe, c.argv0), c.match);
  }
}

std::string Argv0Of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The arguments in cmdline are separated by NUL bytes, so argv[0] ends at the first one. For a
  // process that is gone the text is empty, find gives npos and the result is empty too.
  return all.substr(0, all.find('\0'));
}

// Starts `path` with the given argv[0] and returns once the exec has happened.
pid_t Spawn(const std::string& path, const std::string& argv0, uid_t as_user = static_cast<uid_t>(-1)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group changes first, because after setuid to an ordinary user the child would no longer
    // be allowed to change it. The default of -1 keeps the caller's user.
    if (as_user != static_cast<uid_t>(-1) && (::setgid(as_user) != 0 || ::setuid(as_user) != 0)) ::_exit(126);
    char* const argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("300"), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  // Until the exec the child still shows this test's own command line, so the new argv[0] proves
  // the exec is done. Without the wait TerminateCompanions could look before the child has its
  // name.
  for (int i = 0; i < 10000 && Argv0Of(pid) != argv0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Argv0Of(pid), argv0) << "did not start: " << path;
  return pid;
}

// The signal that ended `pid`, or 0 if it ended otherwise.
int EndingSignal(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A process that was not signalled ends by the SIGTERM sent now; one that had been sent SIGKILL
// before reports SIGKILL whatever comes later.
int SignalAfterTerm(pid_t pid) {
  ::kill(pid, SIGTERM);
  return EndingSignal(pid);
}

// For a process that should be ending: waits a generous while for it, then ends it with SIGTERM
// so that a process nobody signalled fails the test instead of hanging it.
int SignalOfEnding(pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child still runs. A match also reaps the child, so
    // its pid must not be waited for again.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return SignalAfterTerm(pid);
}

class CompanionTermination : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx14-companions-XXXXXX";
    // mkdtemp writes the final name into the array itself, which is why the pattern is no string
    // literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // mkdtemp makes the folder with mode 0700; a copy run as another user can be reached only if
    // others may enter the folder.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (pid_t pid : leftovers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // A copy of sleep under another name (made once: a running copy cannot be overwritten).
  std::string Copy(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    if (fs::exists(path)) return path;
    fs::copy_file("/bin/sleep", path);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }

  pid_t Track(pid_t pid) {
    leftovers_.push_back(pid);
    return pid;
  }
  // Call this once the child is reaped: its pid may be given to a new process, which TearDown
  // would then kill.
  void Forget(pid_t pid) { std::erase(leftovers_, pid); }

  std::string dir_;
  std::vector<pid_t> leftovers_;
};

TEST_F(CompanionTermination, EndsEveryCompanionByForceAndLeavesOtherProgramsAlone) {
  struct Dummy {
    const char* what;
    std::string path;
    std::string argv0;
    bool ended;
    pid_t pid = 0;
  };
  std::vector<Dummy> dummies = {
      {"copy named like a companion", Copy("QXmeter14.exe"), "", true},
      {"second instance of it", Copy("QXmeter14.exe"), "", true},
      {"other case", Copy("qxmeter12.EXE"), "", true},
      {"argv[0] of a Windows program", "/bin/sleep", "C:\\x\\QXmeter10.exe", true},
      {"fourth companion by argv[0]", "/bin/sleep", "/opt/meters/QXmeter11.exe", true},
      {"other model", Copy("QXmeter99.exe"), "", false},
      {"longer name", Copy("QXmeter14.exe.bak"), "", false},
      {"plain sleep", "/bin/sleep", "sleep", false},
  };
  for (Dummy& d : dummies) {
    // A row with no argv0 runs under its own path, so kernel name, executable and argv[0] all
    // carry the name. The /bin/sleep rows with a companion's argv[0] can match by that alone.
    if (d.argv0.empty()) d.argv0 = d.path;
    d.pid = Track(Spawn(d.path, d.argv0));
  }

  TerminateCompanions();

  for (Dummy& d : dummies) {
    SCOPED_TRACE(d.what);
    // A dummy that should end must report SIGKILL. The others get their first signal only here, so
    // SIGTERM as the result proves that TerminateCompanions left them running.
    EXPECT_EQ(d.ended ? SignalOfEnding(d.pid) : SignalAfterTerm(d.pid), d.ended ? SIGKILL : SIGTERM);
    Forget(d.pid);
  }
}

TEST_F(CompanionTermination, NeverEndsTheCallingProcess) {
  // The call is made in a forked child, so a wrong kill would end that child and not the test
  // program.
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "QXmeter14.exe", 0, 0, 0);
    // The child now bears a companion's kernel name, so it reaches the exit with 0 only if the
    // calling process is left out.
    TerminateCompanions();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_F(CompanionTermination, LeavesProcessesOfOtherUsersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const pid_t other = Track(Spawn(Copy("QXmeter14.exe"), dir_ + "/QXmeter14.exe", 65534));
  TerminateCompanions();
  // Root may signal this process and its name matches, so only its owner can have spared it from
  // SIGKILL.
  EXPECT_EQ(SignalAfterTerm(other), SIGTERM);
  Forget(other);
}

}  // namespace
}  // namespace qx14

#include "app/companions.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace qx14 {
namespace {

// The kernel keeps at most 15 characters of a process name.
constexpr std::size_t kCommLength = 15;

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Up to 4 KiB of a small /proc file; empty if it cannot be read (the process may be gone).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while (text.size() < sizeof buffer && (n = ::read(fd, buffer, sizeof buffer - text.size())) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The real user of a process, from the "Uid:" line of its status; false if unreadable.
bool ProcessUser(const std::string& dir, uid_t* uid) {
  const std::string status = ReadProcFile(dir + "/status");
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

bool IsProgramProcess(std::string_view program, std::string_view comm, std::string_view exe,
                      std::string_view argv0) {
  if (program.empty()) return false;
  if (!comm.empty() && SameName(comm, program.substr(0, kCommLength))) return true;
  if (!exe.empty() && SameName(BaseName(exe), program)) return true;
  if (!argv0.empty() && SameName(BaseName(argv0), program)) return true;
  return false;
}

namespace {

// Sends SIGKILL to every process of this user, never this one, that runs one of `programs`:
// all of the first program's processes, then the second's, and so on. One pass over /proc
// serves all names. Returns how many were signalled.
int KillPrograms(std::span<const std::string_view> programs) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  std::vector<std::vector<pid_t>> found(programs.size());
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    uid_t owner = 0;
    if (!ProcessUser(dir, &owner) || owner != user) continue;

    std::string comm = ReadProcFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    char exe[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
    std::string_view exe_path(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced while running
    if (exe_path.ends_with(kDeleted)) exe_path.remove_suffix(kDeleted.size());
    const std::string cmdline = ReadProcFile(dir + "/cmdline");
    const std::string_view argv0(cmdline.c_str());  // up to the first NUL

    for (std::size_t i = 0; i < programs.size(); ++i) {
      if (IsProgramProcess(programs[i], comm, exe_path, argv0)) {
        found[i].push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(proc);

  int signalled = 0;
  for (const std::vector<pid_t>& pids : found) {
    for (const pid_t pid : pids) {
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
  }
  return signalled;
}

}  // namespace

int KillProgram(std::string_view program) { return KillPrograms({&program, 1}); }

void TerminateCompanions() {
  std::array<std::string_view, kCompanionPrograms.size()> programs;
  std::copy(kCompanionPrograms.begin(), kCompanionPrograms.end(), programs.begin());
  KillPrograms(programs);
}

}  // namespace qx14

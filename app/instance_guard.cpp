#include "app/instance_guard.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/port.h"

namespace qx14 {

QString ModulePathName;
int InstanceLock = -1;
int InstanceReleaseCount = 0;
std::string InstanceGuardError;

namespace {

// Reads errno, so it has to run right after the failed call, before anything else can overwrite
// the value.
std::string Reason(const char* call, const std::string& what) {
  return std::string(call) + " " + what + ": " + std::strerror(errno);
}

}  // namespace

// Folder checks go through a descriptor opened without following symlinks, so what is checked is
// what is used.
bool UsableFolder(const std::string& path, uid_t uid, bool fix_mode, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0) {
      *error = "folder " + path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is no folder");
    } else {
      errno = err;
      *error = Reason("open", path);
    }
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = Reason("fstat", path);
  } else if (st.st_uid != uid) {
    *error = "folder " + path + " belongs to another user";
    ok = false;
  } else if ((st.st_mode & 077) != 0) {
    if (!fix_mode) {
      *error = "folder " + path + " is open to other users";
      ok = false;
    } else if (::fchmod(fd, 0700) != 0) {
      *error = Reason("fchmod", path);
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

namespace {

// `runtime_dir` when it will do, else <fallback_parent>/qx14flash-<uid>; `runtime_name` names the
// first in the reason when both are refused.
std::string FolderFor(uid_t uid, const char* runtime_dir, const char* runtime_name, const std::string& fallback_parent,
                      std::string* error) {
  std::string runtime_why;
  if (runtime_dir && runtime_dir[0] == '/') {
    if (UsableFolder(runtime_dir, uid, false, &runtime_why)) return runtime_dir;
  }
  // Both reasons, when the runtime folder was there and refused too.
  const auto refuse = [&](const std::string& why) {
    if (error) *error = runtime_why.empty() ? why : why + " (and " + runtime_name + ": " + runtime_why + ")";
    return std::string();
  };
  if (fallback_parent.empty() || fallback_parent[0] != '/') return refuse("no home folder for the lock files");
  if (::mkdir(fallback_parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse(Reason("mkdir", fallback_parent));
  }
  const std::string folder = fallback_parent + "/qx14flash-" + std::to_string(uid);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(Reason("mkdir", folder));
  std::string why;
  if (!UsableFolder(folder, uid, true, &why)) return refuse(why);
  return folder;
}

}  // namespace

QString GuardName(const QString& path) {
  // Paths that agree in their first 511 characters get the same name and therefore the same lock.
  QString name = path.left(kModulePathCapacity - 1);
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return name;
}

std::string LockFolder(const char* runtime_dir, const std::string& fallback_parent, std::string* error) {
  return FolderFor(::geteuid(), runtime_dir, "XDG_RUNTIME_DIR", fallback_parent, error);
}

GuardPlaces SystemGuardPlaces() {
  const passwd* pw = ::getpwuid(::geteuid());
  return {kRuntimeRoot, pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string()};
}

std::string GuardFolder(uid_t uid, const GuardPlaces& places, std::string* error) {
  const std::string runtime = places.runtime_root + "/" + std::to_string(uid);
  const std::string home = places.home;
  // A home that is no absolute path has no private place: no folder, never the working one.
  const std::string parent = !home.empty() && home[0] == '/' ? (home == "/" ? "" : home) + "/.cache" : std::string();
  return FolderFor(uid, places.runtime_root.empty() ? nullptr : runtime.c_str(), "the runtime folder", parent, error);
}

std::string UserHome() {
  if (const char* env = std::getenv("HOME"); env && env[0] == '/') return env;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

std::string LockFallbackParent() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return cache;
  const std::string home = UserHome();
  return home.empty() ? std::string() : home + "/.cache";
}

std::string DefaultLockFolder(std::string* error) {
  return LockFolder(std::getenv("XDG_RUNTIME_DIR"), LockFallbackParent(), error);
}

std::string LockFileName(const QString& guard_name) {
  // The digest is 64 hex digits for a path of any length, so the file name has a fixed 79
  // characters.
  const QByteArray hash = QCryptographicHash::hash(guard_name.toUtf8(), QCryptographicHash::Sha256).toHex();
  return "qx14flash-" + hash.toStdString() + ".lock";
}

namespace {

// Opens (creating) the lock file at `path` and checks it: a file that someone else put there could
// be held by them for ever. -1 on failure, `error` says why.
int OpenLockFile(const std::string& path, struct stat* st, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = Reason("open", path);
    return -1;
  }
  std::string refused;
  if (::fstat(fd, st) != 0) {
    refused = Reason("fstat", path);
  } else if (!S_ISREG(st->st_mode)) {
    refused = "lock file " + path + " is no regular file";
  } else if (st->st_uid != ::geteuid()) {
    refused = "lock file " + path + " belongs to another user";
  }
  if (refused.empty()) return fd;
  if (error) *error = refused;
  ::close(fd);
  return -1;
}

}  // namespace

int TryLockFile(const std::string& folder, const std::string& file_name, int wait_ms, bool* busy, std::string* error) {
  if (busy) *busy = false;
  const std::string path = folder + "/" + file_name;
  struct stat st {};
  int fd = OpenLockFile(path, &st, error);
  if (fd < 0) return -1;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A holder that let go may have removed the file after it was opened here (the simulated
      // instruments' locks go so): this lock is then on a file that nobody else will open. The
      // name's file now is the one to lock.
      struct stat named {};
      if (::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) return fd;
      ::close(fd);
      fd = OpenLockFile(path, &st, error);
      if (fd < 0) return -1;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      if (error) *error = Reason("flock", path);
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (busy) *busy = true;
      if (error) *error = "held by another instance: " + path;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
  }
  ::close(fd);
  return -1;
}

bool IsSecondInstance() { return IsSecondInstance(SystemGuardPlaces()); }

bool IsSecondInstance(const GuardPlaces& places) {
  InstanceGuardError.clear();
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) std::fprintf(stderr, "qx14flash: %s\n", Reason("readlink", "/proc/self/exe").c_str());
  ModulePathName = GuardName(n > 0 ? QFile::decodeName(QByteArray(buffer, static_cast<int>(n))) : QString());
  // No path gives no name, and a lock without a name is nobody else's: this start goes on.
  if (ModulePathName.isEmpty()) return false;

  std::string error;
  const std::string folder = GuardFolder(::geteuid(), places, &error);
  bool busy = false;
  if (!folder.empty()) {
    InstanceLock = TryLockFile(folder, LockFileName(ModulePathName), kInstanceWaitMs, &busy, &error);
  }
  if (InstanceLock < 0 && !busy) {
    InstanceGuardError = error;
    std::fprintf(stderr, "qx14flash: %s\n", error.c_str());
  }
  return InstanceLock < 0;
}

void ReportSecondInstance() {
  const QString text = InstanceGuardError.empty()
                           ? QString::fromUtf8(kTextSecondInstance)
                           : QString::fromUtf8(kTextGuardFailed) + QString::fromStdString(InstanceGuardError);
  MessageBox(text, ModulePathName, BoxIcon::Error);
}

void ReleaseInstance() {
  if (InstanceLock < 0) return;
  // An explicit unlock frees the lock even if a forked child still shares the open file; close
  // alone would not.
  if (InstanceReleaseCount > 0) ::flock(InstanceLock, LOCK_UN);
  ::close(InstanceLock);
  InstanceLock = -1;
}

}  // namespace qx14

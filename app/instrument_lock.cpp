#include "app/instrument_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <cstring>

#include "app/instance_guard.h"

namespace qx14 {

std::string InstrumentLockFileName(const std::string& key) {
  const QByteArray hash =
      QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex();
  return "qx14-instrument-" + hash.toStdString() + ".lock";
}

int TryLockNode(const std::string& node, bool* busy, std::string* error) {
  if (busy) *busy = false;
  // Read-only and non-blocking: the descriptor only carries the lock, the link opens its own.
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "open " + node + ": " + std::strerror(errno);
    return -1;
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return fd;
  // close may change errno, so the reason flock failed is saved first.
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    if (busy) *busy = true;
    if (error) *error = "instrument " + node + " is held by another program";
  } else if (error) {
    *error = "flock " + node + ": " + std::strerror(err);
  }
  return -1;
}

InstrumentLocks::InstrumentLocks() : folder_found_(false) {}

InstrumentLocks::InstrumentLocks(std::string folder) : folder_found_(true), folder_(std::move(folder)) {}

InstrumentLocks::~InstrumentLocks() {
  for (const auto& [key, held] : held_) LetGo(held);
}

void InstrumentLocks::LetGo(const Held& held) {
  // Removed while still locked, and only while its name is still this file: whoever opened it
  // meanwhile finds it gone once it has the lock, and takes a new one (TryLockFile).
  if (!held.file.empty()) {
    struct stat named {};
    struct stat locked {};
    if (::stat(held.file.c_str(), &named) == 0 && ::fstat(held.fd, &locked) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      ::unlink(held.file.c_str());
    }
  }
  ::flock(held.fd, LOCK_UN);
  ::close(held.fd);
}

LockResult InstrumentLocks::Acquire(const std::string& key, const std::string& node, std::string* error) {
  if (held_.count(key) > 0) return LockResult::Held;
  bool busy = false;
  std::string why;
  int fd = -1;
  std::string file;
  if (!node.empty()) {
    fd = TryLockNode(node, &busy, &why);
  } else {
    if (!folder_found_) {
      folder_ = DefaultLockFolder(&folder_error_);
      folder_found_ = true;
    }
    if (folder_.empty()) {
      if (error) *error = folder_error_.empty() ? "no lock folder" : folder_error_;
      return LockResult::Failed;
    }
    fd = TryLockFile(folder_, InstrumentLockFileName(key), 0, &busy, &why);
    if (fd < 0 && busy) why = "instrument " + key + " " + why;
    file = folder_ + "/" + InstrumentLockFileName(key);
  }
  if (fd >= 0) {
    held_[key] = {fd, file};
    return LockResult::Held;
  }
  if (error) *error = why;
  return busy ? LockResult::Busy : LockResult::Failed;
}

void InstrumentLocks::Release(const std::string& key) {
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  LetGo(it->second);
  held_.erase(it);
}

}  // namespace qx14

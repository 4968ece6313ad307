#include "app/instrument_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <cstdlib>

#include "app/instance_guard.h"

namespace qx14 {

std::string InstrumentLockFileName(const std::string& key) {
  const QByteArray hash =
      QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex();
  return "qx14-instrument-" + hash.toStdString() + ".lock";
}

InstrumentLocks::InstrumentLocks() : folder_(LockFolder(std::getenv("XDG_RUNTIME_DIR"), "/tmp", &folder_error_)) {}

InstrumentLocks::InstrumentLocks(std::string folder) : folder_(std::move(folder)) {}

InstrumentLocks::~InstrumentLocks() {
  for (const auto& [key, fd] : held_) ::close(fd);
}

LockResult InstrumentLocks::Acquire(const std::string& key, std::string* error) {
  if (held_.count(key) > 0) return LockResult::Held;
  if (folder_.empty()) {
    if (error) *error = folder_error_.empty() ? "no lock folder" : folder_error_;
    return LockResult::Failed;
  }
  bool busy = false;
  std::string why;
  const int fd = TryLockFile(folder_, InstrumentLockFileName(key), 0, &busy, &why);
  if (fd >= 0) {
    held_[key] = fd;
    return LockResult::Held;
  }
  if (error) *error = busy ? "instrument " + key + " " + why : why;
  return busy ? LockResult::Busy : LockResult::Failed;
}

void InstrumentLocks::Release(const std::string& key) {
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  ::flock(it->second, LOCK_UN);
  ::close(it->second);
  held_.erase(it);
}

}  // namespace qx14

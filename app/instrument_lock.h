#pragma once
// The per-instrument lock that the window and qx14ctl both take while they talk to an instrument:
// an flock on a file named after the instrument's key (its sysfs path), in the same private
// folder as the instance guard's lock. The kernel drops it when the process ends, however it ends.

#include <map>
#include <string>

#include "service/attach.h"

namespace qx14 {

// The lock file's name for an instrument key.
std::string InstrumentLockFileName(const std::string& key);

class InstrumentLocks : public InstrumentGuard {
 public:
  // The folder as the instance guard finds it: $XDG_RUNTIME_DIR, else a private one under /tmp.
  InstrumentLocks();
  explicit InstrumentLocks(std::string folder);
  ~InstrumentLocks() override;
  InstrumentLocks(const InstrumentLocks&) = delete;
  InstrumentLocks& operator=(const InstrumentLocks&) = delete;

  LockResult Acquire(const std::string& key, std::string* error) override;
  void Release(const std::string& key) override;
  bool Holds(const std::string& key) const { return held_.count(key) > 0; }

 private:
  std::string folder_;
  std::string folder_error_;
  std::map<std::string, int> held_;  // key -> locked descriptor
};

}  // namespace qx14

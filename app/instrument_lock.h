#pragma once
// The per-instrument lock that the window and qx14ctl both take while they talk to an instrument:
// an flock on a descriptor of our own opened on the instrument's device node. Every process of
// every user that can open the node sees the same lock, whatever its environment, and the kernel
// drops it when the process ends, however it ends. A simulated instrument has no node: its lock is
// a file named after its key in the private lock folder of the session, removed again with the
// lock (every plug of a simulated instrument brings a new key).

#include <map>
#include <string>

#include "service/attach.h"

namespace qx14 {

// The lock file's name for a simulated instrument's key.
std::string InstrumentLockFileName(const std::string& key);

// Opens `node` (never creating it) and tries its lock once. Returns the descriptor holding the
// lock; -1 when another open file holds it (`busy` true) or on failure (`error` says why).
int TryLockNode(const std::string& node, bool* busy, std::string* error);

class InstrumentLocks : public InstrumentGuard {
 public:
  // Simulated instruments' locks go into DefaultLockFolder, found at the first of them.
  InstrumentLocks();
  explicit InstrumentLocks(std::string folder);
  ~InstrumentLocks() override;
  InstrumentLocks(const InstrumentLocks&) = delete;
  InstrumentLocks& operator=(const InstrumentLocks&) = delete;

  LockResult Acquire(const std::string& key, const std::string& node, std::string* error) override;
  // Lets the lock go; a simulated instrument's lock file goes with it.
  void Release(const std::string& key) override;
  bool Holds(const std::string& key) const { return held_.count(key) > 0; }

 private:
  struct Held {
    int fd;            // the locked descriptor
    std::string file;  // the lock file of a simulated instrument; empty for a node
  };
  static void LetGo(const Held& held);

  bool folder_found_;
  std::string folder_;
  std::string folder_error_;
  std::map<std::string, Held> held_;
};

}  // namespace qx14

// The per-instrument lock: a real instrument is locked on its device node, whatever folder or
// environment a program has; a simulated one in the private lock folder. A lock that cannot be
// taken for another reason than another holder is Failed with that reason, never Busy.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/instance_guard.h"
#include "app/instrument_lock.h"
#include "device/commands.h"
#include "service/attach.h"
#include "service/instrument_session.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/session_rig.h"

namespace qx14 {

void PrintTo(LockResult r, std::ostream* os) {
  *os << (r == LockResult::Held ? "Held" : r == LockResult::Busy ? "Busy" : "Failed");
}

namespace {

const std::string kKey = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:FF4D:F538.0007/hidraw/hidraw3";

class InstrumentLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    // A regular file stands in for /dev/hidraw3: flock treats both alike.
    node_ = root_ + "/hidraw3";
    ::close(::open(node_.c_str(), O_CREAT | O_WRONLY, 0600));
  }
  // A private folder, as two programs with different environments find theirs.
  std::string Folder(const std::string& name) const {
    const std::string folder = root_ + "/" + name;
    ::mkdir(folder.c_str(), 0700);
    return folder;
  }

  QTemporaryDir dir_;
  std::string root_;
  std::string node_;
};

TEST_F(InstrumentLock, ProgramsWithDifferentFoldersShareTheLockOfOneNode) {
  // The window with a runtime folder, and qx14ctl from cron or sudo without one.
  InstrumentLocks window(Folder("run-user"));
  InstrumentLocks ctl(Folder("cache-root"));
  std::string error;
  ASSERT_EQ(window.Acquire(kKey, node_, &error), LockResult::Held) << error;
  EXPECT_EQ(ctl.Acquire(kKey, node_, &error), LockResult::Busy);
  EXPECT_FALSE(ctl.Holds(kKey));
  // The key plays no part: the node is the instrument.
  EXPECT_EQ(ctl.Acquire("another key", node_, &error), LockResult::Busy);

  window.Release(kKey);
  EXPECT_EQ(ctl.Acquire(kKey, node_, &error), LockResult::Held) << error;
  EXPECT_EQ(window.Acquire(kKey, node_, &error), LockResult::Busy);
}

TEST_F(InstrumentLock, ALockOnTheNodeIsSeenAsAnotherProgramsLock) {
  // What another process has: an open file of its own on the node, locked.
  const int other = ::open(node_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  InstrumentLocks locks(Folder("run"));
  std::string error;
  EXPECT_EQ(locks.Acquire(kKey, node_, &error), LockResult::Busy);
  EXPECT_NE(error.find(node_), std::string::npos) << error;
  ::close(other);  // as when that process ends, however it ends
  EXPECT_EQ(locks.Acquire(kKey, node_, &error), LockResult::Held) << error;
  // Never made anything in the folder: the node alone is locked.
  EXPECT_EQ(::rmdir((root_ + "/run").c_str()), 0);
}

TEST_F(InstrumentLock, ANodeThatCannotBeLockedIsFailedWithItsReason) {
  struct Case {
    const char* what;
    std::string node;
    const char* reason;
    bool needs_mode_bits;
  } cases[] = {
      {"node gone", root_ + "/hidraw9", "No such file or directory", false},
      {"a file where a folder should be", node_ + "/hidraw3", "Not a directory", false},
      {"no permission", root_ + "/hidraw-0000", "Permission denied", true},
  };
  ::close(::open(cases[2].node.c_str(), O_CREAT | O_WRONLY, 0000));
  InstrumentLocks locks(Folder("run"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_mode_bits && ::geteuid() == 0) continue;  // mode bits do not stop root
    std::string error;
    EXPECT_EQ(locks.Acquire(kKey, c.node, &error), LockResult::Failed);
    EXPECT_NE(error.find(c.node), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(locks.Holds(kKey));
    // Nothing is made at the node's path.
    struct stat st {};
    if (std::string(c.reason) != "Permission denied") {
      EXPECT_NE(::lstat(c.node.c_str(), &st), 0);
    }
  }
}

TEST_F(InstrumentLock, ASimulatedInstrumentIsLockedInTheFolder) {
  const std::string folder = Folder("run");
  InstrumentLocks first(folder);
  InstrumentLocks second(folder);
  std::string error;
  ASSERT_EQ(first.Acquire("sim-1", "", &error), LockResult::Held) << error;
  EXPECT_EQ(second.Acquire("sim-1", "", &error), LockResult::Busy);
  EXPECT_EQ(second.Acquire("sim-2", "", &error), LockResult::Held) << error;
  struct stat st {};
  EXPECT_EQ(::stat((folder + "/" + InstrumentLockFileName("sim-1")).c_str(), &st), 0);
}

// The attachment gives an unplugged instrument's lock back: a re-plug on the same node (a new
// device file there) is locked anew, so that another program finds it busy.
TEST_F(InstrumentLock, AReplugOnTheSameNodeIsLockedAnew) {
  InstrumentLocks window(Folder("run-user"));
  testing::SessionRig<testing::FakePanel, testing::ScriptedBackend> rig(&window);
  testing::ScriptedBackend* const backend = rig.backend;
  InstrumentSession& session = rig.session;
  const auto notice = [&] {
    backend->Notify();
    testing::Deliver();
  };
  const auto plug = [&] {
    backend->Add(kKey, kInstrumentVendorId, kInstrumentProductId)->info.node = node_;
    notice();
  };
  InstrumentLocks ctl(Folder("cache-root"));
  std::string error;

  plug();
  ASSERT_NE(session.CurrentDevice(), nullptr);
  EXPECT_EQ(ctl.Acquire(kKey, node_, &error), LockResult::Busy);

  // Unplugged: the node goes with it.
  backend->Remove(kKey);
  ASSERT_EQ(::unlink(node_.c_str()), 0);
  notice();
  ASSERT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_FALSE(window.Holds(kKey));

  // Plugged again: the kernel makes the node anew.
  ::close(::open(node_.c_str(), O_CREAT | O_WRONLY, 0600));
  plug();
  ASSERT_NE(session.CurrentDevice(), nullptr);
  EXPECT_EQ(ctl.Acquire(kKey, node_, &error), LockResult::Busy) << "the re-plugged instrument is not locked";
  EXPECT_FALSE(ctl.Holds(kKey));

  rig.attacher->LetGo();
}

// A simulated instrument's lock file goes with its lock, on release and with the locks; a real
// instrument's node is never touched.
TEST_F(InstrumentLock, ASimulatedInstrumentsLockFileGoesWithItsLock) {
  const std::string folder = Folder("run");
  const std::string file = folder + "/" + InstrumentLockFileName("sim-1");
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  std::string error;
  {
    InstrumentLocks first(folder);
    InstrumentLocks second(folder);
    ASSERT_EQ(first.Acquire("sim-1", "", &error), LockResult::Held) << error;
    ASSERT_EQ(first.Acquire(kKey, node_, &error), LockResult::Held) << error;
    EXPECT_EQ(second.Acquire("sim-1", "", &error), LockResult::Busy);
    EXPECT_TRUE(exists(file)) << "a refused locker leaves the holder's file";

    first.Release("sim-1");
    first.Release(kKey);
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(exists(node_));
    ASSERT_EQ(second.Acquire("sim-1", "", &error), LockResult::Held) << error;
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(first.Acquire("sim-1", "", &error), LockResult::Busy);
  }
  EXPECT_FALSE(exists(file)) << "gone with the locks that held it";
  EXPECT_EQ(::rmdir(folder.c_str()), 0) << "the folder is empty";
}

// A locker waiting on the file while its holder lets go (and so removes it) gets its lock on a file
// that no name leads to any more: it must take the name's new file instead, or the next locker
// would hold the instrument beside it.
TEST_F(InstrumentLock, AWaitingLockerTakesTheNewFileOnceTheHolderRemovedTheOld) {
  const std::string folder = Folder("run");
  const std::string name = InstrumentLockFileName("sim-1");
  const std::string path = folder + "/" + name;
  InstrumentLocks holder(folder);
  std::string error;
  ASSERT_EQ(holder.Acquire("sim-1", "", &error), LockResult::Held) << error;

  // How many descriptors of this process are open on the lock file's name.
  const auto open_on_path = [&path] {
    int n = 0;
    QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
      n += QFile::symLinkTarget(fds.filePath(fd)) == QString::fromStdString(path);
    }
    return n;
  };
  int waiting = -1;
  std::thread waiter([&] {
    bool busy = false;
    std::string why;
    waiting = TryLockFile(folder, name, 30000, &busy, &why);
  });
  // The waiter has opened the holder's file and waits on its lock.
  for (int i = 0; i < 30000 && open_on_path() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(open_on_path(), 2) << "the waiter never opened the file";
  holder.Release("sim-1");
  waiter.join();
  ASSERT_GE(waiting, 0);

  InstrumentLocks next(folder);
  EXPECT_EQ(next.Acquire("sim-1", "", &error), LockResult::Busy) << "two would hold sim-1 at once";
  ::close(waiting);
}

// Restores XDG_RUNTIME_DIR, HOME and XDG_CACHE_HOME when it goes.
class Environment {
 public:
  Environment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~Environment() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "HOME", "XDG_CACHE_HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// No runtime folder and a fallback that will not do: the locks are made and work for real
// instruments; a simulated one is Failed with the folder's reason.
TEST_F(InstrumentLock, AnUnusableFolderFailsOnlyTheSimulatedInstruments) {
  const Environment restore;
  const std::string cache = root_ + "/cache";
  struct Case {
    const char* what;
    std::function<void()> setup;
  } cases[] = {
      {"the cache folder is a file", [&] { ::close(::open(cache.c_str(), O_CREAT | O_WRONLY, 0600)); }},
      {"the folder is a symlink",
       [&] {
         ::mkdir(cache.c_str(), 0700);
         (void)::symlink(root_.c_str(), (cache + "/qx14flash-" + std::to_string(::geteuid())).c_str());
       }},
  };
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    {
      InstrumentLocks locks;
      std::string error;
      EXPECT_EQ(locks.Acquire("sim-1", "", &error), LockResult::Failed);
      EXPECT_NE(error.find(cache), std::string::npos) << error;
      EXPECT_EQ(locks.Acquire(kKey, node_, &error), LockResult::Held) << error;
    }
    ::unlink((cache + "/qx14flash-" + std::to_string(::geteuid())).c_str());
    ::unlink(cache.c_str());
    ::rmdir(cache.c_str());
  }
}

}  // namespace
}  // namespace qx14

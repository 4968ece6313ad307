#pragma once
// One running copy per executable path. The lock is an flock on a file named after the path, so
// the kernel drops it when the process dies, however it dies: a crashed first instance never
// blocks the next start.

#include <sys/types.h>
#include <QString>
#include <string>

namespace qx14 {

// The executable's full path with every backslash turned into a slash, cut to what fits the
// 512-character buffer (511 characters and the terminator). Filled by IsSecondInstance.
extern QString ModulePathName;
// The open lock file, or -1.
extern int InstanceLock;
// 0 until the start-up has taken the guard, 1 afterwards: what ReleaseInstance gives back.
extern int InstanceReleaseCount;
// Why the guard could not be set up (the folder or the lock file refused, with the reason); empty
// when it was set up. Filled by IsSecondInstance: such a start is refused, but it is no second one.
extern std::string InstanceGuardError;

inline constexpr int kModulePathCapacity = 512;
inline constexpr int kInstanceWaitMs = 50;
inline const char kTextSecondInstance[] = "Вы пытаетесь запустить программу повторно";
// Followed by InstanceGuardError.
inline const char kTextGuardFailed[] = "Не удалось проверить повторный запуск: ";

// True if this start must not go on: another instance holds the lock, or the lock could not be
// set up. False if this start now holds it. The lock is in GuardFolder of SystemGuardPlaces().
bool IsSecondInstance();
// The error box, the path as its caption: the second-start text, or kTextGuardFailed and the
// reason when the guard could not be set up.
void ReportSecondInstance();
// The exit step: unlocks (only if InstanceReleaseCount is 1) and closes the lock file.
void ReleaseInstance();

// Where the guard may keep its lock. Both come from the user's id, never from the environment:
// two starts from one path find the same lock whatever HOME or XDG_RUNTIME_DIR say (sudo, su, a
// shell of another session or without them).
struct GuardPlaces {
  std::string runtime_root;  // holds each user's private runtime folder, named by the user's id
  std::string home;          // the user's home in the password database
};
inline constexpr char kRuntimeRoot[] = "/run/user";
// IsSecondInstance's places: kRuntimeRoot and the password database's home of the effective user.
GuardPlaces SystemGuardPlaces();
// Starts on these places instead of the system's; tests give their own.
bool IsSecondInstance(const GuardPlaces& places);

// The pieces, open for tests.
// A path as the guard keys it: backslashes to slashes, cut to the buffer.
QString GuardName(const QString& path);
// The guard's folder for the user `uid`: <runtime_root>/<uid> when it is a folder of that user
// (not a symlink) that nobody else may enter, else the folder LockFolder falls back to in
// <home>/.cache. Empty if neither will do; `error` then names the folder and says why.
std::string GuardFolder(uid_t uid, const GuardPlaces& places, std::string* error);
// The folder holding the lock files: runtime_dir if it is usable (absolute, a directory of
// ours that nobody else may enter), else <fallback_parent>/qx14flash-<uid>, made 0700 and
// checked to be ours and not a symlink (the parent is made 0700 if missing). Empty if neither
// will do; `error` then names the folder and says why.
std::string LockFolder(const char* runtime_dir, const std::string& fallback_parent, std::string* error);
// Whether `path` is a folder of the user `uid` that no other user may enter, checked through a
// descriptor opened without following symlinks; with fix_mode a folder of theirs open to others is
// made 0700. `error` names the folder and says why not.
bool UsableFolder(const std::string& path, uid_t uid, bool fix_mode, std::string* error);
// The user's home: HOME when it is an absolute path, else the password database's; empty if none.
std::string UserHome();
// Where the fallback folder goes: a place in the user's own home that no other user can take
// first, $XDG_CACHE_HOME, else $HOME/.cache (the home of the password database without HOME).
// Empty if there is no home.
std::string LockFallbackParent();
// The folder of the simulated instruments' locks, shared by the demo and qx14ctl --sim of one
// session: LockFolder of $XDG_RUNTIME_DIR and LockFallbackParent().
std::string DefaultLockFolder(std::string* error);
// The lock file's name for a guard name: the path has slashes, so it is hashed.
std::string LockFileName(const QString& guard_name);
// Opens (creating) the lock file in `folder` and tries to lock it for up to wait_ms. Returns the
// descriptor holding the lock; -1 when it is held elsewhere (`busy` true) or on failure (a
// symlink or another user's file in its place, ...; `busy` false, `error` says why).
int TryLockFile(const std::string& folder, const std::string& file_name, int wait_ms, bool* busy, std::string* error);

}  // namespace qx14

#pragma once
// The companion measurement programs hold the instrument; they are ended by force at start.
// They are Windows programs, so under Linux they run in a compatibility layer: a process is taken
// for one of them by its kernel name, its executable's base name or its argv[0]'s base name.

#include <sys/types.h>
#include <array>
#include <string_view>

namespace qx14 {

// In the order in which they are ended.
inline constexpr std::array<const char*, 4> kCompanionPrograms = {"QXmeter11.exe", "QXmeter10.exe",
                                                                  "QXmeter12.exe", "QXmeter14.exe"};

// Whether a process is `program`: `comm` as the kernel keeps it (cut to 15 characters), `exe` the
// target of /proc/<pid>/exe, `argv0` its first argument; paths may use '/' or '\\'. Case is ignored.
bool IsProgramProcess(std::string_view program, std::string_view comm, std::string_view exe,
                      std::string_view argv0);

// Sends SIGKILL to every process of this user that runs `program`, never to this process.
// Returns how many were signalled.
int KillProgram(std::string_view program);

// All four, in order; the outcome is ignored.
void TerminateCompanions();

}  // namespace qx14

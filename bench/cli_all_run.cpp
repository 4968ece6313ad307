/*
 * Runs the control program as a child process and times it from just before the spawn until it has
 * been reaped. The two public functions differ only in arguments and instrument count; Spawn does
 * the rest. A failed start, a signal or a nonzero exit leaves ok false, the reason in error and
 * both times at zero.
 */
#include "bench/cli_all_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace qx14::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; }

// The program with `args`, QX14_SIM_INSTRUMENTS set to `instruments`, its output thrown away.
SpawnedRun Spawn(const std::string& ctl, std::vector<std::string> args, int instruments) {
  SpawnedRun run;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited variables with this prefix are dropped, so the caller's shell cannot change the
    // run and the count added below is the only one.
    if (std::strncmp(*e, "QX14_", 5) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("QX14_SIM_INSTRUMENTS=" + std::to_string(instruments));
  std::vector<char*> envp;
  // The pointers refer into env_text, so it must be complete by now: a later push_back could move
  // the strings.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), ctl);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const Clock::time_point t0 = Clock::now();
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int error = posix_spawn(&pid, ctl.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    run.error = "posix_spawn " + ctl + ": " + std::strerror(error);
    return run;
  }
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = ::wait4(pid, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  const Clock::time_point t1 = Clock::now();
  if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: on Linux, exit code 1 reads as 256.
    run.error = ctl + " ended with status " + std::to_string(status);
    return run;
  }
  run.ok = true;
  run.seconds = std::chrono::duration<double>(t1 - t0).count();
  run.cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  return run;
}

}  // namespace

SpawnedRun CliSingleUpdate(const std::string& ctl) { return Spawn(ctl, {"--sim", "-q", "update", "--yes"}, 1); }

SpawnedRun CliAllUpdate(const std::string& ctl) {
  return Spawn(ctl, {"--sim", "-q", "update", "--all", "--yes"}, kAllInstruments);
}

}  // namespace qx14::bench

/*
 * Measures another executable from outside by spawning it repeatedly and reading the trace line it
 * writes to standard error. ProbeStartup prepares one environment for all runs, and RunOnce starts
 * the child, waits for the trace, lets it idle, reads its memory from /proc and ends it. The first
 * run that fails ends the probe, so medians are taken only over complete sets.
 */
#include "bench/startup_probe.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/median.h"

extern char** environ;

namespace qx14::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kShowTimeoutMs = 20'000;
constexpr char kTraceMark[] = "window shown at ";

// VmRSS of a process in MiB; negative if it cannot be read.
double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib / 1024.0;
    }
    // Dropping the rest of the line means the next word read is again a key, not a value.
    status.ignore(4096, '\n');
  }
  return -1;
}

// The child's environment: ours, with the trace switched on. The benchmark itself draws
// offscreen; the tool goes to the X display when there is one.
std::vector<std::string> ChildEnvironment(std::string& platform) {
  const char* forced = std::getenv("QX14_BENCH_APP_PLATFORM");
  const bool display = std::getenv("DISPLAY") != nullptr;
  // An explicit choice wins, then the X display, then offscreen; the caller gets the result
  // through the reference to report with the figures.
  platform = forced ? forced : display ? "xcb" : "offscreen";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The inherited entry is left out because a duplicate would leave it open which of the two the
    // child sees.
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("QT_QPA_PLATFORM=" + platform);
  env.push_back("QX14_STARTUP_TRACE=1");
  return env;
}

struct OneRun {
  std::string error;
  double startup_ms = 0;
  double rss_mb = 0;
};

OneRun RunOnce(const std::string& app, std::vector<std::string> env, int idle_ms) {
  OneRun run;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = app;
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = 0;
  const Clock::time_point t0 = Clock::now();
  const int rc = posix_spawn(&pid, app.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 once the child is gone, so an early exit
  // ends the loop below at once instead of at the timeout.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return {"cannot start " + app + ": " + std::strerror(rc)};
  }

  // Read the child's error output until the trace line shows up.
  std::string text;
  long long shown_ns = -1;
  const Clock::time_point give_up = t0 + std::chrono::milliseconds(kShowTimeoutMs);
  while (shown_ns < 0 && Clock::now() < give_up) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // The short poll brings the loop back to its deadline check at least about every 100 ms while
    // the child is silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    const size_t at = text.find(kTraceMark);
    // The number counts only once its newline has arrived, since a read may end in the middle of
    // it: "12" now and "345\n" next must give 12345.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      shown_ns = std::atoll(text.c_str() + at + std::strlen(kTraceMark));
  }

  if (shown_ns < 0) {
    run.error = "the window was not shown; the tool said: " + text;
  } else {
    // The child's number must be nanoseconds of the same steady clock. With t0 at 5,000,000,000
    // and the trace at 5,180,000,000 the start took 180 ms.
    run.startup_ms = (shown_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()) / 1e6;
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    run.rss_mb = ResidentMiB(pid);
    if (run.rss_mb < 0) run.error = "the tool ended before its memory could be read; it said: " + text;
  }
  kill(pid, SIGTERM);
  int status = 0;
  // Reaping the child before returning keeps runs from overlapping.
  waitpid(pid, &status, 0);
  close(pipe_fds[0]);
  return run;
}

}  // namespace

StartupFigures ProbeStartup(const std::string& app, int runs, int idle_ms) {
  StartupFigures f;
  const std::vector<std::string> env = ChildEnvironment(f.platform);
  std::vector<double> startup, rss;
  for (int i = 0; i < runs; ++i) {
    const OneRun run = RunOnce(app, env, idle_ms);
    if (!run.error.empty()) {
      f.error = run.error;
      return f;
    }
    startup.push_back(run.startup_ms);
    rss.push_back(run.rss_mb);
  }
  // A count of zero or less ends up here, because Median needs at least one value.
  if (startup.empty()) {
    f.error = "no runs";
    return f;
  }
  f.ok = true;
  f.startup_ms = Median(startup);
  f.idle_rss_mb = Median(rss);
  return f;
}

}  // namespace qx14::bench

// A program that records into a history, started by the history tests as one of many writers.
//
//   qx14_history_helper write FILE IDENTITY
//       waits until its standard input ends (the test starts all writers before it lets them
//       go), then records a run that writes (begun, then ended) and a run that ended before it
//       wrote; each warning goes to standard error. Exit 0 when both landed without a warning.
//   qx14_history_helper begin-and-die FILE IDENTITY
//       begins a run that writes and is killed with SIGKILL before its end.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/history_store.h"

namespace {

qx14::HistoryStart Start(const std::string& identity) {
  qx14::HistoryStart s;
  s.kind = qx14::HistoryKind::Update;
  s.started = qx14::HistoryTime(std::chrono::system_clock::now());
  s.program = qx14::HistoryProgram::Qx14ctl;
  s.program_version = "1.0.0";
  s.image_version = "D1.45";
  s.device = "sim-" + std::to_string(::getpid());
  s.simulated = true;
  s.identity = identity;
  s.version_before = "D1.44";
  s.backup = "/backups/" + identity + ".hex";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qx14_history_helper write|begin-and-die FILE IDENTITY\n");
    return 2;
  }
  const std::string mode = argv[1];
  qx14::HistoryLocation location;
  location.file = argv[2];
  int warnings = 0;
  qx14::HistoryStore store(location, [&](const std::string& line) {
    ++warnings;
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  const qx14::HistoryStart start = Start(argv[3]);

  if (mode == "begin-and-die") {
    if (!store.RunBegins(start)) return 1;
    ::kill(::getpid(), SIGKILL);
    return 1;
  }
  if (mode != "write") return 2;

  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  const std::optional<int64_t> id = store.RunBegins(start);
  qx14::HistoryFinish finish;
  finish.ended = qx14::HistoryTime(std::chrono::system_clock::now());
  finish.outcome = qx14::HistoryOutcome::UpdateVerified;
  finish.pages = 226;
  store.RunEnds(id, finish);
  finish.outcome = qx14::HistoryOutcome::UpdateRefusedNotConfirmed;
  finish.pages = 0;
  store.RecordEnded(start, finish);
  return id && warnings == 0 ? 0 : 1;
}

// The run's one owner of its signals, in-process: Ctrl+C and SIGTERM set its flag, fresh for every
// run; every signal reaches its self-pipe, which --all's parent reads in order and the bar reads
// for resizes; a blocking read is broken by Ctrl+C in the single command and not in the parent;
// SIGPIPE and SIGHUP stop nothing; and the process's own handlers are back once the run ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <vector>

#include "ctl/signals.h"

namespace qx14::ctltest {
namespace {

struct sigaction Current(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Signals, CtrlCAndTermSetTheFlagOfThisRunOnly) {
  for (const int sig : {SIGINT, SIGTERM}) {
    {
      ctl::Signals run;
      EXPECT_FALSE(run.Interrupted());
      ::raise(sig);
      EXPECT_TRUE(run.Interrupted()) << sig;
    }
    ctl::Signals next;
    EXPECT_FALSE(next.Interrupted()) << "a new run starts uninterrupted";
  }
}

TEST(Signals, ResizesAreCountedAndDoNotInterrupt) {
  ctl::Signals run;
  EXPECT_EQ(run.Resizes(), 0);
  ::raise(SIGWINCH);
  ::raise(SIGWINCH);
  EXPECT_EQ(run.Resizes(), 2);
  EXPECT_FALSE(run.Interrupted());
  // The single command reads only the flag and the resizes: nothing is kept for a parent.
  ::raise(SIGINT);
  EXPECT_TRUE(run.Take().empty());
  EXPECT_EQ(run.Resizes(), 2);
}

TEST(Signals, TheParentReadsEverySignalFromThePipeInOrder) {
  ctl::Signals run;
  run.WatchChildren();
  ASSERT_GE(run.Fd(), 0);
  EXPECT_FALSE(Readable(run.Fd()));
  ::raise(SIGWINCH);
  ::raise(SIGCHLD);
  ::raise(SIGTERM);
  EXPECT_TRUE(Readable(run.Fd()));
  // The bar's look at the resizes leaves them for the parent too.
  EXPECT_EQ(run.Resizes(), 1);
  EXPECT_EQ(run.Take(), (std::vector<int>{SIGWINCH, SIGCHLD, SIGTERM}));
  EXPECT_TRUE(run.Take().empty());
  EXPECT_FALSE(Readable(run.Fd()));
  EXPECT_TRUE(run.Interrupted());
}

// Ctrl+C breaks the question's blocking read in the single command; the parent's waits poll the
// pipe, so it restarts what it interrupts there. A resize never breaks a read.
TEST(Signals, OnlyTheSingleCommandsCtrlCBreaksABlockingRead) {
  ctl::Signals run;
  EXPECT_EQ(Current(SIGINT).sa_flags & SA_RESTART, 0);
  EXPECT_EQ(Current(SIGTERM).sa_flags & SA_RESTART, 0);
  EXPECT_NE(Current(SIGWINCH).sa_flags & SA_RESTART, 0);
  run.WatchChildren();
  EXPECT_NE(Current(SIGINT).sa_flags & SA_RESTART, 0);
  EXPECT_NE(Current(SIGTERM).sa_flags & SA_RESTART, 0);
  EXPECT_NE(Current(SIGCHLD).sa_flags & SA_RESTART, 0);
}

extern "C" void TestHandler(int) {}

TEST(Signals, PipeAndHangupStopNothingAndTheProcesssHandlersComeBack) {
  struct sigaction mine {};
  mine.sa_handler = TestHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved[6];
  const int sigs[6] = {SIGINT, SIGTERM, SIGWINCH, SIGCHLD, SIGPIPE, SIGHUP};
  for (int i = 0; i < 6; ++i) ::sigaction(sigs[i], &mine, &saved[i]);
  {
    ctl::Signals run;
    run.WatchChildren();
    EXPECT_EQ(Current(SIGPIPE).sa_handler, SIG_IGN);
    EXPECT_EQ(Current(SIGHUP).sa_handler, SIG_IGN);
    ::raise(SIGPIPE);
    ::raise(SIGHUP);
    EXPECT_FALSE(run.Interrupted());
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Current(sigs[i]).sa_handler, &TestHandler) << sigs[i];
  for (int i = 0; i < 6; ++i) ::sigaction(sigs[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace qx14::ctltest

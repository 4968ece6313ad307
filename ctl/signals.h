#pragma once
// The signals of a qx14ctl run, with one owner. Its handler does two things a handler may do: on
// Ctrl+C (SIGINT) and SIGTERM it sets a flag, and it writes every signal's number into a pipe of
// its own (the self-pipe). The single command looks at the flag between its steps, and the
// session's stop request looks at it between two cell reads of a backup and between two chunks;
// --all's parent polls the pipe with its children's output; the progress bar takes the terminal's
// resizes (SIGWINCH) from it before it redraws.
//
// A closed pipe (SIGPIPE) or terminal (SIGHUP) stops nothing: nobody is left to ask, and an
// update stopped there would leave the instrument without working firmware. Both are ignored; the
// writes that fail are dropped.

#include <signal.h>

#include <vector>

namespace qx14::ctl {

class Signals {
 public:
  // Ctrl+C and SIGTERM without SA_RESTART: a blocking read (the answer to the question, the
  // parent's answer on a child's channel) returns with EINTR. A resize with SA_RESTART: it never
  // answers a question.
  Signals();
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // Ctrl+C or SIGTERM came.
  bool Interrupted() const;

  // --all's parent: its waits poll the pipe, so Ctrl+C and SIGTERM restart what they interrupt (a
  // write to the terminal, a waitpid), and SIGCHLD (a child stopped or continued) comes too.
  void WatchChildren();

  // The pipe's read end, to poll.
  int Fd() const { return read_; }
  // The signals that came since the last call, in order (kept only once WatchChildren ran).
  std::vector<int> Take();
  // The resizes that came so far.
  int Resizes();

 private:
  void Drain();

  int read_ = -1;
  bool children_ = false;
  std::vector<int> pending_;
  int resizes_ = 0;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_winch_ {};
  struct sigaction old_chld_ {};
  struct sigaction old_pipe_ {};
  struct sigaction old_hup_ {};
};

}  // namespace qx14::ctl

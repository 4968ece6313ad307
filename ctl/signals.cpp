#include "ctl/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qx14::ctl {
namespace {

// What the handler reaches: the flag and the pipe's write end. Nothing else of ctl/ lives at file
// level.
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_wake_write = -1;

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  if (sig == SIGINT || sig == SIGTERM) g_interrupted = 1;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_wake_write >= 0) (void)!::write(g_wake_write, &byte, 1);
  errno = saved;
}

void Handle(int sig, int flags, struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(sig, &action, old);
}

}  // namespace

Signals::Signals() {
  g_interrupted = 0;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = ends[0];
    g_wake_write = ends[1];
  }
  Handle(SIGINT, 0, &old_int_);
  Handle(SIGTERM, 0, &old_term_);
  Handle(SIGWINCH, SA_RESTART, &old_winch_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old_pipe_);
  ::sigaction(SIGHUP, &ignore, &old_hup_);
}

Signals::~Signals() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGWINCH, &old_winch_, nullptr);
  if (children_) ::sigaction(SIGCHLD, &old_chld_, nullptr);
  ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  ::sigaction(SIGHUP, &old_hup_, nullptr);
  const int write_end = g_wake_write;
  g_wake_write = -1;
  if (write_end >= 0) ::close(write_end);
  if (read_ >= 0) ::close(read_);
}

bool Signals::Interrupted() const { return g_interrupted != 0; }

void Signals::WatchChildren() {
  if (children_) return;
  children_ = true;
  Handle(SIGINT, SA_RESTART, nullptr);
  Handle(SIGTERM, SA_RESTART, nullptr);
  Handle(SIGCHLD, SA_RESTART, &old_chld_);
}

void Signals::Drain() {
  unsigned char buf[64];
  ssize_t n;
  while (read_ >= 0 && (n = ::read(read_, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGWINCH) ++resizes_;
      // The single command reads only the flag and the resizes: nothing piles up.
      if (children_) pending_.push_back(buf[i]);
    }
  }
}

std::vector<int> Signals::Take() {
  Drain();
  std::vector<int> sigs;
  sigs.swap(pending_);
  return sigs;
}

int Signals::Resizes() {
  Drain();
  return resizes_;
}

}  // namespace qx14::ctl

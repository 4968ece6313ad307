#include "app/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/logging.h"

namespace qx14 {

namespace {

volatile sig_atomic_t g_write_end = -1;

struct sigaction g_old_term {};
struct sigaction g_old_int {};
struct sigaction g_old_hup {};

extern "C" void OnTerminationSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe holds enough signals already.
  if (g_write_end >= 0) (void)!::write(g_write_end, &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGHUP, &ignore, &g_old_hup);
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe the two signals keep ending the program at once.
    qCWarning(lcApp, "SIGTERM and SIGINT: pipe2: %s", std::strerror(errno));
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  g_write_end = pipe_[1];
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Deliver);
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the window's own reads and waits go on
  ::sigaction(SIGTERM, &action, &g_old_term);
  ::sigaction(SIGINT, &action, &g_old_int);
}

TerminationSignals::~TerminationSignals() {
  if (pipe_[0] >= 0) {
    ::sigaction(SIGTERM, &g_old_term, nullptr);
    ::sigaction(SIGINT, &g_old_int, nullptr);
  }
  ::sigaction(SIGHUP, &g_old_hup, nullptr);
  g_write_end = -1;
  delete notifier_;
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool TerminationSignals::Pending() const {
  if (pipe_[0] < 0) return false;
  pollfd readable{pipe_[0], POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0;
}

void TerminationSignals::Deliver() {
  // One signal per turn of the loop: the notifier comes again while the pipe holds more.
  unsigned char byte = 0;
  if (::read(pipe_[0], &byte, 1) == 1 && on_signal_) on_signal_();
}

}  // namespace qx14

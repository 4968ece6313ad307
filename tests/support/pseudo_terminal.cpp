/*
 * Gives a child process a pseudo-terminal and collects what it writes there. A thread reads the
 * master side into text_, which it shares with the test under mutex_, until the read fails because
 * nobody holds the slave side any more. So the test's own copy must be closed, but only after the
 * child has started with ChildSetup.
 */
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/event_loop.h"

namespace qx14::testing {
namespace {

winsize Size(int columns, int rows) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  return size;
}

}  // namespace

PseudoTerminal::PseudoTerminal(int columns, int rows, Mode mode) : rows_(rows) {
  winsize size = Size(columns, rows);
  ok_ = ::openpty(&master_, &slave_, nullptr, nullptr, &size) == 0;
  if (!ok_) return;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  if (mode == Mode::kAsWritten) {
    termios discipline{};
    ::tcgetattr(slave_, &discipline);
    discipline.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    discipline.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(slave_, TCSANOW, &discipline);
  }
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Taken after the read, which may block for long; Text() and WaitFor() stay free to look
      // meanwhile.
      const std::lock_guard<std::mutex> hold(mutex_);
      if (n <= 0) {  // EIO once the program has closed its side
        closed_ = true;
        break;
      }
      text_.append(buffer, n);
    }
  });
}

PseudoTerminal::~PseudoTerminal() {
  CloseChildSide();
  // The reader uses master_, so it must have ended before that is closed; it ends only once the
  // child has let go of the terminal too.
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

std::function<void()> PseudoTerminal::ChildSetup(bool input_too, bool output_too) const {
  // Holds the descriptor's number by value, as CloseChildSide() later sets slave_ to -1. The dup2
  // copies do not inherit close-on-exec, so they outlive the program's start while the original
  // does not.
  return [slave = slave_, input_too, output_too] {
    ::dup2(slave, STDERR_FILENO);
    if (input_too) ::dup2(slave, STDIN_FILENO);
    if (output_too) ::dup2(slave, STDOUT_FILENO);
  };
}

void PseudoTerminal::CloseChildSide() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

bool PseudoTerminal::Type(const QByteArray& keys) {
  return ::write(master_, keys.constData(), static_cast<size_t>(keys.size())) == keys.size();
}

void PseudoTerminal::Resize(int columns) {
  const winsize size = Size(columns, rows_);
  ::ioctl(master_, TIOCSWINSZ, &size);
}

QString PseudoTerminal::Text() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return QString::fromUtf8(text_);
}

bool PseudoTerminal::WaitFor(const QString& text) {
  SpinUntil(
      [&] {
        const std::lock_guard<std::mutex> hold(mutex_);
        return closed_ || QString::fromUtf8(text_).contains(text);
      },
      kCtlWaitMs);
  // Asked again, since the wait also ends when the terminal closes or time runs out.
  return Text().contains(text);
}

QString PseudoTerminal::Finished() {
  CloseChildSide();
  if (reader_.joinable()) reader_.join();
  return Text();
}

CtlOnTerminal::CtlOnTerminal(const QProcessEnvironment& env, const QStringList& args, int columns, bool input_too)
    : terminal(columns), ctl(env, args, terminal.ChildSetup(input_too)) {
  terminal.CloseChildSide();
}

CtlResult CtlOnTerminal::Finish() {
  // The program's end comes first, as Finished() joins a reader that waits for it; standard error
  // went to the terminal, so its text replaces the pipe's.
  CtlResult r = ctl.Finish();
  r.err = terminal.Finished();
  return r;
}

}  // namespace qx14::testing

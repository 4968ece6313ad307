#pragma once
// A pseudo-terminal for a child's standard streams, `columns` wide and `rows` high. What the
// program writes is read all along on a thread of its own, so that the program never blocks on a
// full terminal.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/ctl_run.h"

namespace qx14::testing {

class PseudoTerminal {
 public:
  // As written: line ends stay as the program wrote them (no "\r" added before "\n") and what is
  // typed is not echoed, so that the terminal's text is the program's bytes. As a user's: the line
  // discipline's defaults, as a terminal emulator gets them.
  enum class Mode { kAsWritten, kAsAUsers };

  explicit PseudoTerminal(int columns, int rows = 30, Mode mode = Mode::kAsWritten);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Ok() const { return ok_; }

  // For the child, between fork and exec: its standard error on the terminal, its standard input
  // when `input_too`, its standard output when `output_too`.
  std::function<void()> ChildSetup(bool input_too = true, bool output_too = false) const;
  // Once the program has started: its copies of the terminal's side are the only ones left, so
  // that its end ends the reading.
  void CloseChildSide();

  bool Type(const QByteArray& keys);
  // The terminal becomes `columns` wide, as high as it was. (The program hears of it only from a SIGWINCH: it is not
  // the terminal's session.)
  void Resize(int columns);

  // All the terminal has received so far.
  QString Text();
  // Waits until the terminal has received `text`; false once the program has closed the terminal
  // without, or after a generous bound.
  bool WaitFor(const QString& text);
  // What it received, once the program has ended and the reading has seen the end.
  QString Finished();

 private:
  int rows_;
  int master_ = -1;
  int slave_ = -1;
  bool ok_ = false;
  std::thread reader_;
  std::mutex mutex_;
  QByteArray text_;
  bool closed_ = false;  // the reading has seen the end
};

// qx14ctl with its standard error (and with `input_too` its standard input) on a pseudo-terminal
// `columns` wide, as written; its standard output stays a pipe.
struct CtlOnTerminal {
  CtlOnTerminal(const QProcessEnvironment& env, const QStringList& args, int columns, bool input_too = true);
  bool Started() const { return terminal.Ok() && ctl.Started(); }
  // Its end; `err` is everything the terminal received.
  CtlResult Finish();

  PseudoTerminal terminal;  // first: outlives the program on it
  CtlProcess ctl;
};

}  // namespace qx14::testing

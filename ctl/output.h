#pragma once
// What one qx14ctl run prints: its results on standard output, its voice on standard error, and
// the logging categories' lines, which pass the voice too. Owned by the run; nothing of it
// outlives the run.
//
// Whoever reads may be gone (a pipe's reader ended, the terminal was closed): a write then fails
// instead of ending the program, and the command goes on. A result that did not reach standard
// output makes the command fail at its end; see Delivered().

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>

#include "ctl/console.h"

namespace qx14::ctl {

class RunOutput {
 public:
  // `stdout_closed`: the caller closed standard output and /dev/null took its place, so that no
  // result can reach anybody. `resizes` as for the voice's progress (Signals::Resizes). Installs
  // the Qt message handler for the run's life.
  RunOutput(bool stdout_closed, std::function<int()> resizes);
  ~RunOutput();
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  Voice& voice() { return voice_; }

  // Results on standard output.
  void Text(const QByteArray& text);
  void Line(const QString& line);

  // The logging categories' warnings are for whoever debugs: shown with -v or QX14_DEBUG. Their
  // debug lines show only when asked for anyway.
  void ShowWarnings(bool on) { show_warnings_ = show_warnings_ || on; }

  // The exit code once the command is done. `keep_code`: the update keeps its own: it says what
  // the instrument holds now, and the run must not look failed (or be repeated) over a path nobody
  // could read.
  int Delivered(int code, bool keep_code);

 private:
  static void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);

  Voice voice_;
  int out_errno_ = 0;  // why standard output first failed; 0 while every result got there
  bool show_warnings_ = false;
  QtMessageHandler previous_ = nullptr;
};

}  // namespace qx14::ctl

#pragma once
// qx14ctl's command line: its options and the verb, checked against the verb table (ctl/verbs.h)
// in a fixed order, each fault a usage error of its own text. No output of its own: the run says
// what the parse gives.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <span>

#include "ctl/console.h"

namespace qx14::ctl {

struct Verb;

// What the command line asks for.
struct Options {
  const Verb* verb = nullptr;
  QString command;
  QStringList args;
  QString device;
  bool all = false;
  int progress_fd = -1;  // a child of --all: its progress for the parent
  bool sim = false;
  bool json = false;
  QString output;
  bool output_set = false;
  bool yes = false;
  bool allow_low_battery = false;
  Verbosity verbosity;
};

struct Parsed {
  // -1: run the verb; otherwise the exit code, at once.
  int exit_code = -1;
  Options options;
  // A usage error (exit code 2): said, then the hint SeeHelp().
  QString error;
  // --help and --version: their text for standard output (exit code 0).
  QByteArray output;
};

// The line after every usage error.
QString SeeHelp();

class Parser {
 public:
  // `verbs`: the verb table; `channel_fd`: the descriptor --progress-fd may name (the channel from
  // a parent of --all, as main found it), or -1.
  Parser(std::span<const Verb> verbs, int channel_fd) : verbs_(verbs), channel_fd_(channel_fd) {}

  // `args` without the program's name. Needs a QCoreApplication (the parser's own errors are
  // translated through it).
  Parsed Parse(const QStringList& args) const;

 private:
  std::span<const Verb> verbs_;
  int channel_fd_;
};

}  // namespace qx14::ctl

#pragma once
// The verbs of qx14ctl, one row each: from this table come the usage's command lines, the
// parser's checks of the verb's arguments and options, and the dispatch. A verb's function lives
// in the file of its kind (verb_info.cpp, verb_update.cpp, verb_tools.cpp).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <span>

namespace qx14::ctl {

class Command;

struct Verb {
  const char* name;
  const char* arguments;  // as the usage names them, after the name; "" for none
  int argument_count;
  const char* help;  // its line in the usage
  // The options it takes besides the common ones.
  bool json;
  bool output;
  bool yes;
  bool allow_low_battery;
  bool all;  // --all: every instrument at once, a child of the program each
  // Works on one instrument, chosen, locked and attached before `run` (all but list).
  bool instrument;
  // A check of its arguments beyond their number: the usage error, or empty.
  QString (*check)(const QStringList& args);
  int (*run)(Command& command);
};

// The verbs in the order the usage lists them.
std::span<const Verb> Verbs();

// The verb named `name`, or nullptr.
const Verb* FindVerb(std::span<const Verb> verbs, const QString& name);

// The names of the verbs that `takes`, in the table's order: "info, backup, update и checksum".
QString VerbNames(std::span<const Verb> verbs, bool Verb::*takes);

// The whole --help text, the verbs' lines made from `verbs`.
QByteArray UsageText(std::span<const Verb> verbs);

// The verbs' functions.
int RunList(Command& command);
int RunInfo(Command& command);
int RunBackup(Command& command);
int RunUpdate(Command& command);
int RunChecksum(Command& command);
int RunOption(Command& command);
QString CheckOptionArguments(const QStringList& args);

struct Options;
// Why an update cannot be confirmed (no terminal and no --yes), or empty: --all says it before it
// starts a child.
QString UpdateUnconfirmable(const Options& options);

}  // namespace qx14::ctl

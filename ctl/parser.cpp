#include "ctl/parser.h"

#include <unistd.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTranslator>
#include <cstring>

#include "ctl/ctl.h"
#include "ctl/verbs.h"
#include "firmware/image_store.h"

namespace qx14::ctl {
namespace {

// Usage errors; the hint follows each.
const char kTextSeeHelp[] = "подробнее: qx14ctl --help";
const char kTextNoCommand[] = "не указана команда";
const char kTextUnknownCommand[] = "неизвестная команда '%1'";
const char kTextUnknownFlag[] = "неизвестный ключ '%1'";
const char kTextNoArguments[] = "команда '%1' не принимает аргументов";
const char kTextArguments[] = "команде '%1' нужны аргументы: %2";
const char kTextDeviceNeedsNode[] = "--device: укажите узел прибора";
const char kTextRepeated[] = "ключ '%1' указан несколько раз";
const char kTextQuietVerbose[] = "-q и -v не сочетаются";
const char kTextAllAndDevice[] = "--all и --device исключают друг друга";
const char kTextProgressFd[] =
    "--progress-fd: сокет от родительского qx14ctl --all, дескриптор больше 2, вместе с --device";
const char kTextAllElsewhere[] = "--all: только с %1";
// The verbs that take the option, from the verb table.
const char kTextJsonElsewhere[] = "--json только с командой %1";
const char kTextOutputElsewhere[] = "--output только с командой %1";
const char kTextOutputNotFolder[] = "--output с --all: нужна существующая папка, '%1' не папка";
const char kTextOutputNeedsPath[] = "--output: укажите папку или файл";
const char kTextYesElsewhere[] = "--yes и --allow-low-battery только с командой %1";
const char kTextVersion[] = "qx14ctl %1 (образ прошивки %2%3)";
const char kTextStandInImage[] = ", заглушка";

// QCommandLineParser's own errors; the unknown options are said from its list, as typed.
struct ParserText {
  const char* source;
  const char* text;
};
const ParserText kParserTexts[] = {
    {"Missing value after '%1'.", "нет значения после '%1'"},
    {"Unexpected value after '%1'.", "лишнее значение после '%1'"},
};

QString Tr(const char* text) { return QString::fromUtf8(text); }

// Says QCommandLineParser's own errors in Russian while it parses.
class ParserTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (std::strcmp(context, "QCommandLineParser") != 0) return {};
    for (const ParserText& t : kParserTexts) {
      if (std::strcmp(source, t.source) == 0) return Tr(t.text);
    }
    return {};
  }
  bool isEmpty() const override { return false; }
};

// An option's name as it is typed.
QString Typed(const QString& name) { return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name; }

Parsed Usage(const QString& error) {
  Parsed p;
  p.exit_code = kExitUsage;
  p.error = error;
  return p;
}

Parsed Print(const QByteArray& text) {
  Parsed p;
  p.exit_code = kExitOk;
  p.output = text;
  return p;
}

}  // namespace

QString SeeHelp() { return Tr(kTextSeeHelp); }

Parsed Parser::Parse(const QStringList& args) const {
  QCommandLineParser p;
  p.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
  p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
  const QCommandLineOption device(QStringLiteral("device"), QString(), QStringLiteral("NODE"));
  const QCommandLineOption sim(QStringLiteral("sim"));
  const QCommandLineOption json(QStringLiteral("json"));
  const QCommandLineOption output(QStringLiteral("output"), QString(), QStringLiteral("PATH"));
  const QCommandLineOption yes(QStringList{QStringLiteral("y"), QStringLiteral("yes")});
  const QCommandLineOption low(QStringLiteral("allow-low-battery"));
  const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")});
  const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")});
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringLiteral("version"));
  const QCommandLineOption all(QStringLiteral("all"));
  // Not in the usage: how a child of --all reports to its parent.
  const QCommandLineOption progress_fd(QStringLiteral("progress-fd"), QString(), QStringLiteral("FD"));
  p.addOptions({device, sim, json, output, yes, low, quiet, verbose, help, version, all, progress_fd});
  bool parsed = false;
  {
    ParserTranslator translator;
    QCoreApplication::installTranslator(&translator);
    parsed = p.parse(QStringList{QStringLiteral("qx14ctl")} + args);
    QCoreApplication::removeTranslator(&translator);
  }
  if (!parsed) {
    if (!p.unknownOptionNames().isEmpty())
      return Usage(Tr(kTextUnknownFlag).arg(Typed(p.unknownOptionNames().front())));
    return Usage(p.errorText());
  }
  if (p.isSet(help)) return Print(UsageText(verbs_));
  if (p.isSet(version)) {
    return Print((Tr(kTextVersion)
                      .arg(QCoreApplication::applicationVersion(), QLatin1String(ImageVersion),
                           kImageIsStandIn ? Tr(kTextStandInImage) : QString()) +
                  u'\n')
                     .toUtf8());
  }
  Parsed r;
  Options& o = r.options;
  const QStringList positional = p.positionalArguments();
  if (positional.isEmpty()) return Usage(Tr(kTextNoCommand));
  o.command = positional.front();
  o.args = positional.mid(1);
  // One instrument, one destination: a second one is a mistake, not a correction.
  for (const QCommandLineOption* once : {&device, &output}) {
    if (p.values(*once).size() > 1) return Usage(Tr(kTextRepeated).arg(Typed(once->names().front())));
  }
  o.device = p.value(device);
  if (p.isSet(device) && o.device.isEmpty()) return Usage(Tr(kTextDeviceNeedsNode));
  o.sim = p.isSet(sim);
  o.json = p.isSet(json);
  o.output_set = p.isSet(output);
  o.output = p.value(output);
  o.yes = p.isSet(yes);
  o.allow_low_battery = p.isSet(low);
  o.verbosity.quiet = p.isSet(quiet);
  o.verbosity.verbose = p.isSet(verbose);
  if (o.verbosity.quiet && o.verbosity.verbose) return Usage(Tr(kTextQuietVerbose));
  o.all = p.isSet(all);
  if (o.all && p.isSet(device)) return Usage(Tr(kTextAllAndDevice));
  // Only the descriptor that main checked, before anything of the program's own could take its number.
  if (p.isSet(progress_fd)) {
    bool number = false;
    o.progress_fd = p.value(progress_fd).toInt(&number);
    if (!number || o.progress_fd <= STDERR_FILENO || o.progress_fd != channel_fd_ || o.device.isEmpty())
      return Usage(Tr(kTextProgressFd));
  }

  // Which options the verb takes, and which arguments: its row of the verb table.
  const Verb* verb = FindVerb(verbs_, o.command);
  if (!verb) return Usage(Tr(kTextUnknownCommand).arg(o.command));
  o.verb = verb;
  if (o.args.size() != verb->argument_count) {
    return Usage(verb->argument_count == 0 ? Tr(kTextNoArguments).arg(o.command)
                                           : Tr(kTextArguments).arg(o.command, Tr(verb->arguments)));
  }
  if (o.all && !verb->all) return Usage(Tr(kTextAllElsewhere).arg(VerbNames(verbs_, &Verb::all)));
  // With --all every command's summary can be JSON.
  if (o.json && !verb->json && !o.all) return Usage(Tr(kTextJsonElsewhere).arg(VerbNames(verbs_, &Verb::json)));
  // Every child writes its own file: a file name would be taken by the first one only.
  if (o.all && o.output_set && !QFileInfo(o.output).isDir()) return Usage(Tr(kTextOutputNotFolder).arg(o.output));
  if (o.output_set && !verb->output) return Usage(Tr(kTextOutputElsewhere).arg(VerbNames(verbs_, &Verb::output)));
  if (o.output_set && o.output.isEmpty()) return Usage(Tr(kTextOutputNeedsPath));
  if ((o.yes && !verb->yes) || (o.allow_low_battery && !verb->allow_low_battery))
    return Usage(Tr(kTextYesElsewhere).arg(VerbNames(verbs_, &Verb::yes)));
  if (verb->check) {
    if (const QString error = verb->check(o.args); !error.isEmpty()) return Usage(error);
  }
  return r;
}

}  // namespace qx14::ctl

// qx14ctl's command line in-process: the parser against the verb table, each usage error with its
// exact text and in the order the checks run, what a good command line gives, and the usage's
// verb lines as the table makes them.
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <ostream>

#include "ctl/ctl.h"
#include "ctl/parser.h"
#include "ctl/verbs.h"
#include "tests/support/param_name.h"
#include "tests/support/qt_print.h"

namespace qx14::ctltest {
namespace {

// The rows below write this number out as "5" in their arguments, so the two must change together.
// A row with "--progress-fd 5" then fails only for its other fault, while "6" fails because it
// isn't the channel.
constexpr int kChannel = 5;  // the descriptor main found a channel from the parent, for the cases

// A file, for the --output that --all takes only as a folder.
QString AFile() {
  // Static, so the folder lasts until the process ends and every call gives the same path. A local
  // one would delete its folder on return, and the rows with "%F" would then meet a missing path
  // instead of an existing file.
  static QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("file"));
  QFile f(path);
  // Only the first call creates the file, and it stays empty; later calls find it there.
  if (!f.exists() && f.open(QIODevice::WriteOnly)) f.close();
  return path;
}

// Builds a new parser over the real verb table for each command line, so no case depends on the
// one before. A channel of -1 stands for a run without a parent's channel.
ctl::Parsed Parse(const QStringList& args, int channel = kChannel) {
  return ctl::Parser(ctl::Verbs(), channel).Parse(args);
}

// ---- Usage errors ----

struct ErrorCase {
  const char* name;
  QStringList args;
  const char* error;  // "%F" for AFile()
  // Rows that leave this out get kChannel; progress_fd_without_channel sets -1, so the same "5"
  // that is otherwise accepted is refused.
  int channel = kChannel;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it a failed case would be printed as the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UsageErrors, HaveTheirExactTextAndExitCode2) {
  const ErrorCase& c = GetParam();
  // A copy, because the parameter is const and the "%F" in its arguments has to be replaced by a
  // path known only at run time.
  QStringList args = c.args;
  for (QString& a : args) a.replace(QStringLiteral("%F"), AFile());
  const ctl::Parsed p = Parse(args, c.channel);
  EXPECT_EQ(p.exit_code, ctl::kExitUsage);
  // The whole text is compared, so a changed comma in a message fails its row. The expected text
  // gets the same path as the arguments: for all_output_a_file both hold the result of AFile(),
  // which therefore has to be the same on each call.
  EXPECT_EQ(p.error, QString::fromUtf8(c.error).replace(QStringLiteral("%F"), AFile()));
  // The output field carries the text of --help and --version; a usage error must leave it empty.
  EXPECT_TRUE(p.output.isEmpty());
}

// Rows named "..._before_..." hold two faults and expect the earlier one. Together they fix this
// order: repeated key, -q with -v, --all with --device, unknown command, surplus arguments, --all
// with a wrong verb, --json, the folder for --all, --output with a wrong verb, empty --output,
// --yes, and last the arguments of option. For example, "--yes option C1 on" has a misplaced --yes
// and a read-only option, and only the --yes is reported. Moving a check in the parser breaks the
// row that names it.
INSTANTIATE_TEST_SUITE_P(
    All, UsageErrors,
    ::testing::Values(
        ErrorCase{"no_command", {}, "не указана команда"},
        ErrorCase{"only_options", {"--sim", "-q"}, "не указана команда"},
        ErrorCase{"unknown_long_flag", {"--fast", "info"}, "неизвестный ключ '--fast'"},
        ErrorCase{"unknown_short_flag", {"-x", "info"}, "неизвестный ключ '-x'"},
        ErrorCase{"unknown_in_compacted", {"-qz", "info"}, "неизвестный ключ '-z'"},
        ErrorCase{"missing_value", {"info", "--device"}, "нет значения после '--device'"},
        ErrorCase{"unexpected_value", {"--sim=1", "info"}, "лишнее значение после '--sim'"},
        ErrorCase{"unknown_command", {"flash"}, "неизвестная команда 'flash'"},
        ErrorCase{"argument_to_info", {"info", "extra"}, "команда 'info' не принимает аргументов"},
        ErrorCase{"argument_to_list", {"list", "all"}, "команда 'list' не принимает аргументов"},
        ErrorCase{"option_without_arguments", {"option"}, "команде 'option' нужны аргументы: ИМЯ on|off"},
        ErrorCase{"option_with_one", {"option", "C2"}, "команде 'option' нужны аргументы: ИМЯ on|off"},
        ErrorCase{"option_with_three", {"option", "C2", "on", "now"}, "команде 'option' нужны аргументы: ИМЯ on|off"},
        ErrorCase{"device_twice", {"--device", "a", "--device", "b", "info"}, "ключ '--device' указан несколько раз"},
        ErrorCase{"output_twice", {"--output", "a", "--output", "b", "backup"}, "ключ '--output' указан несколько раз"},
        ErrorCase{"device_empty", {"--device=", "info"}, "--device: укажите узел прибора"},
        ErrorCase{"quiet_and_verbose", {"-q", "-v", "info"}, "-q и -v не сочетаются"},
        ErrorCase{"quiet_and_verbose_compacted", {"-qv", "info"}, "-q и -v не сочетаются"},
        ErrorCase{"all_and_device", {"--all", "--device", "x", "info"}, "--all и --device исключают друг друга"},
        ErrorCase{"progress_fd_not_the_channel",
                  {"--progress-fd", "6", "--device", "x", "info"},
                  "--progress-fd: сокет от родительского qx14ctl --all, дескриптор больше 2, вместе с --device"},
        ErrorCase{"progress_fd_without_channel",
                  {"--progress-fd", "5", "--device", "x", "info"},
                  "--progress-fd: сокет от родительского qx14ctl --all, дескриптор больше 2, вместе с --device",
                  -1},
        ErrorCase{"progress_fd_without_device",
                  {"--progress-fd", "5", "info"},
                  "--progress-fd: сокет от родительского qx14ctl --all, дескриптор больше 2, вместе с --device"},
        ErrorCase{"progress_fd_not_a_number",
                  {"--progress-fd", "x", "--device", "x", "info"},
                  "--progress-fd: сокет от родительского qx14ctl --all, дескриптор больше 2, вместе с --device"},
        ErrorCase{"all_with_list", {"--all", "list"}, "--all: только с info, backup, update и checksum"},
        ErrorCase{
            "all_with_option", {"option", "C2", "on", "--all"}, "--all: только с info, backup, update и checksum"},
        ErrorCase{"json_with_backup", {"backup", "--json"}, "--json только с командой info"},
        ErrorCase{"json_with_list", {"--json", "list"}, "--json только с командой info"},
        ErrorCase{"all_output_a_file",
                  {"--all", "--output", "%F", "backup"},
                  "--output с --all: нужна существующая папка, '%F' не папка"},
        ErrorCase{"output_with_info", {"--output", "x", "info"}, "--output только с командой backup"},
        ErrorCase{"output_with_update", {"update", "--output", "x"}, "--output только с командой backup"},
        ErrorCase{"output_empty", {"--output=", "backup"}, "--output: укажите папку или файл"},
        ErrorCase{"yes_with_info", {"--yes", "info"}, "--yes и --allow-low-battery только с командой update"},
        ErrorCase{"y_with_backup", {"-y", "backup"}, "--yes и --allow-low-battery только с командой update"},
        ErrorCase{"low_battery_with_checksum",
                  {"--allow-low-battery", "checksum"},
                  "--yes и --allow-low-battery только с командой update"},
        ErrorCase{"read_only_option_by_box",
                  {"option", "C1", "on"},
                  "опция 'C1' (auto-save) только для чтения: изменить можно capacitance-u (C2) и menu-swap (C3)"},
        ErrorCase{"read_only_option_by_name",
                  {"option", "rework", "off"},
                  "опция 'rework' (C4) только для чтения: изменить можно capacitance-u (C2) и menu-swap (C3)"},
        ErrorCase{"unknown_option",
                  {"option", "xyz", "on"},
                  "неизвестная опция 'xyz' (capacitance-u или C2, menu-swap или C3)"},
        ErrorCase{"option_state", {"option", "C2", "maybe"}, "состояние опции 'maybe': on или off"},
        // The first fault found is the one said: the checks run in a fixed order.
        ErrorCase{"flag_before_help", {"--bogus", "--help"}, "неизвестный ключ '--bogus'"},
        ErrorCase{
            "repeated_before_empty_device", {"--device=", "--device=", "info"}, "ключ '--device' указан несколько раз"},
        ErrorCase{"repeated_before_quiet_verbose",
                  {"-q", "-v", "--output", "a", "--output", "b", "backup"},
                  "ключ '--output' указан несколько раз"},
        ErrorCase{"quiet_verbose_before_all_and_device",
                  {"-q", "-v", "--all", "--device", "x", "info"},
                  "-q и -v не сочетаются"},
        ErrorCase{"all_and_device_before_unknown_command",
                  {"--all", "--device", "x", "flash"},
                  "--all и --device исключают друг друга"},
        ErrorCase{"progress_fd_before_unknown_command",
                  {"--progress-fd", "5", "flash"},
                  "--progress-fd: сокет от родительского qx14ctl --all, дескриптор больше 2, вместе с --device"},
        ErrorCase{"unknown_command_before_its_options", {"--json", "--yes", "flash"}, "неизвестная команда 'flash'"},
        ErrorCase{"arguments_before_all", {"--all", "list", "x"}, "команда 'list' не принимает аргументов"},
        ErrorCase{"all_before_json", {"--all", "--json", "list"}, "--all: только с info, backup, update и checksum"},
        ErrorCase{"json_before_output", {"--json", "--output", "x", "checksum"}, "--json только с командой info"},
        ErrorCase{"all_folder_before_output_elsewhere",
                  {"--all", "--output", "%F", "info"},
                  "--output с --all: нужна существующая папка, '%F' не папка"},
        ErrorCase{"output_elsewhere_before_empty", {"--output=", "info"}, "--output только с командой backup"},
        ErrorCase{"output_before_yes", {"--output", "x", "--yes", "info"}, "--output только с командой backup"},
        ErrorCase{"yes_before_option_arguments",
                  {"--yes", "option", "C1", "on"},
                  "--yes и --allow-low-battery только с командой update"}),
    qx14::testing::RowName{});

// ---- Command lines that run ----

TEST(Parser, GivesTheVerbItsArgumentsAndOptions) {
  const ctl::Parsed p = Parse({"--sim", "-q", "update", "-y", "--allow-low-battery"});
  // An exit code of -1 means there is nothing to exit for: the command is to be run and the
  // options are filled in. The test stops here otherwise, with the parser's message as the
  // explanation.
  ASSERT_EQ(p.exit_code, -1) << p.error.toStdString();
  // Has to stop the test on null, since the next line reads through the pointer.
  ASSERT_NE(p.options.verb, nullptr);
  EXPECT_EQ(QLatin1String(p.options.verb->name), QStringLiteral("update"));
  EXPECT_TRUE(p.options.sim);
  EXPECT_TRUE(p.options.verbosity.quiet);
  EXPECT_FALSE(p.options.verbosity.verbose);
  EXPECT_TRUE(p.options.yes);
  EXPECT_TRUE(p.options.allow_low_battery);
  EXPECT_FALSE(p.options.all);
  // Parse() handed the parser channel 5, yet the field stays -1: a channel is taken only when the
  // command line names it with --progress-fd.
  EXPECT_EQ(p.options.progress_fd, -1);
}

TEST(Parser, TakesOptionsAfterTheArguments) {
  // "OFF" passes the check that refuses "maybe", so the state may be written in capitals.
  const ctl::Parsed p = Parse({"option", "menu-swap", "OFF", "--device", "/dev/hidraw3"});
  ASSERT_EQ(p.exit_code, -1) << p.error.toStdString();
  EXPECT_EQ(QLatin1String(p.options.verb->name), QStringLiteral("option"));
  // The arguments keep the spelling that was typed, "OFF" and not "off", so code that reads them
  // must allow for case. The verb and the --device pair are not among them. The extra parentheses
  // keep the macro from splitting the list at its comma.
  EXPECT_EQ(p.options.args, (QStringList{"menu-swap", "OFF"}));
  EXPECT_EQ(p.options.device, QStringLiteral("/dev/hidraw3"));
}

TEST(Parser, TakesJsonWithAllForEveryVerbOfAll) {
  // Without --all, json_with_backup shows that --json is refused for backup; here --all is what
  // makes it valid.
  for (const char* verb : {"info", "backup", "update", "checksum"}) {
    const ctl::Parsed p = Parse({"--all", "--json", verb});
    // Expected rather than asserted, so a failure in one verb still lets the remaining ones be
    // tried.
    EXPECT_EQ(p.exit_code, -1) << verb << ": " << p.error.toStdString();
    EXPECT_TRUE(p.options.all && p.options.json) << verb;
  }
}

TEST(Parser, TakesOnlyTheChannelMainFound) {
  // All three conditions hold here: the number is a descriptor above 2, it equals the channel
  // given to the parser, and --device is present. The error rows each break one of them.
  const ctl::Parsed p = Parse({"--progress-fd", "5", "--device", "sim-1", "update", "--yes"});
  ASSERT_EQ(p.exit_code, -1) << p.error.toStdString();
  EXPECT_EQ(p.options.progress_fd, kChannel);
  EXPECT_EQ(p.options.device, QStringLiteral("sim-1"));
}

TEST(Parser, TakesOutputAsAFolderWithAll) {
  // The folder must exist while the line is parsed, because --all refuses an --output that isn't
  // an existing folder. It is deleted at the end of the test.
  QTemporaryDir dir;
  const ctl::Parsed p = Parse({"--all", "backup", "--output", dir.path()});
  ASSERT_EQ(p.exit_code, -1) << p.error.toStdString();
  EXPECT_TRUE(p.options.output_set);
  EXPECT_EQ(p.options.output, dir.path());
}

// ---- --help and --version ----

// The verbs' lines of the usage, as the man page and the completion list them.
const char kVerbLines[] =
    "Команды:\n"
    "  list                         приборы: узел, доступ (ok, no-access, busy, unchecked), идентификатор\n"
    "  info [--json]                полный опрос: отметка и версия прошивки, батарея, идентификатор, опции\n"
    "  backup [--output ПАПКА|ФАЙЛ] сохранить настройки (по умолчанию в <документы>/qx14); выводит путь\n"
    "  update [--yes] [--allow-low-battery]\n"
    "                               сохранить настройки, затем обновить прошивку до встроенного образа\n"
    "  checksum                     контрольная сумма образа, записанного в приборе\n"
    "  option ИМЯ on|off            capacitance-u (C2) или menu-swap (C3)\n"
    "\n"
    "Ключи:\n";

TEST(Parser, HelpListsTheVerbsFromTheTable) {
  for (const char* help : {"--help", "-h"}) {
    // Whatever else the line holds: help wins over a verb's faults.
    const ctl::Parsed p = Parse({help, "flash", "--yes"});
    EXPECT_EQ(p.exit_code, ctl::kExitOk);
    EXPECT_TRUE(p.error.isEmpty());
    const QString text = QString::fromUtf8(p.output);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Использование: qx14ctl ")));
    // Matched as one block, spaces and line breaks included, so a verb that is added, reordered or
    // reworded has to be changed in kVerbLines too. The block runs from one heading to the next,
    // which also catches a verb appended at the end.
    EXPECT_TRUE(text.contains(QString::fromUtf8(kVerbLines))) << text.toStdString();
    // Fixes the order of the closing numbers and that no text follows them.
    EXPECT_TRUE(text.endsWith(QStringLiteral("8, 9, 130, 7, 10, 6, 4, 3, 1.\n"))) << text.toStdString();
  }
}

TEST(Parser, VersionNamesTheImage) {
  // "info extra" alone is a usage error; the version key wins over it, as help does.
  const ctl::Parsed p = Parse({"--version", "info", "extra"});
  EXPECT_EQ(p.exit_code, ctl::kExitOk);
  // Only the frame around the versions is checked, so a new program version or firmware image does
  // not break the test. The output is compared as UTF-8 bytes, without decoding.
  EXPECT_TRUE(p.output.startsWith("qx14ctl ")) << p.output.toStdString();
  EXPECT_TRUE(p.output.contains("(образ прошивки ")) << p.output.toStdString();
  EXPECT_TRUE(p.output.endsWith(")\n")) << p.output.toStdString();
}

}  // namespace
}  // namespace qx14::ctltest

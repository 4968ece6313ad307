// How qx14ctl speaks: every line on standard error in Russian behind "qx14ctl: ", none twice, the
// logging categories only when asked for; its progress bar on a pseudo-terminal of 60 and 200
// columns and across a resize; the question on a terminal; and the output scripts read (list's
// tokens, nothing from a command that failed). The built program runs as a child process on its
// simulated instrument (--sim), with a private home and runtime folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <optional>
#include <ostream>

#include "app/instrument_lock.h"
#include "ctl/console.h"
#include "firmware/image_store.h"
#include "tests/support/ctl_run.h"
#include "tests/support/param_name.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/qt_print.h"

namespace qx14::ctltest {
namespace {

using testing::CtlOnTerminal;
using testing::CtlResult;
using testing::HoldsAll;
using testing::HoldsNone;
using testing::SimIdentity;

const QString kPrefix = QStringLiteral("qx14ctl: ");
const QString kHint = QStringLiteral("Нет доступа к прибору: нужно правило udev (man qx14flash)");
const QString kNoAnswer = QStringLiteral("qx14ctl: Прибор не ответил\n");

// The logging categories' lines, where they show, as "category: message".
class VoiceTest : public testing::CtlFixture {
 protected:
  VoiceTest() : CtlFixture({"QT_MESSAGE_PATTERN=%{category}: %{message}"}) {}
};

// ---- qx14ctl on a pseudo-terminal ----------------------------------------------------------------

// Every drawing of the bar, in order: the pieces between line ends and carriage returns that are
// a bar's text, with the erase to the line's end taken off.
QStringList Bars(const QString& terminal) {
  static const QRegularExpression bar(
      QStringLiteral("^(Сохранение настроек|Обновление прошивки)( \\[[#.]*\\])? +\\d+ % +\\d+/\\d+$"));
  QStringList bars;
  for (QString piece : terminal.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
    piece.remove(QStringLiteral("\x1b[K"));
    if (bar.match(piece).hasMatch()) bars << piece;
  }
  return bars;
}

// The lines that are not a bar: each is said by the voice.
QStringList SaidLines(const QString& terminal) {
  QStringList said;
  for (const QString& line : terminal.split(u'\n', Qt::SkipEmptyParts)) {
    const QString last = line.section(u'\r', -1).remove(QStringLiteral("\x1b[K"));
    if (!last.isEmpty() && Bars(last).isEmpty()) said << last;
  }
  return said;
}

struct BarCase {
  const char* name;
  QStringList args;
  int columns;
  QString halfway;  // the figures at the middle: percent and steps
  QString last;
};
void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class BarTable : public VoiceTest, public ::testing::WithParamInterface<BarCase> {};

// Every drawing fills the terminal's width but its last column, which some terminals wrap at.
TEST_P(BarTable, FitsTheTerminal) {
  const BarCase& c = GetParam();
  CtlOnTerminal term(Env({}), c.args, c.columns, false);
  ASSERT_TRUE(term.Started());
  const CtlResult r = term.Finish();
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QStringList bars = Bars(r.err);
  ASSERT_FALSE(bars.isEmpty()) << r.err.toStdString();
  for (const QString& bar : bars) EXPECT_EQ(bar.size(), c.columns - 1) << bar.toStdString();
  EXPECT_TRUE(bars.filter(c.halfway).size() >= 1) << bars.join(u'\n').toStdString();
  EXPECT_TRUE(bars.last().endsWith(c.last)) << bars.last().toStdString();
  // The lines between the drawings start on their own line, behind the prefix.
  for (const QString& line : SaidLines(r.err)) EXPECT_TRUE(line.startsWith(kPrefix)) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Voice, BarTable,
    ::testing::Values(BarCase{"backup_60", {"--sim", "backup"}, 60, " 50 %  64/128", "100 % 128/128"},
                      BarCase{"backup_200", {"--sim", "backup"}, 200, " 50 %  64/128", "100 % 128/128"},
                      BarCase{"update_60", {"--sim", "update", "--yes"}, 60, " 50 % 113/226", "100 % 226/226"}),
    testing::RowName{});

// Narrowed mid-run: the drawings after the resize fit the new width.
TEST_F(VoiceTest, TheBarFollowsAResizedTerminal) {
  CtlOnTerminal term(Env({}), {"--sim", "update", "--yes"}, 200, false);
  ASSERT_TRUE(term.Started());
  ASSERT_TRUE(term.terminal.WaitFor(QStringLiteral("Обновление прошивки [")));
  term.terminal.Resize(60);
  term.ctl.Signal(SIGWINCH);  // as from a terminal
  const CtlResult r = term.Finish();
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QStringList bars = Bars(r.err);
  ASSERT_FALSE(bars.isEmpty());
  EXPECT_EQ(bars.first().size(), 199) << bars.first().toStdString();
  qsizetype narrow = -1;
  for (qsizetype i = 0; i < bars.size(); ++i) {
    if (bars[i].size() == 59) {
      narrow = i;
      break;
    }
  }
  ASSERT_GE(narrow, 0) << "no drawing after the resize";
  for (qsizetype i = narrow; i < bars.size(); ++i) EXPECT_EQ(bars[i].size(), 59) << bars[i].toStdString();
  EXPECT_TRUE(bars.last().endsWith(QStringLiteral("100 % 226/226"))) << bars.last().toStdString();
}

// The bar's text for every width: never more than the width less one column, the figures kept as
// long as they fit, the label next, the bar last.
TEST(BarLine, ShortensInsteadOfWrapping) {
  struct Row {
    int columns;
    QString line;
  };
  const QString label = QStringLiteral("Обновление прошивки");
  for (const Row& row : {
           Row{200, label + " [" + QString(81, u'#') + QString(82, u'.') + "]  50 % 113/226"},
           Row{60, label + " [" + QString(11, u'#') + QString(12, u'.') + "]  50 % 113/226"},
           Row{42, label + " [" + QString(2, u'#') + QString(3, u'.') + "]  50 % 113/226"},
           Row{41, label + "  50 % 113/226"},
           Row{40, label + "  50 % 113/226"},
           Row{34, label + "  50 % 113/226"},
           Row{33, QStringLiteral("50 % 113/226")},
           Row{10, QStringLiteral("50 % 113/")},
           Row{1, QStringLiteral("5")},
       }) {
    SCOPED_TRACE(row.columns);
    const QString line = ctl::ProgressPrinter::BarLine(label, 113, 226, row.columns);
    EXPECT_EQ(line, row.line);
    EXPECT_LE(line.size(), std::max(row.columns - 1, 1));
  }
  // The figures keep their width from start to end, so that the bar does not move.
  EXPECT_EQ(ctl::ProgressPrinter::BarLine(label, 0, 226, 60).size(), 59);
  EXPECT_EQ(ctl::ProgressPrinter::BarLine(label, 7, 226, 60).size(), 59);
  EXPECT_EQ(ctl::ProgressPrinter::BarLine(label, 226, 226, 60), label + " [" + QString(23, u'#') + "] 100 % 226/226");
}

// ---- The question on a terminal ------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  QByteArray typed;
  int code;
  QString said;  // after the question
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTable : public VoiceTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, AskedInRussianBehindThePrefix) {
  const AnswerCase& c = GetParam();
  CtlOnTerminal term(Env({}), {"--sim", "update"}, 80, true);
  ASSERT_TRUE(term.Started());
  const QString question = QStringLiteral(
                               "qx14ctl: Обновить прошивку прибора sim-1 до версии %1? Настройки будут сохранены до "
                               "начала. [д/Н] ")
                               .arg(QLatin1String(ImageVersion));
  ASSERT_TRUE(term.terminal.WaitFor(question)) << term.terminal.Text().toStdString();
  ASSERT_TRUE(term.terminal.Type(c.typed));
  const CtlResult r = term.Finish();
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  const qsizetype asked = r.err.indexOf(question);
  EXPECT_GT(r.err.indexOf(c.said, asked), asked) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Voice, AnswerTable,
    ::testing::Values(AnswerCase{"no_russian", "н\n", 10, QStringLiteral("qx14ctl: Обновление отменено\n")},
                      AnswerCase{"nothing", "\n", 10, QStringLiteral("qx14ctl: Обновление отменено\n")},
                      AnswerCase{"yes_russian", "д\n", 0, QStringLiteral("qx14ctl: Процесс завершен успешно !!\n")}),
    testing::RowName{});

// ---- One voice -----------------------------------------------------------------------------------

struct SaidCase {
  const char* name;
  QStringList args;
  QStringList env;
  int code;
  QStringList said;    // whole lines or runs of lines on standard error
  QStringList unsaid;  // fragments that must not appear
};
void PrintTo(const SaidCase& c, std::ostream* os) { *os << c.name; }

class SaidTable : public VoiceTest, public ::testing::WithParamInterface<SaidCase> {};

// Every line behind the prefix, none twice, and a command that fails prints no result.
TEST_P(SaidTable, InOneVoice) {
  const SaidCase& c = GetParam();
  const CtlResult r = Run(c.args, c.env);
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  EXPECT_TRUE(HoldsAll(r.err, c.said));
  EXPECT_TRUE(HoldsNone(r.err, c.unsaid));
  QSet<QString> seen;
  for (const QString& line : r.err.split(u'\n', Qt::SkipEmptyParts)) {
    EXPECT_TRUE(line.startsWith(kPrefix)) << line.toStdString();
    EXPECT_FALSE(seen.contains(line)) << "said twice: " << line.toStdString();
    seen.insert(line);
  }
  if (c.code != 0) {
    EXPECT_EQ(r.out, QString());
  }
}

const QString kSeeHelp = QStringLiteral("qx14ctl: подробнее: qx14ctl --help\n");

INSTANTIATE_TEST_SUITE_P(
    Voice, SaidTable,
    ::testing::Values(
        // The parser's own errors, the option as it was typed.
        SaidCase{"unknown_long",
                 {"--sim", "info", "--fast"},
                 {},
                 2,
                 {"qx14ctl: неизвестный ключ '--fast'\n" + kSeeHelp},
                 {"Unknown"}},
        SaidCase{"unknown_short", {"--sim", "-x", "info"}, {}, 2, {"qx14ctl: неизвестный ключ '-x'\n"}, {}},
        SaidCase{"missing_value",
                 {"--sim", "info", "--device"},
                 {},
                 2,
                 {"qx14ctl: нет значения после '--device'\n" + kSeeHelp},
                 {"Missing"}},
        SaidCase{"unexpected_value",
                 {"--sim=1", "info"},
                 {},
                 2,
                 {"qx14ctl: лишнее значение после '--sim'\n"},
                 {"Unexpected"}},
        SaidCase{"quiet_and_verbose", {"-q", "-v", "--sim", "info"}, {}, 2, {"qx14ctl: -q и -v не сочетаются\n"}, {}},
        SaidCase{"option_without_state",
                 {"--sim", "option", "C2"},
                 {},
                 2,
                 {"qx14ctl: команде 'option' нужны аргументы: ИМЯ on|off\n"},
                 {}},
        // An option the window shows but the user may not change is read-only, not unknown.
        SaidCase{"rework_by_name",
                 {"--sim", "option", "rework", "on"},
                 {},
                 2,
                 {"qx14ctl: опция 'rework' (C4) только для чтения: изменить можно capacitance-u (C2) и menu-swap "
                  "(C3)\n"},
                 {"неизвестная"}},
        SaidCase{"rework_by_box",
                 {"--sim", "option", "c4", "off"},
                 {},
                 2,
                 {"qx14ctl: опция 'c4' (rework) только для чтения"},
                 {}},
        SaidCase{"auto_save",
                 {"--sim", "option", "auto_save", "on"},
                 {},
                 2,
                 {"qx14ctl: опция 'auto_save' (C1) только для чтения"},
                 {}},
        SaidCase{"unknown_option",
                 {"--sim", "option", "bogus", "on"},
                 {},
                 2,
                 {"qx14ctl: неизвестная опция 'bogus' (capacitance-u или C2, menu-swap или C3)\n"},
                 {}},
        // Run-time errors.
        SaidCase{"no_instrument",
                 {"--sim", "info"},
                 {"QX14_SIM_INSTRUMENTS=0"},
                 3,
                 {"qx14ctl: Подключите устройство\n"},
                 {}},
        SaidCase{"several",
                 {"--sim", "checksum"},
                 {"QX14_SIM_INSTRUMENTS=2"},
                 5,
                 {"qx14ctl: Подключено несколько приборов, укажите один: --device УЗЕЛ\n"
                  "qx14ctl:   sim-1\n"
                  "qx14ctl:   sim-2\n"},
                 {"NODE"}},
        SaidCase{"not_found", {"--sim", "--device", "sim-3", "info"}, {}, 3, {"qx14ctl: Прибор sim-3 не найден\n"}, {}},
        // The hint once: the attachment logs it and the command says it.
        SaidCase{"no_access",
                 {"--sim", "info"},
                 {"QX14_SIM_NO_ACCESS=1"},
                 4,
                 {"qx14ctl: " + kHint + "\nqx14ctl: sim-1: нет доступа\n"},
                 {}},
        SaidCase{"no_access_list", {"--sim", "list"}, {"QX14_SIM_NO_ACCESS=1"}, 0, {"qx14ctl: " + kHint + "\n"}, {}},
        SaidCase{"info_silent", {"--sim", "info"}, {"QX14_SIM_FAULT=silent"}, 1, {kNoAnswer}, {}},
        SaidCase{"info_json_silent", {"--sim", "info", "--json"}, {"QX14_SIM_FAULT=silent"}, 1, {kNoAnswer}, {}},
        SaidCase{"checksum_silent", {"--sim", "checksum"}, {"QX14_SIM_FAULT=silent"}, 1, {kNoAnswer}, {}},
        SaidCase{"option_silent", {"--sim", "option", "C3", "on"}, {"QX14_SIM_FAULT=silent"}, 1, {kNoAnswer}, {}},
        SaidCase{"update_no_terminal",
                 {"--sim", "update"},
                 {},
                 10,
                 {"qx14ctl: Обновление не подтверждено: нет терминала, запустите с --yes\n"},
                 {}},
        SaidCase{"update_low_battery",
                 {"--sim", "update", "--yes"},
                 {"QX14_SIM_LOW_BATTERY=1"},
                 10,
                 {"qx14ctl: Зарядите батарею: обновление отменено (--allow-low-battery обновит всё равно)\n"},
                 {}},
        // The whole run: the update start's fresh log does not repeat the attachment's line.
        SaidCase{"update",
                 {"--sim", "update", "--yes"},
                 {},
                 0,
                 {"qx14ctl: Пинцет QX-14 подключен\n", "qx14ctl: Обновление прошивки: 100 %\n",
                  "qx14ctl: Процесс завершен успешно !!\n"},
                 {}},
        // Halted: what to do from the command line, not the window's advice to replug.
        SaidCase{"update_halted",
                 {"--sim", "update", "--yes"},
                 {"QX14_SIM_FAULT=chunk-sum"},
                 8,
                 {"qx14ctl: Сбой записи 1 \nqx14ctl: Обновление остановлено: прошивка прибора не отмечена рабочей "
                  "(136), запустите обновление снова\n"},
                 {"отключите прибор", "Обновление прервано"}},
        SaidCase{"update_error_mid_run",
                 {"--sim", "update", "--yes"},
                 {"QX14_SIM_FAULT=mid-update-error"},
                 8,
                 {"запустите обновление снова\n"},
                 {"отключите прибор"}}),
    testing::RowName{});

// ---- -q, -v and the logging categories -----------------------------------------------------------

struct VerbosityCase {
  const char* name;
  QStringList args;
  QStringList env;
  int code;
  bool categories;             // the logging categories' lines show
  std::optional<QString> err;  // all of standard error, where it is known
};
void PrintTo(const VerbosityCase& c, std::ostream* os) { *os << c.name; }

class VerbosityTable : public VoiceTest, public ::testing::WithParamInterface<VerbosityCase> {};

TEST_P(VerbosityTable, CategoriesOnlyWhenAskedFor) {
  const VerbosityCase& c = GetParam();
  const CtlResult r = Run(c.args, c.env);
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  static const QRegularExpression category(QStringLiteral("(^|\n)qx14\\.(device|service|platform|app): "));
  EXPECT_EQ(r.err.contains(category), c.categories) << r.err.toStdString();
  if (c.err) {
    EXPECT_EQ(r.err, *c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Voice, VerbosityTable,
    ::testing::Values(
        VerbosityCase{"silent_plain", {"--sim", "info"}, {"QX14_SIM_FAULT=silent"}, 1, false, std::nullopt},
        VerbosityCase{"silent_verbose", {"--sim", "-v", "info"}, {"QX14_SIM_FAULT=silent"}, 1, true, std::nullopt},
        VerbosityCase{
            "silent_debug", {"--sim", "info"}, {"QX14_SIM_FAULT=silent", "QX14_DEBUG=1"}, 1, true, std::nullopt},
        VerbosityCase{"silent_quiet", {"--sim", "-q", "info"}, {"QX14_SIM_FAULT=silent"}, 1, false, kNoAnswer},
        VerbosityCase{
            "halted_plain", {"--sim", "update", "--yes"}, {"QX14_SIM_FAULT=chunk-sum"}, 8, false, std::nullopt},
        VerbosityCase{
            "halted_verbose", {"--sim", "-v", "update", "--yes"}, {"QX14_SIM_FAULT=chunk-sum"}, 8, true, std::nullopt},
        VerbosityCase{"checksum_quiet", {"--sim", "-q", "checksum"}, {}, 0, false, QString()},
        VerbosityCase{"backup_quiet", {"--sim", "-q", "backup"}, {}, 0, false, QString()}),
    testing::RowName{});

// ---- What scripts read ---------------------------------------------------------------------------

struct ListCase {
  const char* name;
  QStringList env;
  bool held_elsewhere;  // another program holds sim-1's lock
  QString out;
  QString err;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListTable : public VoiceTest, public ::testing::WithParamInterface<ListCase> {};

// Node, access token, identity; no instrument is no failure and says nothing. Standard error gets
// only the access hint: an instrument attached to read its identity is not said.
TEST_P(ListTable, AsciiTokens) {
  const ListCase& c = GetParam();
  std::optional<InstrumentLocks> other;
  if (c.held_elsewhere) {
    other.emplace(runtime_.toStdString());
    std::string error;
    ASSERT_EQ(other->Acquire("sim-1", "", &error), LockResult::Held) << error;
  }
  const CtlResult r = Run({"--sim", "list"}, c.env);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Voice, ListTable,
                         ::testing::Values(ListCase{"one",
                                                    {},
                                                    false,
                                                    "sim-1\tok\t" + SimIdentity(1) + "\n",
                                                    QString()},
                                           ListCase{"two",
                                                    {"QX14_SIM_INSTRUMENTS=2"},
                                                    false,
                                                    "sim-1\tok\t" + SimIdentity(1) + "\nsim-2\tok\t" + SimIdentity(2) + "\n",
                                                    QString()},
                                           ListCase{"none", {"QX14_SIM_INSTRUMENTS=0"}, false, QString(), QString()},
                                           ListCase{"no_access",
                                                    {"QX14_SIM_NO_ACCESS=1"},
                                                    false,
                                                    QStringLiteral("sim-1\tno-access\t\n"),
                                                    "qx14ctl: " + kHint + "\n"},
                                           ListCase{"busy", {}, true, QStringLiteral("sim-1\tbusy\t\n"), QString()},
                                           ListCase{"busy_and_free",
                                                    {"QX14_SIM_INSTRUMENTS=2"},
                                                    true,
                                                    "sim-1\tbusy\t\nsim-2\tok\t" + SimIdentity(2) + "\n",
                                                    QString()}),
                         testing::RowName{});

}  // namespace
}  // namespace qx14::ctltest

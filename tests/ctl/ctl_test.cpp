// qx14ctl as a user or a script runs it: the built program as a child process on its simulated
// instrument (--sim), with a private home and runtime folder. Exit codes, output, JSON, the
// backup file, whole update runs with their faults, Ctrl+C, outputs that cannot be written, a
// closed terminal, the instrument's text on the terminal, and the per-instrument lock against
// another qx14ctl and against a window in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QProcessEnvironment>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "app/instrument_lock.h"
#include "device/recording.h"
#include "firmware/image_store.h"
#include "service/attach.h"
#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"
#include "tests/support/ctl_run.h"
#include "tests/support/event_loop.h"
#include "tests/support/qt_print.h"
#include "ui/tmform.h"

namespace qx14::ctltest {
namespace {

using testing::CtlProcess;
using testing::CtlResult;
using testing::FreshBackup;
using testing::HoldsAll;
using testing::kCtlWaitMs;
using testing::ReadAll;
using testing::SimEnd;
using testing::SimIdentity;
using testing::SimVerifiedEnd;
using testing::SpinFor;
using testing::SpinUntil;

const QString kBusy = QStringLiteral("Прибор занят другой программой");
// The child tests look for this as a fragment of standard error, while the window tests compare it
// with a whole log row, so it has to stay the complete line.
const QString kConnected = QStringLiteral("Пинцет QX-14 подключен");
const QString kSuccess = QStringLiteral("Процесс завершен успешно !!");

// Every run says what its simulated instrument held at its end.
class CtlTest : public testing::CtlFixture {
 protected:
  // The report is a line on the child's standard error such as "sim-1: firmware-valid 136, version
  // D1.44,". Expectations about marks and cells depend on it. Tests that need standard error
  // without it remove the variable from the environment and start the child through CtlProcess.
  CtlTest() : CtlFixture({"QX14_SIM_REPORT=1"}) {}
};

// ---- Commands that end quickly: exit code and what they say -----------------------------------

struct Case {
  // Becomes the last part of the googletest name through the generator at the end of the table, so
  // it may hold only letters, digits and underscores and must be unique within the table.
  const char* name;
  QStringList args;
  QStringList env;
  // Codes the tests expect: 0 done, 1 no answer, unusable lock folder or lost output, 2 usage, 3
  // no such instrument, 4 no access, 5 several instruments and none chosen, 6 busy, 7 backup not
  // saved, 8 update halted, 9 update ran through without a confirmed mark, 10 update refused
  // before it began, 130 interrupted. Scripts branch on these, so a changed number is a changed
  // interface.
  int code;
  QStringList out;  // fragments of standard output
  QStringList err;  // fragments of standard error
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from a googletest test class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second test base.
class CommandTable : public CtlTest, public ::testing::WithParamInterface<Case> {};

// All three checks are EXPECTs, so one failing row shows its wrong exit code together with the
// fragments it lacks. Fragments are searched for in the stream, so a row leaves room for other
// text around them.
TEST_P(CommandTable, ExitCodeAndOutput) {
  const Case& c = GetParam();
  const CtlResult r = Run(c.args, c.env);
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  EXPECT_TRUE(HoldsAll(r.out, c.out)) << "standard output";
  EXPECT_TRUE(HoldsAll(r.err, c.err)) << "standard error";
}

// The child of these tests has no terminal to ask its question on, so an update without --yes must
// refuse with code 10 and not wait for an answer.
const QString kNoTerminal = QStringLiteral("нет терминала, запустите с --yes");
const QString kNoAnswer = QStringLiteral("Прибор не ответил");
// The simulated instrument as it was made: valid mark, old version.
const QString kUnchanged = SimEnd(1, 1, QStringLiteral("D1.44"));

// The report's "cells" pair shows what an option command wrote: first cell 856 (C2), then cell
// 1022 (C3), which start as 1 and 0. C2 counts as off at 1, so switching it on gives "0 0", while
// C3 is on at 1, so switching it on gives "1 1". The row that is already off and the row without
// an answer both end at "1 0". Range rows sit just outside the limit where they can: -1 and 33 for
// 0 to 32, and chunk-sum@2 with a single instrument.
INSTANTIATE_TEST_SUITE_P(
    Ctl, CommandTable,
    ::testing::Values(
        Case{"list_one", {"--sim", "list"}, {}, 0, {"sim-1\tok\t" + SimIdentity(1) + "\n"}, {}},
        Case{"list_two", {"--sim", "list"}, {"QX14_SIM_INSTRUMENTS=2"}, 0,
             {"sim-1\tok\t" + SimIdentity(1), "sim-2\tok\t" + SimIdentity(2)}, {}},
        Case{"list_none", {"--sim", "list"}, {"QX14_SIM_INSTRUMENTS=0"}, 0, {}, {}},
        Case{"info_plain",
             {"--sim", "info"},
             {},
             0,
             {"Прибор: sim-1\n", "Отметка прошивки: 1 (рабочая)\n", "Текущая версия прошивки D1.44\n",
              "Батарея: 1.85\n", "Идентификатор: " + SimIdentity(1) + "\n",
              "C2 Изменение U при подключенной емкости >1мкФ: выкл (ячейка 856 = 1)\n",
              "C3 Рокировка действий в меню: выкл (ячейка 1022 = 0)\n"},
             {kConnected}},
        Case{"info_low_battery", {"--sim", "info"}, {"QX14_SIM_LOW_BATTERY=1"}, 0,
             {"Батарея: 1.20 — Зарядите батарею\n"}, {}},
        Case{"info_quiet", {"--sim", "-q", "info"}, {}, 0, {"Идентификатор: " + SimIdentity(1)}, {}},
        Case{"info_no_answer", {"--sim", "info"}, {"QX14_SIM_FAULT=silent"}, 1, {}, {kNoAnswer}},
        Case{"info_no_instrument", {"--sim", "info"}, {"QX14_SIM_INSTRUMENTS=0"}, 3, {}, {"Подключите устройство"}},
        Case{"info_several", {"--sim", "info"}, {"QX14_SIM_INSTRUMENTS=2"}, 5, {},
             {"укажите один: --device", "  sim-1\n", "  sim-2\n"}},
        Case{"info_chosen", {"--sim", "--device", "sim-2", "info"}, {"QX14_SIM_INSTRUMENTS=2"}, 0,
             {"Прибор: sim-2", "Идентификатор: " + SimIdentity(2)}, {}},
        Case{"info_no_access", {"--sim", "info"}, {"QX14_SIM_NO_ACCESS=1"}, 4, {},
             {"Нет доступа к прибору: нужно правило udev (man qx14flash)", "sim-1: нет доступа"}},
        Case{"list_no_access", {"--sim", "list"}, {"QX14_SIM_NO_ACCESS=1"}, 0, {"sim-1\tno-access\t\n"},
             {"Нет доступа к прибору: нужно правило udev (man qx14flash)"}},
        Case{"info_unknown_device", {"--sim", "--device", "sim-9", "info"}, {"QX14_SIM_INSTRUMENTS=2"}, 3, {},
             {"Прибор sim-9 не найден"}},
        Case{"checksum", {"--sim", "checksum"}, {}, 0, {"4827824 (0x49AAB0)\n"}, {}},
        Case{"checksum_no_answer", {"--sim", "checksum"}, {"QX14_SIM_FAULT=silent"}, 1, {}, {kNoAnswer}},
        Case{"option_c2_on", {"--sim", "option", "C2", "on"}, {}, 0,
             {"C2 Изменение U при подключенной емкости >1мкФ: вкл\n"}, {", cells 0 0"}},
        Case{"option_menu_swap_on", {"--sim", "option", "menu-swap", "on"}, {}, 0,
             {"C3 Рокировка действий в меню: вкл\n"}, {", cells 1 1"}},
        Case{"option_already_off", {"--sim", "option", "capacitance-u", "off"}, {}, 0, {": выкл\n"}, {", cells 1 0"}},
        Case{"option_no_answer", {"--sim", "option", "C3", "on"}, {"QX14_SIM_FAULT=silent"}, 1, {}, {", cells 1 0"}},
        Case{"backup_unwritable", {"--sim", "backup", "--output", "/nonexistent-folder/x.hex"}, {}, 7, {},
             {"Не удалось сохранить настройки прибора"}},
        Case{"update_no_terminal", {"--sim", "update"}, {}, 10, {}, {kNoTerminal, kUnchanged}},
        Case{"update_low_battery", {"--sim", "update", "--yes"}, {"QX14_SIM_LOW_BATTERY=1"}, 10, {},
             {"Зарядите батарею: обновление отменено", kUnchanged}},
        Case{"update_no_answer", {"--sim", "update", "--yes"}, {"QX14_SIM_FAULT=silent"}, 1, {}, {kNoAnswer}},
        Case{"usage_no_command", {"--sim"}, {}, 2, {}, {"не указана команда"}},
        Case{"usage_unknown_command", {"--sim", "flash"}, {}, 2, {}, {"неизвестная команда 'flash'"}},
        Case{"usage_unknown_flag", {"--sim", "info", "--fast"}, {}, 2, {}, {"--help"}},
        Case{"usage_extra_argument", {"--sim", "info", "now"}, {}, 2, {}, {"команда 'info' не принимает аргументов"}},
        Case{"usage_json_elsewhere", {"--sim", "backup", "--json"}, {}, 2, {}, {"--json только с командой info"}},
        Case{"usage_yes_elsewhere", {"--sim", "info", "--yes"}, {}, 2, {}, {"только с командой update"}},
        Case{"usage_option_unchangeable", {"--sim", "option", "C1", "on"}, {}, 2, {}, {"опция 'C1' (auto-save) только для чтения"}},
        Case{"usage_option_state", {"--sim", "option", "C2", "yes"}, {}, 2, {}, {"on или off"}},
        // A bad simulator variable is a usage error that names it, before anything runs.
        Case{"usage_sim_instruments_negative", {"--sim", "list"}, {"QX14_SIM_INSTRUMENTS=-1"}, 2, {},
             {"qx14ctl: QX14_SIM_INSTRUMENTS: '-1' — не целое число от 0 до 32\n"}},
        Case{"usage_sim_instruments_beyond", {"--sim", "list"}, {"QX14_SIM_INSTRUMENTS=33"}, 2, {},
             {"QX14_SIM_INSTRUMENTS: '33' — не целое число от 0 до 32"}},
        Case{"usage_sim_latency_beyond", {"--sim", "info"}, {"QX14_SIM_LATENCY_US=2000000000"}, 2, {},
             {"QX14_SIM_LATENCY_US: '2000000000' — не целое число от 0 до 100000"}},
        Case{"usage_sim_low_battery_word", {"--sim", "update", "--yes"}, {"QX14_SIM_LOW_BATTERY=yes"}, 2, {},
             {"QX14_SIM_LOW_BATTERY: 'yes' — не 0 и не 1"}},
        Case{"usage_sim_fault_unknown", {"--sim", "update", "--yes"}, {"QX14_SIM_FAULT=nonsense"}, 2, {},
             {"qx14ctl: QX14_SIM_FAULT: 'nonsense' — не сбой симулятора (chunk-sum, checksum, mid-update-error, "
              "mark-ignored, silent, forget-settings, cell-keeps-old)\n"}},
        Case{"usage_sim_state_not_a_file", {"--sim", "info"}, {"QX14_SIM_STATE=/dev/null"}, 2, {},
             {"qx14ctl: QX14_SIM_STATE: '/dev/null' — не обычный файл; файл не изменён\n"}},
        Case{"usage_sim_version_short", {"--sim", "info"}, {"QX14_SIM_VERSION=D1"}, 2, {},
             {"qx14ctl: QX14_SIM_VERSION: 'D1' — не пять символов от U+0000 до U+00FF\n"}},
        Case{"usage_sim_fault_beyond", {"--sim", "update", "--yes"}, {"QX14_SIM_FAULT=chunk-sum@2"}, 2, {},
             {"qx14ctl: QX14_SIM_FAULT: 'chunk-sum@2' — не сбой симулятора с '@' и номером прибора от 1 до 1\n"}},
        // One instrument, one destination: the second one is no correction of the first.
        Case{"usage_device_twice", {"--sim", "--device", "sim-1", "--device", "sim-2", "info"},
             {"QX14_SIM_INSTRUMENTS=2"}, 2, {}, {"qx14ctl: ключ '--device' указан несколько раз\n"}},
        Case{"usage_device_twice_alike", {"--sim", "--device=sim-1", "info", "--device=sim-1"}, {}, 2, {},
             {"qx14ctl: ключ '--device' указан несколько раз\n"}},
        Case{"usage_output_twice", {"--sim", "backup", "--output", "/tmp", "--output", "/tmp/mine.hex"}, {}, 2, {},
             {"qx14ctl: ключ '--output' указан несколько раз\n", "подробнее: qx14ctl --help"}},
        Case{"help", {"--help"}, {}, 0, {"Коды выхода:", "option ИМЯ on|off"}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// `list` attaches each instrument only to read its identity: nothing of that is said.
TEST_F(CtlTest, ListSaysNothingOnStandardError) {
  struct Row {
    const char* name;
    QStringList args;
    QStringList env;
    int lines;  // on standard output
  };
  for (const Row& row :
       {Row{"one", {"--sim", "list"}, {}, 1}, Row{"four", {"--sim", "list"}, {"QX14_SIM_INSTRUMENTS=4"}, 4},
        Row{"verbose", {"--sim", "-v", "list"}, {"QX14_SIM_INSTRUMENTS=2"}, 2}}) {
    SCOPED_TRACE(row.name);
    QProcessEnvironment env = Env(row.env);
    env.remove(QStringLiteral("QX14_SIM_REPORT"));  // the test's own lines
    // The child gets the edited environment directly, because Run is given a list of variables to
    // set and so has no way to take one out.
    CtlProcess ctl(env, row.args);
    const CtlResult r = ctl.Finish();
    EXPECT_EQ(r.code, 0);
    // Compared as a whole, not by fragments: one stray log line fails it, even with -v.
    EXPECT_EQ(r.err, QString());
    // Each listed instrument is one line ending in a line feed, so four instruments must give a
    // count of 4.
    EXPECT_EQ(r.out.count(u'\n'), row.lines) << r.out.toStdString();
  }
}

// ---- info --json -------------------------------------------------------------------------------

TEST_F(CtlTest, InfoJsonCarriesThePollWithEnglishKeys) {
  // The low battery is chosen so that the "low" flag has to come out true; a missing key would
  // read as false and could not be told from a full battery.
  const CtlResult r = Run({"--sim", "info", "--json"}, {"QX14_SIM_LOW_BATTERY=1"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
  // Parsing the whole of standard output also proves that nothing else is printed there:
  // QJsonDocument rejects text before or after the document, so a log line on the wrong stream
  // would fail here.
  ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
  const QJsonObject o = doc.object();
  EXPECT_EQ(o["device"].toString(), "sim-1");
  EXPECT_TRUE(o["complete"].toBool());
  EXPECT_TRUE(o["firmware_valid"].toBool());
  EXPECT_EQ(o["firmware_valid_mark"].toInt(), 1);
  EXPECT_EQ(o["version"].toString(), "D1.44");
  EXPECT_EQ(o["identity"].toString(), SimIdentity(1));
  const QJsonObject battery = o["battery"].toObject();
  EXPECT_EQ(battery["reading"].toInt(), sim::Instrument::kLowBatteryReading);
  EXPECT_DOUBLE_EQ(battery["scale"].toDouble(), 8.0);
  EXPECT_DOUBLE_EQ(battery["level_v"].toDouble(), 1.2);
  EXPECT_TRUE(battery["low"].toBool());
  EXPECT_FALSE(battery.contains("level")) << "the level's key names its unit";
  const QJsonObject options = o["options"].toObject();
  // Fatal, because the loop below leans on it. A missing key reads as an undefined value whose
  // toInt() is 0 and toBool() is false, which would agree with several of the expected fields.
  ASSERT_EQ(options.size(), 4);
  struct Want {
    const char* name;
    const char* box;
    int cell;
    int value;
    bool on;
    bool changeable;
  };
  // "on" can't be derived from "value" by one rule: auto-save is on at 1 and menu-swap off at 0,
  // but capacitance-u is off at 1 and rework is on at 0. Each row therefore carries both, and an
  // inverted option that loses its inversion is noticed.
  for (const Want& w : {Want{"auto-save", "C1", 947, 1, true, false}, Want{"capacitance-u", "C2", 856, 1, false, true},
                        Want{"menu-swap", "C3", 1022, 0, false, true}, Want{"rework", "C4", 957, 0, true, false}}) {
    SCOPED_TRACE(w.name);
    const QJsonObject one = options[QLatin1String(w.name)].toObject();
    EXPECT_EQ(one["box"].toString(), QLatin1String(w.box));
    EXPECT_EQ(one["cell"].toInt(), w.cell);
    EXPECT_EQ(one["value"].toInt(), w.value);
    EXPECT_EQ(one["on"].toBool(), w.on);
    EXPECT_FALSE(one.contains("checked")) << "one field says whether the option is on";
    EXPECT_EQ(one["changeable"].toBool(), w.changeable);
  }
}

// A poll that did not complete is no result: nothing on standard output, plain or JSON.
TEST_F(CtlTest, InfoOfASilentInstrumentPrintsNothing) {
  // Both output forms go through the same checks, since a script reading either one must get an
  // empty stream and code 1, not a half-filled result.
  for (const QStringList& args : {QStringList{"--sim", "info", "--json"}, QStringList{"--sim", "info"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const CtlResult r = Run(args, {"QX14_SIM_FAULT=silent"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, QString());
    EXPECT_TRUE(r.err.contains(kNoAnswer)) << r.err.toStdString();
  }
}

// ---- backup ------------------------------------------------------------------------------------

TEST_F(CtlTest, BackupGoesToTheDocumentsFolderUnderTheWindowsName) {
  // Checks the reference before it is used: were the expected backup empty, the comparison with
  // the written file could pass on an empty file too.
  EXPECT_EQ(FreshBackup().size(), 4352);
  const CtlResult r = Run({"--sim", "backup"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QString path = r.out.trimmed();
  // Only the folder and the identity with its underscore are fixed; what follows up to ".hex" is
  // left open.
  EXPECT_TRUE(path.startsWith(BackupFolder() + "/" + SimIdentity(1) + "_")) << path.toStdString();
  EXPECT_TRUE(path.endsWith(".hex"));
  EXPECT_EQ(ReadAll(path), FreshBackup());
  // One file and no more, so a temporary file left beside the backup would fail here.
  EXPECT_EQ(QDir(BackupFolder()).entryList(QDir::Files).size(), 1);
  // Not a terminal: one percentage line per 10 %, and the window's two log lines.
  EXPECT_TRUE(r.err.contains("Сохранение настроек: 10 %\n"));
  EXPECT_TRUE(r.err.contains("Сохранение настроек: 100 %\n"));
  // One line for each step 10, 20 and so on up to 100 makes ten. The count catches repeated or
  // additional percentages that the two fragment checks above would let through.
  EXPECT_EQ(r.err.count(" %\n"), 10);
  // A message of two lines gets the "qx14ctl: " prefix on each of them, which is why the prefix
  // stands in the middle of this fragment.
  EXPECT_TRUE(r.err.contains("Настройки прибора сохранены в\nqx14ctl: папку \"Мои документы/qx14\"\n"));
}

TEST_F(CtlTest, BackupOutputNamesAFolderOrAFile) {
  const QString folder = root_.filePath("out");
  ASSERT_TRUE(QDir().mkpath(folder));
  // The folder exists and the path has no trailing slash, so the program has to look at the disk
  // to know that it is a folder and put a name of its own under it.
  CtlResult r = Run({"--sim", "backup", "--output", folder});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.trimmed().startsWith(folder + "/" + SimIdentity(1) + "_"));
  EXPECT_EQ(ReadAll(r.out.trimmed()), FreshBackup());

  // A trailing slash: one slash between the folder and the name, in the result and the log.
  r = Run({"--sim", "backup", "--output", folder + "/"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.trimmed().startsWith(folder + "/" + SimIdentity(1) + "_")) << r.out.toStdString();
  EXPECT_TRUE(r.err.contains("qx14ctl: Файл: " + folder + "/" + SimIdentity(1) + "_")) << r.err.toStdString();
  // Covers both whole streams, so a doubled slash in any other message fails as well. The
  // simulated run is expected to print nothing else with two slashes, such as a web address.
  EXPECT_FALSE(r.out.contains("//") || r.err.contains("//")) << r.out.toStdString() << r.err.toStdString();

  const QString file = root_.filePath("out/mine.hex");
  r = Run({"--sim", "backup", "--output", file});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  // Naming a file gives exactly that path back, with no identity and no time added.
  EXPECT_EQ(r.out.trimmed(), file);
  EXPECT_EQ(ReadAll(file), FreshBackup());
  // All three runs named their destination, so the default folder must not have been created on
  // the way.
  EXPECT_FALSE(QDir(BackupFolder()).exists());
}

// A file that exists already is kept, and the reason names it and says that it exists.
TEST_F(CtlTest, BackupOutputToAnExistingFileSaysItExists) {
  const QString file = root_.filePath("mine.hex");
  {
    // The inner block closes the file before the child starts. QFile buffers its writes, so the
    // seven bytes would otherwise not be sure to be on disk when the program looks at it.
    QFile earlier(file);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    ASSERT_EQ(earlier.write("EARLIER"), 7);
  }
  // The C locale gives the system's reason in English, "File exists", on every machine, and its
  // UTF-8 variant leaves the Russian text readable.
  const CtlResult r = Run({"--sim", "backup", "--output", file}, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(r.code, 7) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("Не удалось сохранить настройки прибора\nqx14ctl: Не удалось записать " + file + ": File exists\n"))
      << r.err.toStdString();
  // A name given by the user is tried as it stands; a complaint about finding no free name would
  // mean that the program had gone looking for others.
  EXPECT_FALSE(r.err.contains("no free name")) << r.err.toStdString();
  EXPECT_EQ(ReadAll(file), QByteArray("EARLIER"));
}

// The transfers of a recording, without their times: direction, bytes and outcome.
std::vector<std::string> Transfers(const QString& path) {
  // EXPECT and not ASSERT, since the fatal macros need a function that returns void. After a
  // failure the result may be empty, so the caller checks its baseline for being empty before it
  // compares.
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  Recording recording;
  std::string error;
  EXPECT_TRUE(ParseRecording(file.readAll().toStdString(), &recording, &error)) << error;
  std::vector<std::string> out;
  for (const RecordingItem& item : recording.items) {
    const RecordedTransfer& t = item.transfer;
    // Leaving the time out makes recordings of two separate runs comparable item by item, in the
    // order of the transfers.
    out.push_back(DigestText(t.direction, t.bytes.data(), t.bytes.size(), t.result));
  }
  return out;
}

struct DestinationCase {
  const char* name;
  QStringList args;                               // "ROOT" stands for the test's own folder
  // Returns void, as the ASSERT macros inside the table's lambdas need; a failed one returns from
  // the lambda. It gets the real folder as its argument, so "ROOT" isn't replaced here.
  std::function<void(const QString& root)> make;  // the destination before the command
  QStringList err;                                // fragments of standard error, "ROOT" as above
};
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class DestinationTable : public CtlTest, public ::testing::WithParamInterface<DestinationCase> {};

// A destination that cannot take the file is found before the backup's first cell read: the
// instrument sees the command's poll and nothing else, the same transfers as `info`, and no
// line of the backup's progress comes.
TEST_P(DestinationTable, FailsBeforeTheFirstCellRead) {
  const DestinationCase& c = GetParam();
  const QString root = root_.path();
  // Has to run before the command, which is meant to meet the obstacle at its very first look at
  // the destination.
  c.make(root);
  QStringList args = c.args;
  // The table is built before any fixture exists, so it can't know the temporary folder; the
  // placeholder is replaced here for the arguments and below for the expected messages.
  for (QString& arg : args) arg.replace(QLatin1String("ROOT"), root);
  const QString recorded = root_.filePath(QStringLiteral("failed.rec"));
  const CtlResult r = Run(args, {"QX14_RECORD=" + recorded, "LC_ALL=C.UTF-8"});
  EXPECT_EQ(r.code, 7) << r.err.toStdString();
  QStringList err = c.err;
  for (QString& f : err) f.replace(QLatin1String("ROOT"), root);
  EXPECT_TRUE(HoldsAll(r.err, err));
  EXPECT_FALSE(r.err.contains(QStringLiteral("Сохранение настроек"))) << r.err.toStdString();
  // For the update row this shows that the refusal came before any write: mark 1, version D1.44
  // and the cells as they were.
  EXPECT_TRUE(r.err.contains(kUnchanged)) << r.err.toStdString();
  EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();

  const QString polled = root_.filePath(QStringLiteral("info.rec"));
  // A successful `info` on an equal instrument is the baseline. It is recorded after the failed
  // command and to its own file, so neither recording can overwrite the other.
  ASSERT_EQ(Run({"--sim", "info"}, {"QX14_RECORD=" + polled}).code, 0);
  const std::vector<std::string> poll = Transfers(polled);
  ASSERT_FALSE(poll.empty());
  // Compares order, bytes and outcomes, so a single cell read more than the poll makes the lists
  // differ.
  EXPECT_EQ(Transfers(recorded), poll);
}

// Ends with the line feed so that a row can append the next line and thereby demand that the
// reason follows directly.
const QString kBackupNotSaved = QStringLiteral("qx14ctl: Не удалось сохранить настройки прибора\n");

// A trailing slash asks for a folder: "ROOT/missing/dir/" is reported as "ROOT/missing/dir",
// without the slash, and "ROOT/file/" fails with "Not a directory" because a plain file has that
// name. Without the slash the path is the file itself, so "ROOT/mine.hex" fails when it exists
// already. The update row names no destination and so tests the default folder.
INSTANTIATE_TEST_SUITE_P(
    Ctl, DestinationTable,
    ::testing::Values(
        DestinationCase{
            "backup_missing_folder",
            {"--sim", "backup", "--output", "ROOT/missing/dir/"},
            [](const QString&) {},
            {kBackupNotSaved + "qx14ctl: Не удалось записать ROOT/missing/dir: No such file or directory\n"}},
        DestinationCase{"backup_file_in_missing_folder",
                        {"--sim", "backup", "--output", "ROOT/missing/mine.hex"},
                        [](const QString&) {},
                        {"qx14ctl: Не удалось записать ROOT/missing/mine.hex: No such file or directory\n"}},
        DestinationCase{"backup_file_not_a_folder",
                        {"--sim", "backup", "--output", "ROOT/file/"},
                        [](const QString& root) {
                          QFile f(root + QStringLiteral("/file"));
                          ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                        },
                        {"qx14ctl: Не удалось записать ROOT/file: Not a directory\n"}},
        DestinationCase{"backup_name_taken",
                        {"--sim", "backup", "--output", "ROOT/mine.hex"},
                        [](const QString& root) {
                          QFile f(root + QStringLiteral("/mine.hex"));
                          ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                        },
                        {"qx14ctl: Не удалось записать ROOT/mine.hex: File exists\n"}},
        // A folder that takes no file, for root as for anyone: procfs makes none.
        DestinationCase{"update_folder_takes_no_file",
                        {"--sim", "update", "--yes"},
                        [](const QString& root) {
                          // Only Documents may be created here. Its qx14 entry must still be free,
                          // because the link made next takes that name and QFile::link doesn't
                          // replace an existing entry.
                          ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/home/Documents")));
                          ASSERT_TRUE(
                              QFile::link(QStringLiteral("/proc"), root + QStringLiteral("/home/Documents/qx14")));
                        },
                        {"qx14ctl: Не удалось сохранить настройки прибора, обновление отменено\n",
                         "qx14ctl: Не удалось записать ROOT/home/Documents/qx14/" + SimIdentity(1) + "_"}}),
    [](const ::testing::TestParamInfo<DestinationCase>& info) { return std::string(info.param.name); });

// ---- update ------------------------------------------------------------------------------------

TEST_F(CtlTest, UpdateBacksUpThenWritesTheImageAndMarksItValid) {
  const CtlResult r = Run({"--sim", "update", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(SimVerifiedEnd(1))) << r.err.toStdString();
  // The same words as the window, in its order: the backup, then the run's progress, then success.
  const int saved = r.err.indexOf("Настройки прибора сохранены в");
  const int first = r.err.indexOf("Обновление прошивки: 10 %\n");
  const int last = r.err.indexOf("Обновление прошивки: 100 %\n");
  const int success = r.err.indexOf(kSuccess);
  // indexOf gives -1 for a missing text, yet only the first position is compared with 0: each
  // later one must be greater than the one before, so a -1 anywhere breaks the chain. "10 %" can't
  // match inside "100 %", as a space must follow its zero.
  EXPECT_TRUE(saved >= 0 && saved < first && first < last && last < success) << r.err.toStdString();
  // The backup was taken from the instrument before the update and its path printed.
  const QString path = r.out.trimmed();
  EXPECT_TRUE(path.startsWith(BackupFolder() + "/" + SimIdentity(1) + "_")) << path.toStdString();
  // The bytes equal those of an instrument nobody has touched, so the settings were read before
  // the update changed anything.
  EXPECT_EQ(ReadAll(path), FreshBackup());
}

// Counterpart of the table's update_low_battery row: --yes alone ends there with 10 and an
// unchanged instrument, so agreeing to the update is not agreeing to the low battery.
TEST_F(CtlTest, UpdateWithLowBatteryGoesOnOnlyWhenAllowed) {
  const CtlResult r = Run({"--sim", "update", "--yes", "--allow-low-battery"}, {"QX14_SIM_LOW_BATTERY=1"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(SimVerifiedEnd(1)));
}

TEST_F(CtlTest, StandInBuildRefusesARealInstrument) {
  if (!kImageIsStandIn) GTEST_SKIP() << "this build carries a real image";
  const CtlResult r = Run({"--sim", "update", "--yes"}, {"QX14_SIM_PHYSICAL=1"});
  EXPECT_EQ(r.code, 10);
  EXPECT_TRUE(r.err.contains("В этой сборке нет образа прошивки прибора, обновление отменено"));
  EXPECT_TRUE(r.err.contains(kUnchanged));
  // The refusal comes ahead of the backup too: its folder was not even created.
  EXPECT_FALSE(QDir(BackupFolder()).exists());
}

struct FaultCase {
  // Used twice: as the value of QX14_SIM_FAULT and, with its hyphens replaced, as the test's name.
  const char* fault;
  // 8 is a run that halted on the way, 9 a run that wrote everything but ended without a confirmed
  // valid mark.
  int code;
  const char* said;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class UpdateFaults : public CtlTest, public ::testing::WithParamInterface<FaultCase> {};

// Every unfinished run leaves the instrument marked not valid (136), and says so.
TEST_P(UpdateFaults, LeaveTheMark136) {
  const FaultCase& c = GetParam();
  const CtlResult r = Run({"--sim", "update", "--yes"}, {QStringLiteral("QX14_SIM_FAULT=") + c.fault});
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.said))) << r.err.toStdString();
  // The mark is read from the simulator's own report, so this doesn't rest on what the program
  // claims. The comma closes the number, and a longer one beginning with 136 would not match.
  EXPECT_TRUE(r.err.contains("sim-1: firmware-valid 136,")) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains(kSuccess));
}

// The checksum row pins both values in the message, C79CBC from the instrument against C79CBB
// expected, so swapping the two in the text would fail. Several fragments run across a line feed
// to fix the order too: first what went wrong, then what to do about it.
INSTANTIATE_TEST_SUITE_P(
    Ctl, UpdateFaults,
    ::testing::Values(FaultCase{"chunk-sum", 8,
                                "Сбой записи 1 \nqx14ctl: Обновление остановлено: прошивка прибора не отмечена рабочей "
                                "(136), запустите обновление снова"},
                      FaultCase{"mid-update-error", 8, "Обновление остановлено: прошивка прибора не отмечена"},
                      // What to do comes with the outcome, as after a halt.
                      FaultCase{"checksum", 9,
                                "Ошибка проверки CRC\nqx14ctl: CRC прибора C79CBC, ожидалась C79CBB\nqx14ctl: "
                                "Контрольная сумма не совпала: прошивка прибора не отмечена рабочей (136), запустите "
                                "обновление снова\n"},
                      // Ran to its end with the checksum right; the instrument kept 136.
                      FaultCase{"mark-ignored", 9,
                                "Прошивка не отмечена рабочей, повторите обновление\n"
                                "qx14ctl: Прибор не подтвердил отметку рабочей прошивки"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.fault;
      // googletest accepts no hyphen in a test name; "mid-update-error" becomes
      // "mid_update_error".
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

// ---- Ctrl+C ------------------------------------------------------------------------------------

TEST_F(CtlTest, CtrlCDuringAnUpdateStopsBetweenChunksAndLeavesTheMark) {
  // Started without waiting for its end, as the signal has to arrive while it runs; Run would come
  // back only with the finished result.
  CtlProcess ctl(Env(), {"--sim", "update", "--yes"});
  // The first progress line of the write proves that the backup is over and the image is being
  // written. A signal sent earlier would meet the other case, in which the instrument stays
  // unchanged.
  ASSERT_TRUE(ctl.WaitForErr("Обновление прошивки: 10 %"));
  ctl.Signal(SIGINT);
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, 130) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("Обновление прервано (Ctrl+C) между двумя блоками")) << r.err.toStdString();
  // An interrupted write leaves the old version beside the mark 136: the version cells still say
  // D1.44 although the firmware is no longer marked as working.
  EXPECT_TRUE(r.err.contains("sim-1: firmware-valid 136, version D1.44,"));
  EXPECT_FALSE(r.err.contains("Обновление прошивки: 100 %"));
  EXPECT_FALSE(r.err.contains(kSuccess));
}

TEST_F(CtlTest, CtrlCDuringABackupStopsAtOnceAndLeavesNoFile) {
  // Slow transfers, so that the backup is still running when the signal comes.
  CtlProcess ctl(Env({"QX14_SIM_LATENCY_US=1000"}), {"--sim", "backup"});
  ASSERT_TRUE(ctl.WaitForErr("Сохранение настроек: 10 %"));
  ctl.Signal(SIGINT);
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, 130) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains("Сохранение настроек: 100 %"));
  EXPECT_TRUE(r.out.isEmpty());
  // Hidden files are listed too, so a temporary file under a dot name would be found. A folder
  // that was never made also gives an empty list, and either outcome is right here.
  EXPECT_TRUE(QDir(BackupFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(CtlTest, CtrlCDuringTheUpdatesBackupStopsWithNothingWritten) {
  // Both signals must take the same way out, with code 130 and the same words. The difference from
  // an interrupted write is the mark: here it is still 1, because the signal comes while the
  // settings are being read.
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Slow transfers, so that the backup is still running when the signal comes.
    CtlProcess ctl(Env({"QX14_SIM_LATENCY_US=1000"}), {"--sim", "update", "--yes"});
    // Waits for the backup's progress and not the update's; at that point not one byte of the
    // image has been sent.
    ASSERT_TRUE(ctl.WaitForErr("Сохранение настроек: 10 %"));
    ctl.Signal(sig);
    const CtlResult r = ctl.Finish();
    EXPECT_EQ(r.code, 130) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Обновление прервано (Ctrl+C) до записи в прибор: прошивка прибора не изменена"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(kUnchanged)) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("Сохранение настроек: 100 %"));
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(QDir(BackupFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }
}

// ---- Outputs that cannot be written, a closed terminal ------------------------------------------

// One standard stream of the child spoilt before the program starts: a pipe whose reader is gone,
// a full device, or closed.
class Spoilt {
 public:
  // Each way gives a different errno on write: EPIPE for a pipe without a reader, ENOSPC from
  // /dev/full, EBADF for a closed descriptor. The tables below pair them accordingly.
  enum How { kBrokenPipe, kFull, kClosed };
  Spoilt(int fd, How how) : fd_(fd) {
    if (how == kBrokenPipe) {
      int ends[2];
      // Both ends are close-on-exec, so the program doesn't inherit the original descriptors. The
      // copy that dup2 makes on the standard stream loses that flag and survives the exec.
      if (::pipe2(ends, O_CLOEXEC) == 0) {
        ::close(ends[0]);
        source_ = ends[1];
      }
    } else if (how == kFull) {
      source_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    // A closed stream needs no source descriptor, so -1 is an error only for the other two ways.
    // The constructor can't use ASSERT, so the test asks Ready() before it starts the child.
    ready_ = how == kClosed || source_ >= 0;
  }
  ~Spoilt() {
    if (source_ >= 0) ::close(source_);
  }
  // The object owns the source descriptor; a copy would close the same number a second time, by
  // then perhaps belonging to another file.
  Spoilt(const Spoilt&) = delete;
  Spoilt& operator=(const Spoilt&) = delete;

  bool Ready() const { return ready_; }
  std::function<void()> ChildSetup() const {
    // Captures plain numbers, not this, and makes only system calls, which suits code run in the
    // child before the program starts. The source number must still be open in this process at
    // that moment, so the Spoilt object has to outlive the start of the child.
    return [fd = fd_, source = source_] {
      if (source >= 0) {
        ::dup2(source, fd);
      } else {
        ::close(fd);
      }
    };
  }

 private:
  int fd_;
  int source_ = -1;
  bool ready_ = false;
};

// The reason comes from strerror in this process, so the test and its child have to run under the
// same locale for the texts to agree.
QString OutputLost(int error) {
  return QStringLiteral("qx14ctl: результат не записан в стандартный вывод: ") +
         QString::fromLocal8Bit(std::strerror(error));
}

struct LostCase {
  const char* name;
  QStringList args;
  Spoilt::How how;
  int error;  // the reason said
  // 1 for commands whose whole purpose is the printed result, 0 for an update, where the loss of
  // the printed backup path doesn't undo what was written to the instrument.
  int code;
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class OutputLostTable : public CtlTest, public ::testing::WithParamInterface<LostCase> {};

// A result that did not reach standard output fails the command, with a line saying so. The
// update's status stays what the instrument holds: it ran to its verified end.
TEST_P(OutputLostTable, SaidOnStandardError) {
  const LostCase& c = GetParam();
  // Declared before the child and so destroyed after it: the descriptor is open when the child
  // copies it. In the broken pipe rows a write also raises SIGPIPE, whose default action kills the
  // process, so the expected exit code shows that the program outlives the signal.
  const Spoilt out(STDOUT_FILENO, c.how);
  ASSERT_TRUE(out.Ready()) << std::strerror(errno);
  CtlProcess ctl(Env(), c.args, out.ChildSetup());
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(OutputLost(c.error) + "\n")) << r.err.toStdString();
  // Guards the reason for the 0: the simulator's report must show the verified end, or the exit
  // code would hide an update that failed.
  if (c.args.contains("update")) {
    EXPECT_TRUE(r.err.contains(SimVerifiedEnd(1))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(kSuccess));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ctl, OutputLostTable,
    ::testing::Values(LostCase{"info_full", {"--sim", "info"}, Spoilt::kFull, ENOSPC, 1},
                      LostCase{"info_closed", {"--sim", "info"}, Spoilt::kClosed, EBADF, 1},
                      LostCase{"info_broken_pipe", {"--sim", "info"}, Spoilt::kBrokenPipe, EPIPE, 1},
                      LostCase{"json_full", {"--sim", "info", "--json"}, Spoilt::kFull, ENOSPC, 1},
                      LostCase{"list_broken_pipe", {"--sim", "list"}, Spoilt::kBrokenPipe, EPIPE, 1},
                      LostCase{"checksum_closed", {"--sim", "checksum"}, Spoilt::kClosed, EBADF, 1},
                      LostCase{"help_full", {"--help"}, Spoilt::kFull, ENOSPC, 1},
                      LostCase{"update_broken_pipe", {"--sim", "update", "--yes"}, Spoilt::kBrokenPipe, EPIPE, 0},
                      LostCase{"update_closed", {"--sim", "update", "--yes"}, Spoilt::kClosed, EBADF, 0}),
    [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

// Whoever read the progress and the log lines has gone: the command still runs to its end.
TEST_F(CtlTest, AClosedStandardErrorEndsNothing) {
  struct Row {
    const char* name;
    QStringList args;
  };
  for (const Row& row : {Row{"backup", {"--sim", "backup"}}, Row{"update", {"--sim", "update", "--yes"}}}) {
    SCOPED_TRACE(row.name);
    // Both rows write to the same default folder. Emptying it first makes sure that the file read
    // below comes from this row's run.
    QDir(BackupFolder()).removeRecursively();
    const Spoilt err(STDERR_FILENO, Spoilt::kBrokenPipe);
    ASSERT_TRUE(err.Ready()) << std::strerror(errno);
    CtlProcess ctl(Env(), row.args, err.ChildSetup());
    const CtlResult r = ctl.Finish();
    // The update exits 0 only with the valid mark read back from the instrument.
    EXPECT_EQ(r.code, 0);
    // With standard error gone there is no log and no simulator report to search. The exit code,
    // the printed path and the file itself are all the evidence left.
    const QString path = r.out.trimmed();
    EXPECT_TRUE(path.startsWith(BackupFolder() + "/" + SimIdentity(1) + "_")) << path.toStdString();
    EXPECT_EQ(ReadAll(path), FreshBackup());
  }
}

// The terminal closed mid-run (SIGHUP): nobody is left to ask, the run goes on to its verified end.
TEST_F(CtlTest, AClosedTerminalLetsTheUpdateRunToItsEnd) {
  CtlProcess ctl(Env(), {"--sim", "update", "--yes"});
  ASSERT_TRUE(ctl.WaitForErr("Обновление прошивки: 10 %"));
  // Same moment as in the Ctrl+C test, with the opposite outcome: SIGINT stops the write and
  // leaves 136, SIGHUP must not, although its default action would end the process halfway through
  // the image.
  ctl.Signal(SIGHUP);
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(kSuccess));
  EXPECT_TRUE(r.err.contains(SimVerifiedEnd(1))) << r.err.toStdString();
}

// ---- The instrument's own text on the terminal ---------------------------------------------------

// Bytes other than line ends and `tabs` that a terminal acts on: C0 controls, DEL, and the C1
// controls as UTF-8 encodes them (C2 80..C2 9F).
QString ControlBytes(const QByteArray& text, bool tabs) {
  QString found;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up is negative and would pass the test for being
    // below 0x20; each Cyrillic letter in the output would then be reported.
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte C2 alone isn't enough: C2 A0 and above are ordinary characters. Cyrillic text
    // has second bytes between 80 and 9F too, but after D0 or D1, so it isn't counted. The bound i
    // + 1 keeps a C2 at the very end from reading past the text.
    const bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // Each find is noted as its value and offset: an escape byte at offset 9 gives " 1b@9", a C1
    // control " c2@" with the offset of its first byte. An empty result therefore means none, and
    // a failure shows where to look.
    if ((b < 0x20 && b != '\n' && !(tabs && b == '\t')) || b == 0x7F || c1)
      found += QStringLiteral(" %1@%2").arg(b, 2, 16, QLatin1Char('0')).arg(i);
  }
  return found;
}

struct ShownCase {
  const char* name;
  QStringList args;
  // Must be exactly five characters from U+0000 to U+00FF; the simulator turns anything else down
  // as a usage error, and the row would end with 2.
  QString version;  // the five version cells of the instrument
  QStringList out;
  QStringList err;
};
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class InstrumentTextTable : public CtlTest, public ::testing::WithParamInterface<ShownCase> {};

// Its version (and with it its identity) escaped wherever it is printed; list keeps three columns.
TEST_P(InstrumentTextTable, ShownEscaped) {
  const ShownCase& c = GetParam();
  QProcessEnvironment env = Env({"QX14_SIM_VERSION=" + c.version});
  env.remove("QX14_SIM_REPORT");  // it prints the cells as they are
  CtlProcess ctl(env, c.args);
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(HoldsAll(r.out, c.out)) << "standard output";
  EXPECT_TRUE(HoldsAll(r.err, c.err)) << "standard error";
  const bool list = c.args.contains("list");
  // Tabs are let through only on the standard output of `list`, where they separate the columns. A
  // tab that came from the instrument would pass this check there, and the column count below is
  // what catches it.
  EXPECT_EQ(ControlBytes(r.out.toUtf8(), list), QString()) << r.out.toStdString();
  EXPECT_EQ(ControlBytes(r.err.toUtf8(), false), QString()) << r.err.toStdString();
  if (list) {
    // Three columns have two tabs between them. An unescaped tab in the version would make it
    // three and shift the columns for whoever splits the line.
    for (const QString& line : r.out.split(u'\n', Qt::SkipEmptyParts)) EXPECT_EQ(line.count(u'\t'), 2) << line.toStdString();
  }
}

// The identity ends with the five version characters. Its first 35 don't depend on the version, so
// each row can append its own version in the form it expects.
const QString kIdentityStem = SimIdentity(1).left(35);

// Traced for the first row: escape, 1, tab, 4, 4 must be printed as \x1b, 1, \x09, 44, which reads
// as \x1b1\x0944. A backslash from the instrument is doubled, so a real one can't be mistaken for
// the start of an escape. The last row shows that ordinary text passes unaltered. With -v the
// version line is expected on standard error and the identity still on standard output.
INSTANTIATE_TEST_SUITE_P(
    Ctl, InstrumentTextTable,
    ::testing::Values(
        ShownCase{"list_esc_tab", {"--sim", "list"}, QStringLiteral("\u001b1\t44"),
                  {"sim-1\tok\t" + kIdentityStem + "\\x1b1\\x0944\n"}, {}},
        ShownCase{"info_c1_newline",
                  {"--sim", "info"},
                  QStringLiteral("\u009b1\n44"),
                  {"Текущая версия прошивки \\x9b1\\x0a44\n", "Идентификатор: " + kIdentityStem + "\\x9b1\\x0a44\n"},
                  {}},
        ShownCase{"verbose_del_backslash", {"--sim", "-v", "info"}, QStringLiteral("\u007f1\\44"),
                  {"Идентификатор: " + kIdentityStem + "\\x7f1\\\\44\n"}, {"Текущая версия прошивки \\x7f1\\\\44\n"}},
        ShownCase{"ordinary", {"--sim", "-v", "info"}, QStringLiteral("D1.44"),
                  {"Идентификатор: " + SimIdentity(1) + "\n"}, {"Текущая версия прошивки D1.44\n"}}),
    [](const ::testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

// JSON has escapes of its own: the identity comes out as the instrument sent it.
TEST_F(CtlTest, InfoJsonCarriesTheInstrumentsTextAsItIs) {
  const QString version = QStringLiteral("\u001b1\t44");
  QProcessEnvironment env = Env({"QX14_SIM_VERSION=" + version});
  env.remove("QX14_SIM_REPORT");
  CtlProcess ctl(env, {"--sim", "info", "--json"});
  const CtlResult r = ctl.Finish();
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  // Checked on the raw text with tabs forbidden: the escape byte and the tab must both stand there
  // as JSON escapes, and only parsing turns them back.
  EXPECT_EQ(ControlBytes(r.out.toUtf8(), false), QString()) << r.out.toStdString();
  const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
  // The parsed value holds the real control characters. Text put through the terminal escaping
  // first would come back with literal backslashes and fail.
  EXPECT_EQ(o["identity"].toString(), kIdentityStem + version);
  EXPECT_EQ(o["version"].toString(), version);
}

// ---- One program at a time per instrument ------------------------------------------------------

TEST_F(CtlTest, AnotherHolderOfTheLockMakesItBusy) {
  // Another program's lock: a separate open file description, as another process has.
  InstrumentLocks other(runtime_.toStdString());
  std::string error;
  // Same runtime folder and same key as the child will use, or the two would never meet.
  ASSERT_EQ(other.Acquire("sim-1", "", &error), LockResult::Held) << error;
  CtlResult r = Run({"--sim", "info"});
  EXPECT_EQ(r.code, 6);
  EXPECT_TRUE(r.err.contains(kBusy));
  EXPECT_FALSE(r.out.contains("Идентификатор"));
  r = Run({"--sim", "list"});
  EXPECT_EQ(r.code, 0);
  // For `list` a busy instrument is a finding, not a failure: code 0, the state in the second
  // column and an empty identity, since it wasn't attached to read one.
  EXPECT_TRUE(r.out.contains("sim-1\tbusy\t\n")) << r.out.toStdString();

  other.Release("sim-1");
  // Nothing but the lock has changed since the refusal, so this shows that the lock caused it and
  // that releasing it is enough.
  EXPECT_EQ(Run({"--sim", "info"}).code, 0);
}

TEST_F(CtlTest, TwoCommandLinesNeverShareAnInstrument) {
  CtlProcess update(Env(), {"--sim", "update", "--yes"});
  // Progress of the write means that the first program already holds the lock, so the second can't
  // win the race for it.
  ASSERT_TRUE(update.WaitForErr("Обновление прошивки: 10 %"));
  const CtlResult second = Run({"--sim", "option", "C2", "on"});
  EXPECT_EQ(second.code, 6);
  EXPECT_TRUE(second.err.contains(kBusy));
  const CtlResult first = update.Finish();
  // The refused command must not have disturbed the running update, which goes on to its normal
  // end.
  EXPECT_EQ(first.code, 0) << first.err.toStdString();
}

// The window in this process on its own simulated instrument under the same key as the child's.
class WindowLock : public CtlTest {
 protected:
  void SetUp() override {
    // The base comes first: the lock folder used on the next line belongs to the fixture it sets
    // up.
    CtlTest::SetUp();
    locks_ = std::make_unique<InstrumentLocks>(runtime_.toStdString());
    // Message boxes go to a hook that does nothing, since a real one would wait for a click and
    // hold up the test.
    SetMessageBoxHook([](const QString&, const QString&, BoxIcon) {});
  }
  void TearDown() override {
    // The window goes while the hook is still in place, so a box shown during its closing can't
    // block, and before the locks and the instrument it uses are destroyed.
    form_.reset();
    SetMessageBoxHook({});
  }

  // The guard goes in before the event loop runs the controller's first notice, which attaches.
  void OpenWindow() {
    auto backend = std::make_unique<sim::SimBackend>();
    // The backend is handed the address of the fixture's instrument, which therefore has to live
    // longer than the window.
    backend->Plug(&instrument_);
    form_ = std::make_unique<TMForm>(std::move(backend));
    form_->SetInstrumentGuard(locks_.get());
  }

  HidDevice* CurrentDevice() const { return form_->Session().CurrentDevice(); }

  int LogCount(const QString& line) const {
    int n = 0;
    for (int i = 0; i < form_->LB->count(); ++i) n += form_->LB->item(i)->text() == line ? 1 : 0;
    return n;
  }
  // How often the window's log holds a message's lines, one after the other.
  int LogCount(const QStringList& lines) const {
    // Slides a frame of the message's length over the log: two lines in a log of five are tried at
    // rows 0 to 3. The bound keeps i + k inside the list, and the inner loop ends at the first
    // line that differs.
    int n = 0;
    for (int i = 0; i + lines.size() <= form_->LB->count(); ++i) {
      bool all = true;
      for (int k = 0; k < lines.size() && all; ++k) all = form_->LB->item(i + k)->text() == lines[k];
      n += all ? 1 : 0;
    }
    return n;
  }
  // The window's narrow log writes the busy message on two lines.
  const QStringList busy_lines_ = LogLines(kTextInstrumentBusyLines);

  // Members are destroyed in reverse order, so the window would go before the instrument and the
  // locks it points to. Keep it declared last.
  std::unique_ptr<InstrumentLocks> locks_;
  sim::Instrument instrument_;
  std::unique_ptr<TMForm> form_;
};

TEST_F(WindowLock, WindowWaitsForTheCommandLineThenAttaches) {
  CtlProcess update(Env(), {"--sim", "update", "--yes"});
  ASSERT_TRUE(update.WaitForErr("Обновление прошивки: 10 %"));

  OpenWindow();
  // The first refusal has to be in the log before the quiet period starts; otherwise the count of
  // one below could come from an attempt still to be made.
  ASSERT_TRUE(SpinUntil([&] { return LogCount(busy_lines_) > 0; }, kCtlWaitMs));
  // Retried about once a second meanwhile, and said once.
  SpinFor(2500);
  EXPECT_EQ(CurrentDevice(), nullptr);
  EXPECT_EQ(LogCount(busy_lines_), 1);
  EXPECT_EQ(LogCount(kConnected), 0);
  // This instrument is a separate object in this process and shares only its key with the child's.
  // A count of 0 shows that the window sent nothing at all while it was waiting, not even a poll.
  EXPECT_EQ(instrument_.CommandsReceived(), 0);

  const CtlResult r = update.Finish();
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  // Nobody prompts the window here: its own repeated attempt has to find the lock free, and the
  // limit leaves room for several of them.
  ASSERT_TRUE(SpinUntil([&] { return CurrentDevice() != nullptr; }, 10'000));
  EXPECT_EQ(LogCount(kConnected), 1);
  // Still one after attaching: the later refusals were not saved up and logged in the end.
  EXPECT_EQ(LogCount(busy_lines_), 1);
}

TEST_F(WindowLock, CommandLineFindsTheWindowsInstrumentBusy) {
  OpenWindow();
  // The window holds the lock once it has a device, so the command started next is sure to find it
  // taken.
  ASSERT_TRUE(SpinUntil([&] { return CurrentDevice() != nullptr; }, kCtlWaitMs));
  CtlResult r = Run({"--sim", "update", "--yes"});
  EXPECT_EQ(r.code, 6);
  EXPECT_TRUE(r.err.contains(kBusy));
  EXPECT_TRUE(r.err.contains(kUnchanged));

  // Closing the window gives the instrument back.
  form_->close();
  // Destroying the window after closing it must give up its lock while the InstrumentLocks object
  // itself lives on.
  form_.reset();
  r = Run({"--sim", "info"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
}

// ---- The lock folder, when there is no runtime folder ----------------------------------------

// A simulated instrument's lock lives in the private folder. Without a runtime folder and with a
// fallback that will not do, qx14ctl says which folder and why, and neither crashes nor calls the
// instrument busy.
TEST_F(CtlTest, AnUnusableLockFolderIsSaidWithItsReason) {
  const QString cache = root_.filePath(QStringLiteral("cache"));
  // The fallback's name carries the effective user id, so user 1000 gets cache/qx14flash-1000. The
  // test builds the same path in order to put its obstacles exactly there.
  const QString folder = cache + QStringLiteral("/qx14flash-") + QString::number(::geteuid());
  struct Unusable {
    const char* what;
    std::function<void()> setup;
    const char* reason;
  } cases[] = {
      {"the cache folder is a file",
       [&] {
         QFile f(cache);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
       },
       "mkdir"},
      {"the folder is a symlink",
       [&] {
         ASSERT_TRUE(QDir().mkpath(cache));
         // The link leads to a folder that exists and would do by itself, so the refusal can only
         // come from its being a link.
         ASSERT_TRUE(QFile::link(runtime_, folder));
       },
       "is a symbolic link"},
      {"the folder is a file",
       [&] {
         ASSERT_TRUE(QDir().mkpath(cache));
         QFile f(folder);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
       },
       "is no folder"},
  };
  for (const Unusable& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    QProcessEnvironment env = Env({"XDG_CACHE_HOME=" + cache});
    // Without this the program would use the runtime folder and never reach the fallback.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    for (const char* command : {"info", "list"}) {
      SCOPED_TRACE(command);
      CtlProcess ctl(env, {"--sim", QString::fromLatin1(command)});
      const CtlResult r = ctl.Finish();
      // 139 is 128 + 11, the usual shell form of death by SIGSEGV; checked by itself so that a
      // crash is named as such.
      EXPECT_NE(r.code, 139);
      // `info` can't go on without the lock and ends with 1. `list` still reports the instrument,
      // with "unchecked" as its state, and ends with 0.
      EXPECT_EQ(r.code, QLatin1String(command) == QLatin1String("info") ? 1 : 0) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(folder)) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(QLatin1String(c.reason))) << r.err.toStdString();
      EXPECT_FALSE(r.err.contains(kBusy)) << r.err.toStdString();
      EXPECT_FALSE(r.out.contains(kBusy)) << r.out.toStdString();
      if (QLatin1String(command) == QLatin1String("list")) {
        EXPECT_EQ(r.out, "sim-1\tunchecked\t\n");
      }
    }
    // Together the three calls clear up after every row: the first takes away the link or the file
    // in the folder's place, the second a cache that is a file, the third a cache that is a
    // folder. A call that doesn't fit the row just returns false. Removing the link leaves the
    // runtime folder behind it alone.
    QFile::remove(folder);
    QFile::remove(cache);
    QDir(cache).removeRecursively();
  }
  // With a usable one it is made in the home's cache folder and used; the lock file goes again with
  // its lock.
  QProcessEnvironment env = Env({"XDG_CACHE_HOME=" + cache});
  env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  CtlProcess ctl(env, {"--sim", "info"});
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(QFileInfo(folder).isDir());
  // Dot files are listed too, so a lock file left under a hidden name would show up.
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
}

// ---- QX14_RECORD and QX14_DEBUG, as for the window ----------------------------------------------

TEST_F(CtlTest, RecordWritesTheTrafficOfTheCommand) {
  const QString path = root_.filePath(QStringLiteral("traffic.rec"));
  const CtlResult r = Run({"--sim", "info"}, {"QX14_RECORD=" + path});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text.toStdString(), &recording, &error)) << error;
  // The format line has to be the very first, with the tool's name right after it; from the header
  // a reader can tell whether the window or qx14ctl made the recording.
  EXPECT_TRUE(text.startsWith(QByteArray(kRecordingFormatLine) + "\n# tool: qx14ctl ")) << text.left(200).constData();
  EXPECT_TRUE(text.contains("\n# backend: simulated\n"));
  EXPECT_FALSE(recording.items.empty());
}

// A FIFO nobody reads or a symlink is refused at once, said once, and the command runs on.
TEST_F(CtlTest, RecordIntoSomethingElseThanAFileIsSaidAndTheCommandRunsOn) {
  const QString fifo = root_.filePath(QStringLiteral("traffic.fifo"));
  // Opening a FIFO for writing normally blocks until somebody reads it. With no reader here, a
  // program that simply opened the path would hang and never reach its exit code.
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString target = root_.filePath(QStringLiteral("target"));
  const QString link = root_.filePath(QStringLiteral("traffic.link"));
  // The target doesn't exist, so the link dangles. Writing through it would create the file, and
  // the check after the loop would find it.
  ASSERT_TRUE(QFile::link(target, link));
  struct Row {
    QString path;
    const char* why;
  };
  for (const Row& row : {Row{fifo, "не обычный файл"}, Row{link, "символическая ссылка"},
                         Row{root_.filePath(QStringLiteral("missing/traffic.rec")), "No such file or directory"}}) {
    SCOPED_TRACE(row.path.toStdString());
    const CtlResult r = Run({"--sim", "info"}, {"QX14_RECORD=" + row.path, "LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Идентификатор: " + SimIdentity(1)));
    // In Russian like the rest of what qx14ctl says.
    EXPECT_EQ(r.err.count(QStringLiteral("qx14ctl: QX14_RECORD: обмен с прибором не записывается: ") + row.path + ": " +
                          QString::fromUtf8(row.why) + "\n"),
              1)
        << r.err.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(CtlTest, DebugShowsTheTransfersOnlyWhenAskedFor) {
  for (const char* value : {"", "0", "1"}) {
    SCOPED_TRACE(value);
    // Puts the logging category in front of each message, so that the lines can be recognised as
    // coming from qx14.device whatever pattern the surroundings have set.
    QStringList env = {QStringLiteral("QT_MESSAGE_PATTERN=%{category}: %{message}")};
    // The empty entry stands for a variable that isn't set at all, which makes it a different case
    // from "0".
    if (*value) env << QStringLiteral("QX14_DEBUG=") + QLatin1String(value);
    const CtlResult r = Run({"--sim", "checksum"}, env);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    const bool on = QLatin1String(value) == QLatin1String("1");
    // Comparing with the flag checks both directions in one line: the transfer must be there for
    // "1" and must be absent for the other two.
    EXPECT_EQ(r.err.contains(QStringLiteral("qx14.device: SetFeature sim-1 [19] ")), on) << r.err.toStdString();
    EXPECT_EQ(r.err.contains(QStringLiteral("qx14.device: ImageCrc (25), verify 0: done")), on);
  }
}

}  // namespace
}  // namespace qx14::ctltest

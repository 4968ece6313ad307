// qx14ctl --all as a workshop runs it: the built program on three simulated instruments, each
// updated by a child of its own. Every instrument verified with its own backup; a fault, a lock
// held by another program, a low battery, Ctrl+C, a child killed or stopped stays with the
// instrument it concerns; one confirmation on a terminal, which a resize does not answer; the lines
// on a terminal fit its width; the exit status is the most serious one; the summary as a table and
// as JSON. The channel between parent and child: only a socket from the parent, which carries the
// answer, and a child's end as the parent reads it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/instrument_lock.h"
#include "ctl/all.h"
#include "device/recording.h"
#include "firmware/image_store.h"
#include "sim/sim_instrument.h"
#include "tests/support/ctl_run.h"
#include "tests/support/event_loop.h"
#include "tests/support/param_name.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/qt_print.h"

namespace qx14::ctltest {
namespace {

using testing::CtlProcess;
using testing::CtlResult;
using testing::FreshBackup;
using testing::HoldsAll;
using testing::kCtlWaitMs;
using testing::PseudoTerminal;
using testing::ReadAll;
using testing::SimEnd;
using testing::SimIdentity;
using testing::SimNode;
using testing::SimVerifiedEnd;
using testing::SpinUntil;

// SetUp passes this number to the simulator. Some tables name instruments as literals too, such as
// "checksum@3", "chunk-sum@4" and "from 1 to 3", and have to change along with it.
constexpr int kInstruments = 3;

const QString kSuccess = QStringLiteral("Процесс завершен успешно !!");
const QString kBusy = QStringLiteral("Прибор занят другой программой");
const QString kUpdating = QStringLiteral("Обновление прошивки");

// What child k's instrument held at its end (QX14_SIM_REPORT), as the parent passes it on.
QString Report(int k, int mark, const char* version) {
  return SimNode(k) + QStringLiteral(": ") + SimEnd(k, mark, QLatin1String(version));
}
QString Verified(int k) { return SimNode(k) + QStringLiteral(": ") + SimVerifiedEnd(k); }
QString Unchanged(int k) { return Report(k, 1, "D1.44"); }

// Each child tells of its own instrument only, once.
void ExpectOneReportEach(const QString& err) {
  for (int k = 1; k <= kInstruments; ++k)
    EXPECT_EQ(err.count(QStringLiteral("%1: firmware-valid").arg(SimNode(k))), 1) << err.toStdString();
}

// ---- Processes, as /proc shows them ----

QByteArray ProcFile(pid_t pid, const char* name) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The fields of /proc/PID/stat after the command's name (which may hold blanks): state, parent, ...
QList<QByteArray> StatFields(pid_t pid) {
  const QByteArray stat = ProcFile(pid, "stat");
  const qsizetype end = stat.lastIndexOf(')');
  return end < 0 ? QList<QByteArray>() : stat.mid(end + 2).split(' ');
}

// The child of `parent` that runs instrument `node` ("--device sim-2"); -1 when there is none.
pid_t ChildFor(pid_t parent, const QString& node) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    const QList<QByteArray> fields = StatFields(pid);
    if (fields.size() < 2 || fields[1].toInt() != parent) continue;
    if (ProcFile(pid, "cmdline").split('\0').contains(node.toUtf8())) return pid;
  }
  return -1;
}

// 'S' while the process sleeps in a wait, 'R' while it runs, 'T' stopped.
char ProcState(pid_t pid) {
  const QList<QByteArray> fields = StatFields(pid);
  return fields.isEmpty() || fields[0].isEmpty() ? '?' : fields[0][0];
}

// How often it has gone to sleep of its own accord: one more after each wake-up.
long SleepsOf(pid_t pid) {
  for (const QByteArray& line : ProcFile(pid, "status").split('\n')) {
    if (line.startsWith("voluntary_ctxt_switches:")) return line.mid(line.indexOf(':') + 1).trimmed().toLong();
  }
  return -1;
}

// Three simulated instruments, each saying at its end what it held.
class AllTest : public testing::CtlFixture {
 protected:
  AllTest() : CtlFixture({"QX14_SIM_REPORT=1"}, kInstruments) {}
};

// The summary line of node k: its columns split at runs of two blanks or more.
QStringList SummaryRow(const QString& out, int k) {
  for (const QString& line : out.split(u'\n')) {
    if (line.startsWith(SimNode(k) + QStringLiteral("  ")))
      return line.split(QRegularExpression(QStringLiteral(" {2,}")), Qt::SkipEmptyParts);
  }
  return {};
}

// ---- The order of the exit statuses ------------------------------------------------------------

struct SeverityCase {
  const char* name;
  std::vector<int> codes;
  int worst;
};
// Without this gtest would print a row as raw bytes in its messages.
void PrintTo(const SeverityCase& c, std::ostream* os) { *os << c.name; }

class Severity : public ::testing::TestWithParam<SeverityCase> {};

// Needs neither the program nor a simulated instrument: the ranking function is called directly.
TEST_P(Severity, TheMostSeriousOutcomeIsTheExitStatus) {
  EXPECT_EQ(ctl::MostSerious(GetParam().codes), GetParam().worst);
}

// Each pair of neighbours in the ranking has a row, which together fix the whole order: 8, 9, 130,
// 7, 10, 6, 4, 3, 1, 0. It is not numeric: {10, 7, 0} gives 7 while {7, 130} gives 130. The worse
// status stands at different places in the rows, so taking the first or last would fail. An empty
// list gives 0.
INSTANTIATE_TEST_SUITE_P(All, Severity,
                         ::testing::Values(SeverityCase{"all_succeeded", {0, 0, 0}, 0}, SeverityCase{"none", {}, 0},
                                           SeverityCase{"halted_before_busy", {0, 6, 8}, 8},
                                           SeverityCase{"halted_before_not_valid", {9, 8}, 8},
                                           SeverityCase{"not_valid_before_interrupted", {130, 9, 130}, 9},
                                           SeverityCase{"interrupted_before_backup_failed", {7, 130}, 130},
                                           SeverityCase{"backup_failed_before_refused", {10, 7, 0}, 7},
                                           SeverityCase{"refused_before_busy", {6, 10}, 10},
                                           SeverityCase{"busy_before_no_access", {4, 6}, 6},
                                           SeverityCase{"no_access_before_gone", {3, 4}, 4},
                                           SeverityCase{"gone_before_failed", {1, 3}, 3},
                                           SeverityCase{"failed_alone", {0, 1}, 1},
                                           // A status no child should end with counts as failed, below everything else.
                                           SeverityCase{"unknown_counts_as_failed", {0, 5, 0}, 1},
                                           SeverityCase{"unknown_below_gone", {2, 3}, 3}),
                         qx14::testing::RowName{});

// ---- How a child's end counts ------------------------------------------------------------------
// The parent run here, its child a script that ends as a child of qx14ctl may: by a signal before
// or after it said it writes the "not valid" mark, or after its last line.

// This process's standard error into a file while it lives: the parent run here says its lines
// there.
class CapturedErr {
 public:
  explicit CapturedErr(const QString& path) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  ~CapturedErr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  CapturedErr(const CapturedErr&) = delete;
  CapturedErr& operator=(const CapturedErr&) = delete;

 private:
  int saved_ = -1;
};

#define QX14_MARKING "echo '{\"event\":\"marking\"}' >&3; "

struct EndCase {
  const char* name;
  const char* script;   // the child program, after "#!/bin/sh"
  int code;             // its outcome, and the parent's exit status
  const char* outcome;  // its JSON token
  const char* said;     // the parent's line of it behind "qx14ctl: sim-1: ", or none
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ChildEnds : public AllTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ChildEnds, CountAsWhatTheyLeftTheInstrument) {
  const EndCase& c = GetParam();
  const QString program = root_.filePath(QStringLiteral("child"));
  {
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("#!/bin/sh\n") + c.script + '\n');
  }
  ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  QByteArray out;
  ctl::AllRequest request;
  request.command = QStringLiteral("update");
  request.json = true;
  request.program = program;
  request.out = [&](const QByteArray& text) { out += text; };
  const QString err_path = root_.filePath(QStringLiteral("err"));
  int code = -1;
  {
    CapturedErr captured(err_path);
    code = ctl::RunAll(request, {{QStringLiteral("sim-1"), false}});
  }
  const QString err = QString::fromUtf8(ReadAll(err_path));
  EXPECT_EQ(code, c.code) << err.toStdString();
  EXPECT_EQ(err, c.said ? QStringLiteral("qx14ctl: sim-1: ") + QString::fromUtf8(c.said) + u'\n' : QString());
  const QJsonArray rows = QJsonDocument::fromJson(out).array();
  ASSERT_EQ(rows.size(), 1) << out.toStdString();
  EXPECT_EQ(rows[0].toObject()["outcome"].toString(), QLatin1String(c.outcome));
  EXPECT_EQ(rows[0].toObject()["exit_code"].toInt(-1), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    All, ChildEnds,
    ::testing::Values(
        // Before the mark nothing was written: an interruption, or a failure named by its signal.
        EndCase{"term_before_writing", "kill -TERM $$", 130, "interrupted", nullptr},
        EndCase{"int_before_writing", "kill -INT $$", 130, "interrupted", nullptr},
        EndCase{"other_signal_before_writing", "kill -USR1 $$", 1, "failed", "завершился по сигналу 10 (SIGUSR1)"},
        // Past it, whichever the signal, the instrument is left at 136 mid-run.
        EndCase{"killed_past_the_mark", QX14_MARKING "kill -KILL $$", 8, "halted",
                "завершился по сигналу 9 (SIGKILL) во время записи в прибор: прошивка прибора не отмечена рабочей "
                "(136), запустите обновление снова"},
        EndCase{"terminated_past_the_mark", QX14_MARKING "kill -TERM $$", 8, "halted",
                "завершился по сигналу 15 (SIGTERM) во время записи в прибор: прошивка прибора не отмечена рабочей "
                "(136), запустите обновление снова"},
        // Stopped between two chunks on Ctrl+C, it says so itself.
        EndCase{"stopped_between_chunks", QX14_MARKING "exit 130", 130, "interrupted", nullptr},
        // Its last line had come: the run was over before the signal.
        EndCase{"killed_after_its_end", QX14_MARKING "echo '{\"event\":\"end\",\"exit_code\":0}' >&3; kill -KILL $$", 0,
                "ok", nullptr}),
    qx14::testing::RowName{});

// ---- Whole runs --------------------------------------------------------------------------------

TEST_F(AllTest, UpdateAllVerifiesEveryInstrumentEachWithItsOwnBackup) {
  const CtlResult r = Run({"--sim", "update", "--all", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(r.err.contains(Verified(k))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(SimNode(k) + ": " + kSuccess));
    // Not a terminal: one line per 10 % for each phase, behind the node.
    EXPECT_EQ(r.err.count(SimNode(k) + ": Сохранение настроек: "), 10) << r.err.toStdString();
    EXPECT_EQ(r.err.count(SimNode(k) + ": " + kUpdating + ": "), 10) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(SimNode(k) + ": " + kUpdating + ": 100 %\n"));
  }
  ExpectOneReportEach(r.err);

  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
  const QJsonArray rows = doc.array();
  ASSERT_EQ(rows.size(), kInstruments) << r.out.toStdString();
  QStringList paths;
  for (int k = 1; k <= kInstruments; ++k) {
    SCOPED_TRACE(k);
    const QJsonObject o = rows[k - 1].toObject();
    EXPECT_EQ(o["device"].toString(), SimNode(k));
    EXPECT_EQ(o["identity"].toString(), SimIdentity(k));
    EXPECT_EQ(o["version"].toString(), "D1.44");
    EXPECT_EQ(o["image_version"].toString(), QLatin1String(ImageVersion));
    EXPECT_EQ(o["outcome"].toString(), "ok");
    EXPECT_EQ(o["exit_code"].toInt(-1), 0);
    // Each instrument's backup was taken from it before its run, into a file of its own.
    const QString path = o["backup"].toString();
    EXPECT_TRUE(path.startsWith(BackupFolder() + "/" + SimIdentity(k) + "_")) << path.toStdString();
    EXPECT_EQ(ReadAll(path), FreshBackup());
    paths << QFileInfo(path).fileName();
  }
  paths.sort();
  EXPECT_EQ(Backups(), paths);
}

struct FaultCase {
  const char* name;
  const char* fault;  // QX14_SIM_FAULT
  int faulty;         // the instrument it names
  // Both the faulty child's status and that of the whole run: the other two end with 0, which
  // ranks below everything.
  int code;
  const char* said;
  const char* outcome;  // its row in the summary
  const char* version;  // its version text at the end: written just before the checksum
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// AllTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class AllFaults : public AllTest, public ::testing::WithParamInterface<FaultCase> {};

// The fault stays with its instrument: that one is left marked 136, the others are verified, and
// the exit status is the faulty one's.
TEST_P(AllFaults, StayWithTheirInstrument) {
  const FaultCase& c = GetParam();
  const CtlResult r = Run({"--sim", "update", "--all", "--yes"}, {QStringLiteral("QX14_SIM_FAULT=") + c.fault});
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    SCOPED_TRACE(k);
    const QStringList row = SummaryRow(r.out, k);
    ASSERT_EQ(row.size(), 5) << r.out.toStdString();
    EXPECT_EQ(row[1], SimIdentity(k));
    EXPECT_TRUE(QFileInfo::exists(row[4])) << row[4].toStdString();
    if (k == c.faulty) {
      EXPECT_TRUE(r.err.contains(Report(k, 136, c.version))) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(SimNode(k) + ": " + QString::fromUtf8(c.said))) << r.err.toStdString();
      EXPECT_FALSE(r.err.contains(SimNode(k) + ": " + kSuccess));
      EXPECT_EQ(row[2], QString::fromUtf8(c.outcome));
      EXPECT_EQ(row[3], QStringLiteral("—"));  // no version runs on it now
    } else {
      EXPECT_TRUE(r.err.contains(Verified(k))) << r.err.toStdString();
      EXPECT_EQ(row[2], QStringLiteral("готово"));
      EXPECT_EQ(row[3], QLatin1String(ImageVersion));
    }
  }
  ExpectOneReportEach(r.err);
  EXPECT_EQ(Backups().size(), kInstruments);
}

// Each row puts its fault on a different instrument. The chunk and mid-update faults strike before
// the version text is written, so D1.44 remains and the status is 8. The checksum fault comes
// after it, so the new version is already there and the status is 9.
INSTANTIATE_TEST_SUITE_P(All, AllFaults,
                         ::testing::Values(FaultCase{"chunk_sum_on_2", "chunk-sum@2", 2, 8, "Сбой записи 1 \n",
                                                     "остановлено (136)", "D1.44"},
                                           FaultCase{"checksum_on_3", "checksum@3", 3, 9, "Ошибка проверки CRC\n",
                                                     "не отмечена рабочей", ImageVersion},
                                           FaultCase{"mid_update_error_on_1", "mid-update-error@1", 1, 8,
                                                     "Обновление остановлено: прошивка прибора не отмечена",
                                                     "остановлено (136)", "D1.44"}),
                         qx14::testing::RowName{});

// Another program holds sim-2: skipped as busy, not waited for; the others are updated with the
// options given (here a low battery, allowed).
TEST_F(AllTest, AnInstrumentHeldElsewhereIsSkippedAsBusy) {
  InstrumentLocks other(runtime_.toStdString());
  std::string error;
  ASSERT_EQ(other.Acquire("sim-2", "", &error), LockResult::Held) << error;
  const CtlResult r =
      Run({"--sim", "update", "--all", "--yes", "--allow-low-battery"}, {QStringLiteral("QX14_SIM_LOW_BATTERY=1")});
  EXPECT_EQ(r.code, 6) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("sim-2: " + kBusy)) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(Unchanged(2))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(Verified(1))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(Verified(3))) << r.err.toStdString();
  const QStringList busy = SummaryRow(r.out, 2);
  ASSERT_EQ(busy.size(), 3) << r.out.toStdString();  // no identity or version read, no backup
  EXPECT_EQ(busy[1], QStringLiteral("занят другой программой"));
  EXPECT_EQ(busy[2], QStringLiteral("прежняя"));
  EXPECT_EQ(Backups().size(), 2);
}

// A low battery without --allow-low-battery and a build's stand-in image against a real
// instrument refuse every instrument in its own child, before anything is written.
TEST_F(AllTest, EachChildKeepsTheSafetyRulesOfASingleRun) {
  struct Row {
    const char* name;
    QStringList env;
    const char* said;
    const char* version;  // in the summary: the one read before the refusal, or none read
  };
  std::vector<Row> rows = {
      {"low battery", {"QX14_SIM_LOW_BATTERY=1"}, "Зарядите батарею: обновление отменено", "D1.44 (прежняя)"}};
  if (kImageIsStandIn)
    rows.push_back({"stand-in image", {"QX14_SIM_PHYSICAL=1"}, "В этой сборке нет образа прошивки прибора", "прежняя"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CtlResult r = Run({"--sim", "update", "--all", "--yes"}, row.env);
    EXPECT_EQ(r.code, 10) << r.err.toStdString();
    for (int k = 1; k <= kInstruments; ++k) {
      EXPECT_TRUE(r.err.contains(SimNode(k) + ": " + QString::fromUtf8(row.said))) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(Unchanged(k))) << r.err.toStdString();
      const QStringList summary = SummaryRow(r.out, k);
      ASSERT_FALSE(summary.isEmpty()) << r.out.toStdString();
      EXPECT_TRUE(summary.contains(QStringLiteral("отказ"))) << r.out.toStdString();
      EXPECT_EQ(summary.last(), QString::fromUtf8(row.version));
    }
    EXPECT_TRUE(Backups().isEmpty());
  }
}

TEST_F(AllTest, CtrlCStopsEveryRunBetweenTwoChunks) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    CtlProcess ctl(Env(), {"--sim", "update", "--all", "--yes"});
    QStringList streaming;
    for (int k = 1; k <= kInstruments; ++k) streaming << SimNode(k) + ": " + kUpdating + ": 10 %";
    ASSERT_TRUE(ctl.WaitForErr(streaming));
    // To the parent alone, as `kill` does: it passes the signal on.
    ctl.Signal(sig);
    const CtlResult r = ctl.Finish();
    EXPECT_EQ(r.code, 130) << r.err.toStdString();
    for (int k = 1; k <= kInstruments; ++k) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(r.err.contains(Report(k, 136, "D1.44"))) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(SimNode(k) + ": Обновление прервано (Ctrl+C) между двумя блоками"));
      EXPECT_FALSE(r.err.contains(SimNode(k) + ": " + kUpdating + ": 100 %"));
      const QStringList row = SummaryRow(r.out, k);
      ASSERT_EQ(row.size(), 5) << r.out.toStdString();
      EXPECT_EQ(row[2], QStringLiteral("прервано"));
      EXPECT_EQ(row[3], QStringLiteral("—"));  // stopped mid-stream, marked 136
    }
    EXPECT_FALSE(r.err.contains(kSuccess));
  }
}

// Killed mid-stream (by hand, the OOM killer), a child cannot say so itself: it had said that it
// was about to write the "not valid" mark, so its instrument is the halted one, and the others
// run on to their verified ends.
TEST_F(AllTest, AChildKilledMidStreamIsThatInstrumentHalted) {
  CtlProcess ctl(Env(), {"--sim", "update", "--all", "--yes"});
  QStringList streaming;
  for (int k = 1; k <= kInstruments; ++k) streaming << SimNode(k) + ": " + kUpdating + ": 10 %";
  ASSERT_TRUE(ctl.WaitForErr(streaming));
  const pid_t child = ChildFor(ctl.Pid(), SimNode(2));
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, 8) << r.err.toStdString();
  EXPECT_TRUE(
      r.err.contains("qx14ctl: sim-2: завершился по сигналу 9 (SIGKILL) во время записи в прибор: прошивка "
                     "прибора не отмечена рабочей (136), запустите обновление снова\n"))
      << r.err.toStdString();
  const QStringList halted = SummaryRow(r.out, 2);
  ASSERT_EQ(halted.size(), 5) << r.out.toStdString();
  EXPECT_EQ(halted[2], QStringLiteral("остановлено (136)"));
  EXPECT_EQ(halted[3], QStringLiteral("—"));
  for (const int k : {1, 3}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(r.err.contains(Verified(k))) << r.err.toStdString();
    EXPECT_EQ(SummaryRow(r.out, k).value(2), QStringLiteral("готово")) << r.out.toStdString();
  }
  EXPECT_EQ(Backups().size(), kInstruments);
}

// A child stopped by SIGSTOP (or a debugger) is named, and named again once it goes on; Ctrl+C
// still ends every run between two chunks, the stopped one's too.
TEST_F(AllTest, AStoppedChildIsSaidAndCtrlCStillEndsItsRun) {
  CtlProcess ctl(Env(), {"--sim", "update", "--all", "--yes"});
  QStringList streaming;
  for (int k = 1; k <= kInstruments; ++k) streaming << SimNode(k) + ": " + kUpdating + ": 10 %";
  ASSERT_TRUE(ctl.WaitForErr(streaming));
  const pid_t child = ChildFor(ctl.Pid(), SimNode(2));
  ASSERT_GT(child, 0);
  // Whatever fails, no stopped process stays behind.
  const auto go_on = qScopeGuard([child] { ::kill(child, SIGCONT); });
  const QString stopped = QStringLiteral("sim-2: остановлен (SIGSTOP)\n");
  ::kill(child, SIGSTOP);
  ASSERT_TRUE(ctl.WaitForErr({stopped}));
  ::kill(child, SIGCONT);
  ASSERT_TRUE(ctl.WaitForErr({QStringLiteral("sim-2: продолжает работу\n")}));
  ::kill(child, SIGSTOP);
  ASSERT_TRUE(ctl.WaitForErr([&](const QString& err) { return err.count(stopped) == 2; }));
  ASSERT_EQ(ProcState(child), 'T');
  ctl.Signal(SIGINT);
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, 130) << r.err.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(r.err.contains(Report(k, 136, "D1.44"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(SimNode(k) + ": Обновление прервано (Ctrl+C) между двумя блоками"));
    EXPECT_EQ(SummaryRow(r.out, k).value(2), QStringLiteral("прервано")) << r.out.toStdString();
  }
}

// ---- The other commands ------------------------------------------------------------------------

TEST_F(AllTest, InfoChecksumAndBackupRunOnEveryInstrument) {
  CtlResult r = Run({"--sim", "-q", "info", "--all", "--json"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  QJsonArray rows = QJsonDocument::fromJson(r.out.toUtf8()).array();
  ASSERT_EQ(rows.size(), kInstruments) << r.out.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    const QJsonObject o = rows[k - 1].toObject();
    EXPECT_EQ(o["device"].toString(), SimNode(k));
    EXPECT_EQ(o["outcome"].toString(), "ok");
    // The child's own info --json, whole.
    const QJsonObject info = o["info"].toObject();
    EXPECT_EQ(info["device"].toString(), SimNode(k));
    EXPECT_EQ(info["identity"].toString(), SimIdentity(k));
    EXPECT_TRUE(info["complete"].toBool());
    EXPECT_EQ(info["options"].toObject().size(), 4);
  }

  r = Run({"--sim", "info", "--all"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    EXPECT_TRUE(r.out.contains("Прибор: " + SimNode(k) + "\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Идентификатор: " + SimIdentity(k) + "\n"));
    EXPECT_EQ(SummaryRow(r.out, k), (QStringList{SimNode(k), SimIdentity(k), "готово"})) << r.out.toStdString();
  }

  // Six upper-case hex digits, as the event log writes checksums; the JSON keeps the number.
  const QString checksum = QStringLiteral("49AAB0");
  r = Run({"--sim", "checksum", "--all"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  for (int k = 1; k <= kInstruments; ++k)
    EXPECT_EQ(SummaryRow(r.out, k), (QStringList{SimNode(k), SimIdentity(k), "готово", checksum}))
        << r.out.toStdString();
  r = Run({"--sim", "checksum", "--all", "--json"}, {"QX14_SIM_FAULT=silent@3"});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  rows = QJsonDocument::fromJson(r.out.toUtf8()).array();
  ASSERT_EQ(rows.size(), kInstruments) << r.out.toStdString();
  EXPECT_EQ(rows[0].toObject()["checksum"].toInteger(), 4827824);
  EXPECT_EQ(rows[2].toObject()["outcome"].toString(), "failed");
  EXPECT_TRUE(rows[2].toObject()["checksum"].isNull());
  EXPECT_TRUE(r.err.contains("sim-3: Прибор не ответил")) << r.err.toStdString();

  const QString folder = root_.filePath("saved");
  ASSERT_TRUE(QDir().mkpath(folder));
  r = Run({"--sim", "backup", "--all", "--output", folder});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    const QStringList row = SummaryRow(r.out, k);
    ASSERT_EQ(row.size(), 4) << r.out.toStdString();
    EXPECT_TRUE(row[3].startsWith(folder + "/" + SimIdentity(k) + "_")) << row[3].toStdString();
    EXPECT_EQ(ReadAll(row[3]), FreshBackup());
  }
  EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), kInstruments);
}

// Each child records its own traffic, into a file named after its node.
TEST_F(AllTest, RecordingGoesToAFilePerInstrument) {
  const QString path = root_.filePath(QStringLiteral("traffic.rec"));
  const CtlResult r = Run({"--sim", "-q", "info", "--all"}, {"QX14_RECORD=" + path});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(path));
  for (int k = 1; k <= kInstruments; ++k) {
    SCOPED_TRACE(k);
    const QByteArray text = ReadAll(root_.filePath(QStringLiteral("traffic-sim-%1.rec").arg(k)));
    Recording recording;
    std::string error;
    ASSERT_TRUE(ParseRecording(text.toStdString(), &recording, &error)) << error;
    EXPECT_FALSE(recording.items.empty());
  }
}

// ---- Usage, and what is decided before any child starts ----------------------------------------

struct Case {
  // Becomes part of the test's name, so it is kept to letters, digits and underscores.
  const char* name;
  QStringList args;
  QStringList env;
  int code;
  // Each fragment must occur, in any order; other text around them is allowed.
  QStringList err;  // fragments of standard error
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AllTable : public AllTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AllTable, ExitCodeAndWhatIsSaid) {
  const Case& c = GetParam();
  const CtlResult r = Run(c.args, c.env);
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  EXPECT_TRUE(HoldsAll(r.err, c.err)) << "standard error";
  // Nothing was written to any instrument.
  EXPECT_FALSE(r.err.contains("firmware-valid 136")) << r.err.toStdString();
  EXPECT_TRUE(Backups().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    All, AllTable,
    ::testing::Values(
        Case{"all_and_device",
             {"--sim", "--all", "--device", "sim-1", "info"},
             {},
             2,
             {"qx14ctl: --all и --device исключают друг друга"}},
        Case{"all_with_list", {"--sim", "--all", "list"}, {}, 2, {"--all: только с info, backup, update и checksum"}},
        Case{"all_with_option", {"--sim", "--all", "option", "C2", "on"}, {}, 2, {"--all: только"}},
        Case{"json_elsewhere_without_all", {"--sim", "checksum", "--json"}, {}, 2, {"--json только с командой info"}},
        Case{"output_not_a_folder",
             {"--sim", "backup", "--all", "--output", "/nonexistent-folder/x.hex"},
             {},
             2,
             {"--output с --all: нужна существующая папка"}},
        Case{"progress_fd_is_no_descriptor",
             {"--sim", "--device", "sim-1", "--progress-fd", "57", "info"},
             {},
             2,
             {"--progress-fd"}},
        Case{"several_without_either", {"--sim", "info"}, {}, 5, {"укажите один: --device"}},
        Case{"no_terminal_no_yes", {"--sim", "update", "--all"}, {}, 10, {"нет терминала, запустите с --yes"}},
        Case{"no_instrument", {"--sim", "info", "--all"}, {"QX14_SIM_INSTRUMENTS=0"}, 3, {"Подключите устройство"}},
        Case{"no_access",
             {"--sim", "update", "--all", "--yes"},
             {"QX14_SIM_NO_ACCESS=1"},
             4,
             {"Нет доступа к прибору: нужно правило udev (man qx14flash)", "qx14ctl: sim-1: нет доступа, пропущен",
              "qx14ctl: sim-3: нет доступа, пропущен"}},
        Case{"fault_beyond_the_instruments",
             {"--sim", "update", "--all", "--yes"},
             {"QX14_SIM_FAULT=chunk-sum@4"},
             2,
             {"qx14ctl: QX14_SIM_FAULT: 'chunk-sum@4' — не сбой симулятора с '@' и номером прибора от 1 до 3\n"}},
        Case{"fault_unknown_with_instrument",
             {"--sim", "info", "--all"},
             {"QX14_SIM_FAULT=nonsense@1"},
             2,
             {"QX14_SIM_FAULT: 'nonsense@1' — не сбой симулятора ("}}),
    qx14::testing::RowName{});

// ---- The channel between parent and child -------------------------------------------------------

// `fd` as descriptor 3 of the program about to run, open across its exec.
void AsDescriptor3(int fd) {
  if (fd == 3) ::fcntl(3, F_SETFD, 0);
  ::dup2(fd, 3);
}

// A child takes --progress-fd only for a socket whose peer is its parent: anything else handed to
// it, or nothing, is a usage error, and a "yes" on its standard input updates nothing.
struct ChannelCase {
  const char* name;
  void (*setup)(int theirs);  // descriptor 3 of the program, made between fork and exec
  bool through_shell;         // started by a shell, which is then its parent
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class NotAChannel : public AllTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(NotAChannel, IsAUsageErrorAndUpdatesNothing) {
  const ChannelCase& c = GetParam();
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto close_pair = qScopeGuard([&] {
    ::close(pair[0]);
    ::close(pair[1]);
  });
  const QStringList args = {"--sim", "--device", "sim-1", "--progress-fd", "3", "update"};
  const int theirs = pair[1];
  const auto setup = [&c, theirs] { c.setup(theirs); };
  std::unique_ptr<CtlProcess> ctl;
  if (c.through_shell) {
    ctl = std::make_unique<CtlProcess>(Env(), QStringList{"-c", "\"$0\" \"$@\"; exit $?", testing::CtlProgram()} + args,
                                       setup, QStringLiteral("/bin/sh"));
  } else {
    ctl = std::make_unique<CtlProcess>(Env(), args, setup);
  }
  ctl->Input("yes\n");
  const CtlResult r = ctl->Finish();
  EXPECT_EQ(r.code, 2) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("qx14ctl: --progress-fd: сокет от родительского qx14ctl --all")) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains("firmware-valid")) << r.err.toStdString();
  EXPECT_TRUE(Backups().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    All, NotAChannel,
    ::testing::Values(ChannelCase{"no_descriptor", [](int) { ::close(3); }, false},
                      ChannelCase{"dev_null",
                                  [](int) {
                                    const int fd = ::open("/dev/null", O_WRONLY);
                                    ::dup2(fd, 3);
                                  },
                                  false},
                      ChannelCase{"pipe",
                                  [](int) {
                                    int ends[2];
                                    if (::pipe(ends) == 0) ::dup2(ends[1], 3);
                                  },
                                  false},
                      // A socket pair of its own: its peer is the program itself.
                      ChannelCase{"socket_of_its_own",
                                  [](int) {
                                    int ends[2];
                                    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) ::dup2(ends[0], 3);
                                  },
                                  false},
                      // This test's socket, handed on by a shell: its peer is not the program's parent.
                      ChannelCase{"socket_of_another_process", AsDescriptor3, true}),
    qx14::testing::RowName{});

// The parent's end of a child's channel, line by line.
class ChannelEnd {
 public:
  explicit ChannelEnd(int fd) : fd_(fd) {}
  // The next line; none at the channel's end or after kCtlWaitMs.
  std::optional<QByteArray> Line() {
    for (;;) {
      const qsizetype end = buffer_.indexOf('\n');
      if (end >= 0) {
        const QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kCtlWaitMs) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, n);
    }
  }

 private:
  int fd_;
  QByteArray buffer_;
};

QString EventOf(const QByteArray& line) { return QJsonDocument::fromJson(line).object()["event"].toString(); }

struct AnswerCase {
  const char* name;
  const char* answer;  // the parent's, on the channel
  int code;
  const char* said;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ChannelAnswer : public AllTest, public ::testing::WithParamInterface<AnswerCase> {};

// This test is the child's parent: the child asks on the channel and takes the answer from there,
// whatever its standard input says; it tells before it writes the "not valid" mark, and its end
// comes last. The simulated instrument halts the run at the first chunk sum.
TEST_P(ChannelAnswer, ComesFromTheParentAlone) {
  const AnswerCase& c = GetParam();
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int theirs = pair[1];
  const auto close_ours = qScopeGuard([&] { ::close(pair[0]); });
  CtlProcess ctl(Env({"QX14_SIM_FAULT=chunk-sum"}), {"--sim", "--device", "sim-1", "--progress-fd", "3", "update"},
                 [theirs] { AsDescriptor3(theirs); });
  ::close(theirs);
  ctl.Input("yes\n");
  ChannelEnd channel(pair[0]);
  QList<QByteArray> events;
  while (const std::optional<QByteArray> line = channel.Line()) {
    events << *line;
    if (EventOf(*line) == QLatin1String("confirm")) {
      ASSERT_EQ(::write(pair[0], c.answer, std::strlen(c.answer)), static_cast<ssize_t>(std::strlen(c.answer)));
    }
  }
  const CtlResult r = ctl.Finish();
  EXPECT_EQ(r.code, c.code) << r.err.toStdString();
  // What the child says goes on the channel, with its kind.
  QStringList kinds, said;
  for (const QByteArray& e : events) {
    kinds << EventOf(e);
    if (kinds.last() == QLatin1String("line")) said << QJsonDocument::fromJson(e).object()["text"].toString();
  }
  EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.join(u'\n').toStdString();
  ASSERT_FALSE(events.isEmpty());
  EXPECT_EQ(QJsonDocument::fromJson(events.last()).object()["exit_code"].toInt(-1), c.code);
  EXPECT_EQ(kinds.last(), "end") << kinds.join(u' ').toStdString();
  EXPECT_EQ(kinds.count("end"), 1);
  EXPECT_EQ(kinds.count("confirm"), 1);
  const qsizetype marking = kinds.indexOf("marking");
  if (c.code == 10) {
    EXPECT_EQ(marking, -1) << kinds.join(u' ').toStdString();
    EXPECT_FALSE(r.err.contains("firmware-valid 136")) << r.err.toStdString();
    EXPECT_TRUE(Backups().isEmpty());
  } else {
    // After the backup's lines, before the first page.
    ASSERT_GT(marking, kinds.indexOf("confirm")) << kinds.join(u' ').toStdString();
    EXPECT_EQ(kinds.count("marking"), 1);
    const auto phase = [](const QByteArray& e) { return QJsonDocument::fromJson(e).object()["phase"].toString(); };
    QStringList before, after;
    for (qsizetype i = 0; i < events.size(); ++i) (i < marking ? before : after) << phase(events[i]);
    EXPECT_TRUE(before.contains("backup")) << kinds.join(u' ').toStdString();
    EXPECT_FALSE(before.contains("update")) << kinds.join(u' ').toStdString();
    EXPECT_TRUE(after.contains("update")) << kinds.join(u' ').toStdString();
    EXPECT_TRUE(r.err.contains("firmware-valid 136")) << r.err.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(All, ChannelAnswer,
                         ::testing::Values(AnswerCase{"no", "no\n", 10, "Обновление отменено"},
                                           AnswerCase{"yes", "yes\n", 8, "Сбой записи 1 "}),
                         qx14::testing::RowName{});

// ---- On a terminal -----------------------------------------------------------------------------

// The lines of the picture that show one instrument each ("sim-1  ..."), in the order drawn,
// without the terminal's control sequences.
QStringList InstrumentLines(const QString& text) {
  QString plain = text;
  // Drops sequences such as ESC [ 2 K, which would otherwise stand before the node and count
  // towards the width of the line.
  plain.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]")));
  QStringList lines;
  // Splits at carriage returns as well, since a terminal turns "\n" into "\r\n" and a line may be
  // redrawn from its start.
  for (const QString& line : plain.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
    // The node at the very start with two blanks after it leaves out messages ("sim-1: ...") and
    // the indented list above the question.
    if (QRegularExpression(QStringLiteral("^sim-\\d  ")).match(line).hasMatch()) lines << line;
  }
  return lines;
}

TEST_F(AllTest, OneQuestionAnsweredNoLeavesEveryInstrumentAlone) {
  PseudoTerminal terminal(200, 40, PseudoTerminal::Mode::kAsAUsers);
  ASSERT_TRUE(terminal.Ok());
  CtlProcess ctl(Env(), {"--sim", "update", "--all"}, terminal.ChildSetup());
  terminal.CloseChildSide();
  ASSERT_TRUE(terminal.WaitFor(QStringLiteral("[д/Н] ")));
  terminal.Type("n\n");
  const CtlResult r = ctl.Finish();
  const QString shown = terminal.Finished();
  EXPECT_EQ(r.code, 10) << shown.toStdString() << r.err.toStdString();
  EXPECT_EQ(shown.count(QStringLiteral("[д/Н]")), 1) << shown.toStdString();
  // Each instrument listed with its identity and its version now and after.
  for (int k = 1; k <= kInstruments; ++k) {
    EXPECT_TRUE(shown.contains(
        QStringLiteral("  %1  %2  D1.44 → %3").arg(SimNode(k), SimIdentity(k), QLatin1String(ImageVersion))))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(Unchanged(k))) << shown.toStdString();
    EXPECT_EQ(SummaryRow(r.out, k).value(2), QStringLiteral("отказ")) << r.out.toStdString();
  }
  EXPECT_TRUE(Backups().isEmpty());
}

// Answered yes on a 200-column terminal, one line per instrument with its whole identity and a
// bar; narrowed to 50 columns mid-run, the lines drawn from then on fit.
TEST_F(AllTest, OneQuestionAnsweredYesAndLinesThatFitTheTerminal) {
  PseudoTerminal terminal(200, 40, PseudoTerminal::Mode::kAsAUsers);
  ASSERT_TRUE(terminal.Ok());
  CtlProcess ctl(Env(), {"--sim", "update", "--all"}, terminal.ChildSetup());
  terminal.CloseChildSide();
  ASSERT_TRUE(terminal.WaitFor(QStringLiteral("[д/Н] ")));
  terminal.Type("y\n");
  // Every instrument's line has reached the update before the terminal narrows.
  for (int k = 1; k <= kInstruments; ++k)
    ASSERT_TRUE(terminal.WaitFor(SimNode(k) + "  " + SimIdentity(k) + "  " + kUpdating + QStringLiteral(" [")));
  const qsizetype before = terminal.Text().size();
  terminal.Resize(50);
  ctl.Signal(SIGWINCH);
  const CtlResult r = ctl.Finish();
  const QString shown = terminal.Finished();
  ASSERT_EQ(r.code, 0) << shown.toStdString() << r.err.toStdString();
  EXPECT_EQ(shown.count(QStringLiteral("[д/Н]")), 1);

  const QStringList wide = InstrumentLines(shown.left(before));
  ASSERT_FALSE(wide.isEmpty()) << shown.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    const QString start = SimNode(k) + "  " + SimIdentity(k) + "  ";
    EXPECT_TRUE(std::any_of(wide.begin(), wide.end(), [&](const QString& l) {
      return l.startsWith(start + kUpdating + " [");
    })) << wide.join(u'\n').toStdString();
  }
  for (const QString& line : wide) EXPECT_LT(line.size(), 200) << line.toStdString();
  // The last picture: every instrument done, drawn for 50 columns.
  const QStringList narrow = InstrumentLines(shown.mid(before));
  ASSERT_GE(narrow.size(), kInstruments) << shown.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    const QString last = narrow[narrow.size() - kInstruments + k - 1];
    EXPECT_TRUE(last.startsWith(SimNode(k) + "  ")) << last.toStdString();
    EXPECT_TRUE(last.endsWith(QStringLiteral("готово"))) << last.toStdString();
    EXPECT_LT(last.size(), 50) << last.toStdString();
  }
  for (int k = 1; k <= kInstruments; ++k) EXPECT_TRUE(shown.contains(Verified(k))) << shown.toStdString();
  EXPECT_EQ(Backups().size(), kInstruments);
}

// A resize while the question waits is no answer (nor is any signal but Ctrl+C and SIGTERM): the
// question waits on for the one typed.
TEST_F(AllTest, AResizeDuringTheQuestionIsNoAnswer) {
  PseudoTerminal terminal(200, 40, PseudoTerminal::Mode::kAsAUsers);
  ASSERT_TRUE(terminal.Ok());
  CtlProcess ctl(Env(), {"--sim", "update", "--all"}, terminal.ChildSetup());
  terminal.CloseChildSide();
  ASSERT_TRUE(terminal.WaitFor(QStringLiteral("[д/Н] ")));
  // Asleep in the question's wait, then woken by the signal and asleep again.
  const pid_t pid = ctl.Pid();
  ASSERT_TRUE(SpinUntil([&] { return ProcState(pid) == 'S'; }, kCtlWaitMs)) << ProcState(pid);
  const long sleeps = SleepsOf(pid);
  terminal.Resize(120);
  ctl.Signal(SIGWINCH);
  // (or gone, having taken the signal for an answer)
  ASSERT_TRUE(SpinUntil(
      [&] {
        const char state = ProcState(pid);
        return state == '?' || state == 'Z' || (state == 'S' && SleepsOf(pid) > sleeps);
      },
      kCtlWaitMs));
  terminal.Type("д\n");
  const CtlResult r = ctl.Finish();
  const QString shown = terminal.Finished();
  EXPECT_EQ(r.code, 0) << shown.toStdString() << r.err.toStdString();
  EXPECT_EQ(shown.count(QStringLiteral("[д/Н]")), 1) << shown.toStdString();
  for (int k = 1; k <= kInstruments; ++k) {
    EXPECT_TRUE(shown.contains(Verified(k))) << shown.toStdString();
    EXPECT_EQ(SummaryRow(r.out, k).value(2), QStringLiteral("готово")) << r.out.toStdString();
  }
  EXPECT_EQ(Backups().size(), kInstruments);
}

// A stopped child's line says so, and goes back to its phase once the child goes on.
TEST_F(AllTest, AStoppedChildsLineSaysSo) {
  PseudoTerminal terminal(200, 40, PseudoTerminal::Mode::kAsAUsers);
  ASSERT_TRUE(terminal.Ok());
  CtlProcess ctl(Env(), {"--sim", "update", "--all", "--yes"}, terminal.ChildSetup());
  terminal.CloseChildSide();
  const QString updating = SimNode(2) + "  " + SimIdentity(2) + "  " + kUpdating + QStringLiteral(" [");
  ASSERT_TRUE(terminal.WaitFor(updating));
  const pid_t child = ChildFor(ctl.Pid(), SimNode(2));
  ASSERT_GT(child, 0);
  const auto go_on = qScopeGuard([child] { ::kill(child, SIGCONT); });
  ::kill(child, SIGSTOP);
  ASSERT_TRUE(terminal.WaitFor(SimNode(2) + "  " + SimIdentity(2) + QStringLiteral("  остановлен (SIGSTOP) [")))
      << terminal.Text().toStdString();
  const qsizetype stopped = terminal.Text().size();
  ::kill(child, SIGCONT);
  ASSERT_TRUE(SpinUntil([&] { return terminal.Text().mid(stopped).contains(updating); }, kCtlWaitMs))
      << terminal.Text().mid(stopped).toStdString();
  const CtlResult r = ctl.Finish();
  const QString shown = terminal.Finished();
  EXPECT_EQ(r.code, 0) << shown.toStdString() << r.err.toStdString();
  for (int k = 1; k <= kInstruments; ++k) EXPECT_TRUE(shown.contains(Verified(k))) << shown.toStdString();
}

// ---- What a terminal keeps ---------------------------------------------------------------------

// What a terminal `columns` wide and `rows` high keeps of the program's output: the screen and the
// history above it. The sequences the program writes: CR, LF, cursor up (which stops at the
// screen's top) and down, erase to the end of the line and of the screen; like tmux
// (scroll-on-clear), an erase of the whole screen from its top-left corner moves what the screen
// holds into the history first. Every character takes one column, as all of the program's do.
class Screen {
 public:
  Screen(int columns, int rows) : columns_(columns), rows_(rows) { Row(0); }

  void Feed(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
      const QChar ch = text[i];
      if (ch == u'\x1b' && i + 1 < text.size() && text[i + 1] == u'[') {
        qsizetype end = i + 2;
        while (end < text.size() && (text[end].isDigit() || text[end] == u';' || text[end] == u'?')) ++end;
        if (end == text.size()) break;
        const int n = std::max(1, text.mid(i + 2, end - i - 2).toInt());
        Control(text[end].toLatin1(), text.mid(i + 2, end - i - 2).isEmpty() ? 0 : n);
        i = end;
      } else if (ch == u'\r') {
        col_ = 0;
      } else if (ch == u'\n') {
        LineFeed(false);
      } else {
        if (col_ == columns_) {
          LineFeed(true);
          col_ = 0;
        }
        QString& line = Row(row_);
        if (line.size() < col_) line += QString(col_ - line.size(), u' ');
        if (line.size() == col_) {
          line += ch;
        } else {
          line[col_] = ch;
        }
        ++col_;
      }
    }
  }

  // The lines kept, history and screen, each line the terminal wrapped joined again; the empty
  // ones at the end left out.
  QStringList Lines() const {
    QStringList lines;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (continued_[i] && !lines.isEmpty()) {
        lines.back() += lines_[i];
      } else {
        lines << lines_[i];
      }
    }
    while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.removeLast();
    return lines;
  }

  int clamped_ups = 0;  // cursor-ups that the screen's top stopped short

 private:
  QString& Row(int r) {
    while (lines_.size() <= static_cast<size_t>(top_ + r)) {
      lines_.emplace_back();
      continued_.push_back(false);
    }
    return lines_[static_cast<size_t>(top_ + r)];
  }

  void LineFeed(bool wrap) {
    if (row_ + 1 < rows_) {
      ++row_;
    } else {
      ++top_;
    }
    Row(row_);
    continued_[static_cast<size_t>(top_ + row_)] = wrap;
  }

  void Control(char command, int n) {
    n = std::max(1, n);
    switch (command) {
      case 'A':
        if (n > row_) ++clamped_ups;
        row_ = std::max(0, row_ - n);
        break;
      case 'B':
        row_ = std::min(rows_ - 1, row_ + n);
        break;
      case 'K':
        Row(row_).truncate(col_);
        break;
      case 'J':
        if (row_ == 0 && col_ == 0) {
          int used = 0;
          for (int r = 0; r < rows_; ++r)
            if (!Row(r).isEmpty()) used = r + 1;
          top_ += used;
        }
        Row(row_).truncate(col_);
        for (int r = row_ + 1; r < rows_; ++r) Row(r).clear();
        break;
      default:
        break;
    }
  }

  int columns_;
  int rows_;
  std::vector<QString> lines_;
  std::vector<bool> continued_;  // the line goes on from the one before: the terminal wrapped it
  int top_ = 0;                  // the screen's first line in lines_
  int row_ = 0;
  int col_ = 0;
};

// The program's lines as it wrote them, without the terminal's control sequences.
QStringList PlainLines(const QString& text) {
  QString plain = text;
  plain.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]")));
  return plain.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
}

struct ScreenCase {
  const char* name;
  int instruments;
  int columns;
  int rows;
  int halted;        // the instrument QX14_SIM_FAULT=chunk-sum@K halts; 0 for none
  bool low_battery;  // updated anyway: its warning is relayed
  bool verbose;      // -v: every line is relayed, the news too
};
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class AllOnScreen : public AllTest, public ::testing::WithParamInterface<ScreenCase> {};

// The whole run on a terminal that also shows standard output, as a user's does. The rows fit its
// width and its height, so that each redraw goes back over the last one; what stays is the lines
// relayed above the rows (failures, warnings and the simulator's reports, never the news the rows
// and the summary tell) and the summary in the rows' place: no more lines than the line-per-10 %
// output would have left (one per instrument per 10 %, the relayed lines and the summary).
TEST_P(AllOnScreen, RowsFitTheTerminalAndTheSummaryTakesTheirPlace) {
  const ScreenCase& c = GetParam();
  const int n = c.instruments;
  QStringList env = {QStringLiteral("QX14_SIM_INSTRUMENTS=%1").arg(n)};
  QStringList args = {"--sim", "update", "--all", "--yes"};
  if (c.halted > 0) env << QStringLiteral("QX14_SIM_FAULT=chunk-sum@%1").arg(c.halted);
  if (c.low_battery) {
    env << QStringLiteral("QX14_SIM_LOW_BATTERY=1");
    args << QStringLiteral("--allow-low-battery");
  }
  if (c.verbose) args.prepend(QStringLiteral("-v"));
  PseudoTerminal terminal(c.columns, c.rows, PseudoTerminal::Mode::kAsAUsers);
  ASSERT_TRUE(terminal.Ok());
  CtlProcess ctl(Env(env), args, terminal.ChildSetup(true, true));
  terminal.CloseChildSide();
  const CtlResult r = ctl.Finish();
  const QString shown = terminal.Finished();
  ASSERT_EQ(r.code, c.halted > 0 ? 8 : 0) << shown.toStdString();

  Screen screen(c.columns, c.rows);
  screen.Feed(shown);
  EXPECT_EQ(screen.clamped_ups, 0) << "a redraw went up beyond the screen's top";
  const QStringList kept = screen.Lines();
  const qsizetype head = std::find_if(kept.begin(), kept.end(),
                                      [](const QString& l) { return l.startsWith(QStringLiteral("Прибор  ")); }) -
                         kept.begin();
  ASSERT_LT(head, kept.size()) << kept.join(u'\n').toStdString();
  // The summary ends what is kept, with the halted instrument's reason below the table.
  ASSERT_EQ(kept.size(), head + 1 + n + (c.halted > 0 ? 1 : 0)) << kept.join(u'\n').toStdString();
  if (c.halted > 0) {
    EXPECT_TRUE(kept.back().startsWith(SimNode(c.halted) + QStringLiteral(": причина: update: chunk ")));
  }

  // Above the summary: the relayed lines alone, or (fewer than three rows) the lines of a pipe.
  const bool block = c.rows >= 3;
  const QRegularExpression progress_line(
      QStringLiteral("^sim-\\d+: (Сохранение настроек|Обновление прошивки): \\d+ %$"));
  int relayed = 0;
  int progress = 0;
  QStringList left_over;
  for (const QString& line : kept.mid(0, head)) {
    if (line.startsWith(QStringLiteral("qx14ctl: "))) {
      ++relayed;
    } else if (!block && progress_line.match(line).hasMatch()) {
      ++progress;
    } else {
      left_over << line;
    }
  }
  EXPECT_TRUE(left_over.isEmpty()) << left_over.size() << " lines of the rows left on the terminal, the first:\n"
                                   << left_over.mid(0, 20).join(u'\n').toStdString();
  EXPECT_LE(kept.size(), 20 * n + relayed + 1 + n);
  EXPECT_EQ(progress, block ? 0 : 20 * n);

  // Failures and warnings relayed, the news not.
  QStringList expected;
  for (int k = 1; k <= n; ++k) {
    expected << QStringLiteral("qx14ctl: ") +
                    Report(k, k == c.halted ? 136 : 1, k == c.halted ? "D1.44" : ImageVersion);
    if (c.low_battery) expected << QStringLiteral("qx14ctl: %1: Зарядите батарею").arg(SimNode(k));
  }
  if (c.halted > 0) {
    expected << QStringLiteral("qx14ctl: %1: Сбой записи 1 ").arg(SimNode(c.halted))
             << QStringLiteral(
                    "qx14ctl: %1: Обновление остановлено: прошивка прибора не отмечена рабочей (136), "
                    "запустите обновление снова")
                    .arg(SimNode(c.halted));
  }
  for (const QString& line : expected)
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const QString& l) { return l.startsWith(line); }))
        << line.toStdString() << "\n"
        << kept.join(u'\n').toStdString();
  for (const char* news :
       {"Пинцет QX-14 подключен", "Настройки прибора сохранены в", "Файл: ", "Процесс завершен успешно !!"}) {
    for (int k = 1; k <= n; ++k) {
      const QString line = QStringLiteral("qx14ctl: %1: ").arg(SimNode(k)) + QString::fromUtf8(news);
      EXPECT_EQ(std::any_of(kept.begin(), kept.end(), [&](const QString& l) { return l.startsWith(line); }), c.verbose)
          << line.toStdString();
    }
  }

  // The reason is said once, below the summary; only -v relays the child's own line of it too.
  if (c.halted > 0) {
    const QString relayed_reason = QStringLiteral("qx14ctl: %1: причина: ").arg(SimNode(c.halted));
    EXPECT_EQ(std::any_of(kept.begin(), kept.end(), [&](const QString& l) { return l.startsWith(relayed_reason); }),
              c.verbose)
        << kept.join(u'\n').toStdString();
  }

  // The rows as drawn: no wider than the terminal, the node column as wide as the widest node, and
  // every identity cut the same way.
  const int node_width = static_cast<int>(SimNode(n).size());
  const QStringList drawn = PlainLines(shown.left(shown.indexOf(QStringLiteral("Прибор  "))));
  QStringList rows;
  const QRegularExpression row_start(QStringLiteral("^(sim-\\d+ |… ещё )"));
  for (const QString& line : drawn)
    if (row_start.match(line).hasMatch()) rows << line;
  ASSERT_EQ(rows.isEmpty(), !block) << drawn.join(u'\n').toStdString();
  std::set<qsizetype> identity_widths;
  for (const QString& row : rows) {
    EXPECT_LT(row.size(), c.columns) << row.toStdString();
    if (row.startsWith(QStringLiteral("… ещё "))) continue;
    const int k = row.section(u' ', 0, 0).mid(4).toInt();
    ASSERT_TRUE(row.startsWith(SimNode(k).leftJustified(node_width) + QStringLiteral("  "))) << row.toStdString();
    const QString identity = row.mid(node_width + 2).section(QStringLiteral("  "), 0, 0);
    if (!identity.startsWith(u'D') && !identity.startsWith(u'…')) continue;  // not polled yet
    identity_widths.insert(identity.size());
    if (c.columns >= 200) {
      EXPECT_EQ(identity, SimIdentity(k)) << row.toStdString();
    } else {
      EXPECT_TRUE(identity.startsWith(u'…') && SimIdentity(k).endsWith(identity.mid(1))) << row.toStdString();
    }
  }
  EXPECT_LE(identity_widths.size(), 1u) << rows.join(u'\n').toStdString();
  if (block && n > c.rows - 1) {
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const QString& l) { return l.startsWith("… ещё "); }));
  }
  if (block && c.halted > 0) {
    EXPECT_TRUE(rows.join(u'\n').contains(QStringLiteral("остановлено (136)"))) << rows.join(u'\n').toStdString();
  }

  // The summary fits the width too; the outcome and the version after the run stay whole.
  for (int k = 1; k <= n; ++k) {
    const QString line = kept[head + k];
    EXPECT_LT(line.size(), c.columns) << line.toStdString();
    const QStringList row = line.split(QRegularExpression(QStringLiteral(" {2,}")), Qt::SkipEmptyParts);
    ASSERT_FALSE(row.isEmpty());
    EXPECT_EQ(row[0], SimNode(k));
    const QString outcome = k == c.halted ? QStringLiteral("остановлено (136)") : QStringLiteral("готово");
    const QString version = k == c.halted ? QStringLiteral("—") : QLatin1String(ImageVersion);
    const qsizetype at = row.indexOf(outcome);
    ASSERT_GE(at, 1) << line.toStdString();
    EXPECT_EQ(row.value(at + 1), version) << line.toStdString();
    if (c.columns >= 200) {
      ASSERT_EQ(row.size(), 5) << line.toStdString();
      EXPECT_EQ(row[1], SimIdentity(k));
      EXPECT_TRUE(QFileInfo::exists(row[4])) << line.toStdString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, AllOnScreen,
                         ::testing::Values(ScreenCase{"twelve_in_ten_rows_at_60", 12, 60, 10, 5, false, false},
                                           ScreenCase{"twelve_in_ten_rows_at_200", 12, 200, 10, 0, true, false},
                                           ScreenCase{"four_at_60", 4, 60, 40, 2, false, false},
                                           ScreenCase{"four_at_200", 4, 200, 40, 0, false, false},
                                           ScreenCase{"two_rows_get_the_lines_of_a_pipe", 4, 60, 2, 0, false, false},
                                           ScreenCase{"verbose_relays_every_line", 4, 200, 40, 0, false, true}),
                         qx14::testing::RowName{});

}  // namespace
}  // namespace qx14::ctltest

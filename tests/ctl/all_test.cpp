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
void PrintTo(const SeverityCase& c, std::ostream* os) { *os << c.name; }

class Severity : public ::testing::TestWithParam<SeverityCase> {};

TEST_P(Severity, TheMostSeriousOutcomeIsTheExitStatus) {
  EXPECT_EQ(ctl::MostSerious(GetParam().codes), GetParam().worst);
}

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
  int code;
  const char* said;
  const char* outcome;  // its row in the summary
  const char* version;  // its version text at the end: written just before the checksum
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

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
    ASSERT_EQ(row.size(), 4) << r.out.toStdString();
    EXPECT_EQ(row[1], SimIdentity(k));
    EXPECT_TRUE(QFileInfo::exists(row[3])) << row[3].toStdString();
    if (k == c.faulty) {
      EXPECT_TRUE(r.err.contains(Report(k, 136, c.version))) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(SimNode(k) + ": " + QString::fromUtf8(c.said))) << r.err.toStdString();
      EXPECT_FALSE(r.err.contains(SimNode(k) + ": " + kSuccess));
      EXPECT_EQ(row[2], QString::fromUtf8(c.outcome));
    } else {
      EXPECT_TRUE(r.err.contains(Verified(k))) << r.err.toStdString();
      EXPECT_EQ(row[2], QStringLiteral("готово"));
    }
  }
  ExpectOneReportEach(r.err);
  EXPECT_EQ(Backups().size(), kInstruments);
}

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
  ASSERT_EQ(busy.size(), 2) << r.out.toStdString();  // no identity read, no backup
  EXPECT_EQ(busy[1], QStringLiteral("занят другой программой"));
  EXPECT_EQ(Backups().size(), 2);
}

// A low battery without --allow-low-battery and a build's stand-in image against a real
// instrument refuse every instrument in its own child, before anything is written.
TEST_F(AllTest, EachChildKeepsTheSafetyRulesOfASingleRun) {
  struct Row {
    const char* name;
    QStringList env;
    const char* said;
  };
  std::vector<Row> rows = {{"low battery", {"QX14_SIM_LOW_BATTERY=1"}, "Зарядите батарею: обновление отменено"}};
  if (kImageIsStandIn)
    rows.push_back({"stand-in image", {"QX14_SIM_PHYSICAL=1"}, "В этой сборке нет образа прошивки прибора"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CtlResult r = Run({"--sim", "update", "--all", "--yes"}, row.env);
    EXPECT_EQ(r.code, 10) << r.err.toStdString();
    for (int k = 1; k <= kInstruments; ++k) {
      EXPECT_TRUE(r.err.contains(SimNode(k) + ": " + QString::fromUtf8(row.said))) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(Unchanged(k))) << r.err.toStdString();
      const QStringList summary = SummaryRow(r.out, k);
      ASSERT_FALSE(summary.isEmpty()) << r.out.toStdString();
      EXPECT_EQ(summary.last(), QStringLiteral("отказ"));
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
      ASSERT_EQ(row.size(), 4) << r.out.toStdString();
      EXPECT_EQ(row[2], QStringLiteral("прервано"));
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
  ASSERT_EQ(halted.size(), 4) << r.out.toStdString();
  EXPECT_EQ(halted[2], QStringLiteral("остановлено (136)"));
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
  const char* name;
  QStringList args;
  QStringList env;
  int code;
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
  EXPECT_TRUE(r.err.contains(QStringLiteral("qx14ctl: ") + QString::fromUtf8(c.said))) << r.err.toStdString();
  QStringList kinds;
  for (const QByteArray& e : events) kinds << EventOf(e);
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
  plain.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]")));
  QStringList lines;
  for (const QString& line : plain.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
    if (QRegularExpression(QStringLiteral("^sim-\\d  ")).match(line).hasMatch()) lines << line;
  }
  return lines;
}

TEST_F(AllTest, OneQuestionAnsweredNoLeavesEveryInstrumentAlone) {
  PseudoTerminal terminal(200);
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
  PseudoTerminal terminal(200);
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
  PseudoTerminal terminal(200);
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
  PseudoTerminal terminal(200);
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

}  // namespace
}  // namespace qx14::ctltest

// Why a run failed, said where the user looks: after qx14ctl's own line of a halted run, a checksum
// that did not match, a mark not confirmed, a failed backup or a checksum read-out without an
// answer comes "qx14ctl: причина: " and the service's diagnostic, without -v and with -q; --all
// gives it below its summary table, one line per failed instrument, and in its JSON (key
// "reason", null for none). The built program runs as a child process on its simulated
// instruments (--sim), on the support kit's runner.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <ostream>

#include "tests/support/ctl_run.h"
#include "tests/support/param_name.h"
#include "tests/support/qt_print.h"

namespace qx14::ctltest {
namespace {

const QString kHalted =
    QStringLiteral("Обновление остановлено: прошивка прибора не отмечена рабочей (136), запустите обновление снова");
const QString kMismatch = QStringLiteral(
    "Контрольная сумма не совпала: прошивка прибора не отмечена рабочей (136), запустите обновление снова");
const QString kNotValid = QStringLiteral("Прибор не подтвердил отметку рабочей прошивки");
const QString kNoAnswer = QStringLiteral("Прибор не ответил");
const QString kBackupWrite = QStringLiteral("Не удалось записать %1/missing/f: No such file or directory");

class ReasonTest : public qx14::testing::CtlFixture {
 protected:
  QString Root() const { return root_.path(); }
};

// ---- One instrument ----

struct SingleCase {
  const char* name;
  QStringList args;  // after --sim
  const char* fault;
  int code;
  QString own;         // qx14ctl's own line of the failure, "%1" for the test's folder
  const char* reason;  // the pattern of the diagnostic that follows it
};
void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class SaysTheReason : public ReasonTest, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(SaysTheReason, OnTheLineAfterItsOwn) {
  const SingleCase& c = GetParam();
  for (const char* verbosity : {"", "-q"}) {
    QStringList args = {QStringLiteral("--sim")};
    if (*verbosity) args << QLatin1String(verbosity);
    args += c.args;
    for (QString& a : args) a.replace(QStringLiteral("%1"), Root());
    const qx14::testing::CtlResult r = Run(args, {QStringLiteral("QX14_SIM_FAULT=") + QLatin1String(c.fault)});
    SCOPED_TRACE(verbosity);
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    const QString own = QStringLiteral("qx14ctl: ") + QString(c.own).replace(QStringLiteral("%1"), Root()) + u'\n';
    const qsizetype at = r.err.indexOf(own);
    ASSERT_GE(at, 0) << r.err.toStdString();
    // The reason is the next line, and the last one.
    const QString rest = r.err.mid(at + own.size());
    const QRegularExpression reason(QStringLiteral("\\Aqx14ctl: причина: ") + QLatin1String(c.reason) +
                                    QStringLiteral("\n\\z"));
    EXPECT_TRUE(reason.match(rest).hasMatch()) << rest.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, SaysTheReason,
    ::testing::Values(
        SingleCase{"halted_by_a_chunk_sum",
                   {"update", "--yes"},
                   "chunk-sum",
                   8,
                   kHalted,
                   "update: chunk \\d+ of 3616 \\(page \\d+\\): the instrument's sum \\d+ differs from \\d+"},
        SingleCase{"halted_by_a_transaction",
                   {"update", "--yes"},
                   "mid-update-error",
                   8,
                   kHalted,
                   "update: chunk \\d+ of 3616 \\(page \\d+\\): LoadChunk \\(23\\): .+"},
        SingleCase{"checksum_mismatch",
                   {"update", "--yes"},
                   "checksum",
                   9,
                   kMismatch,
                   "update: checksum after the last page: the instrument's checksum [0-9A-F]{6} differs from "
                   "[0-9A-F]{6}"},
        SingleCase{"mark_not_confirmed",
                   {"update", "--yes"},
                   "mark-ignored",
                   9,
                   kNotValid,
                   "update: the valid mark reads back 136"},
        SingleCase{"checksum_read_out",
                   {"checksum"},
                   "silent",
                   1,
                   kNoAnswer,
                   "checksum read-out: ImageCrc \\(25\\): no answer, .+"},
        // The backup's own two lines, then its diagnostic.
        SingleCase{"backup_failed",
                   {"backup", "--output", "%1/missing/f"},
                   "",
                   7,
                   kBackupWrite,
                   "backup: open .+/missing/f: No such file or directory"}),
    qx14::testing::RowName{});

TEST_F(ReasonTest, ASucceededUpdateSaysNoReason) {
  const qx14::testing::CtlResult r =
      Run({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--yes")}, {});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains(QStringLiteral("причина"))) << r.err.toStdString();
}

// ---- Every instrument at once ----

const QStringList kTwoOneHalts = {QStringLiteral("QX14_SIM_INSTRUMENTS=2"),
                                  QStringLiteral("QX14_SIM_FAULT=chunk-sum@1")};
const char kChunkReason[] = "update: chunk \\d+ of 3616 \\(page \\d+\\): the instrument's sum \\d+ differs from \\d+";

TEST_F(ReasonTest, AllGivesOneLinePerFailedInstrumentBelowTheTable) {
  const qx14::testing::CtlResult r = Run({QStringLiteral("--sim"), QStringLiteral("-q"), QStringLiteral("--all"),
                                          QStringLiteral("update"), QStringLiteral("--yes")},
                                         kTwoOneHalts);
  EXPECT_EQ(r.code, 8) << r.err.toStdString();
  QStringList lines = r.out.split(u'\n');
  ASSERT_EQ(lines.size(), 5) << r.out.toStdString();  // heading, two rows, the reason, the end
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Прибор"))) << r.out.toStdString();
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("sim-1 "))) << r.out.toStdString();
  EXPECT_TRUE(lines[2].startsWith(QStringLiteral("sim-2 "))) << r.out.toStdString();
  // Not a column: the rows hold no part of it.
  EXPECT_FALSE(lines[1].contains(QStringLiteral("chunk"))) << r.out.toStdString();
  const QRegularExpression reason(QStringLiteral("\\Asim-1: причина: ") + QLatin1String(kChunkReason) +
                                  QStringLiteral("\\z"));
  EXPECT_TRUE(reason.match(lines[3]).hasMatch()) << r.out.toStdString();
  EXPECT_TRUE(lines[4].isEmpty());
  // The child said it too, as a single command does.
  EXPECT_TRUE(r.err.contains(QStringLiteral("qx14ctl: sim-1: причина: update: chunk "))) << r.err.toStdString();
}

TEST_F(ReasonTest, AllJsonCarriesTheReasonOrNull) {
  const qx14::testing::CtlResult r = Run({QStringLiteral("--sim"), QStringLiteral("-q"), QStringLiteral("--all"),
                                          QStringLiteral("--json"), QStringLiteral("update"), QStringLiteral("--yes")},
                                         kTwoOneHalts);
  EXPECT_EQ(r.code, 8) << r.err.toStdString();
  const QJsonArray rows = QJsonDocument::fromJson(r.out.toUtf8()).array();
  ASSERT_EQ(rows.size(), 2) << r.out.toStdString();
  const QJsonObject halted = rows[0].toObject();
  EXPECT_EQ(halted[QStringLiteral("device")].toString(), QStringLiteral("sim-1"));
  const QRegularExpression reason(QStringLiteral("\\A") + QLatin1String(kChunkReason) + QStringLiteral("\\z"));
  EXPECT_TRUE(reason.match(halted[QStringLiteral("reason")].toString()).hasMatch()) << r.out.toStdString();
  const QJsonObject updated = rows[1].toObject();
  EXPECT_EQ(updated[QStringLiteral("outcome")].toString(), QStringLiteral("ok"));
  ASSERT_TRUE(updated.contains(QStringLiteral("reason"))) << r.out.toStdString();
  EXPECT_TRUE(updated[QStringLiteral("reason")].isNull()) << r.out.toStdString();
}

}  // namespace
}  // namespace qx14::ctltest

// QX14_SIM_STATE as a user meets it: qx14ctl --sim killed mid-update leaves an instrument whose
// firmware the next run finds not valid, and the children of --all each leave their own result.

#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <string>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"
#include "tests/support/test_home.h"

namespace qx14::sim {
namespace {

constexpr int kWaitMs = 120'000;

struct Result {
  int code = -1;
  QString out, err;
};

class StateCtl : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString root = QString::fromStdString(qx14::testing::PrivateHome());
    home_ = root + QStringLiteral("/ctl-home");
    ASSERT_TRUE(QDir().mkpath(home_ + QStringLiteral("/Documents")));
    state_ = root + QStringLiteral("/ctl.state");
    std::filesystem::remove(state_.toStdString());
    env_ = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env_.keys())
      if (name.startsWith(QLatin1String("QX14_"))) env_.remove(name);
    env_.insert(QStringLiteral("HOME"), home_);
    env_.remove(QStringLiteral("XDG_DOCUMENTS_DIR"));
    env_.insert(QStringLiteral("QX14_SIM_STATE"), state_);
  }

  void Start(QProcess& p, const QStringList& args, const QStringList& extra = {}) {
    QProcessEnvironment env = env_;
    for (const QString& kv : extra) env.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QX14CTL), args);
    ASSERT_TRUE(p.waitForStarted(kWaitMs));
  }

  Result Run(const QStringList& args, const QStringList& extra = {}) {
    QProcess p;
    Start(p, args, extra);
    Result r;
    if (p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit) r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }

  // What the file holds, read as the next run reads it.
  SimSettings Settings(int instruments) {
    std::string error;
    const auto settings = ReadSimSettings(
        [&](const char* name) -> std::optional<std::string> {
          if (name == std::string("QX14_SIM_STATE")) return state_.toStdString();
          if (name == std::string("QX14_SIM_INSTRUMENTS")) return std::to_string(instruments);
          return std::nullopt;
        },
        &error);
    EXPECT_TRUE(settings.has_value()) << error;
    return settings.value_or(SimSettings{});
  }

  QString home_, state_;
  QProcessEnvironment env_;
};

TEST_F(StateCtl, AnUpdateKilledMidRunLeavesTheFirmwareNotValidForTheNextRun) {
  {
    QProcess update;
    Start(update, {"--sim", "update", "--yes"});
    update.setReadChannel(QProcess::StandardError);
    QString err;
    while (!err.contains(QStringLiteral("Обновление прошивки: 20 %")) && update.state() != QProcess::NotRunning) {
      update.waitForReadyRead(kWaitMs);
      err += QString::fromUtf8(update.readAllStandardError());
    }
    ASSERT_TRUE(err.contains(QStringLiteral("Обновление прошивки: 20 %"))) << err.toStdString();
    ::kill(static_cast<pid_t>(update.processId()), SIGKILL);
    ASSERT_TRUE(update.waitForFinished(kWaitMs));
    EXPECT_EQ(update.exitStatus(), QProcess::CrashExit);
  }
  const Result info = Run({"--sim", "info"});
  EXPECT_EQ(info.code, 0) << info.err.toStdString();
  EXPECT_TRUE(info.out.contains(QStringLiteral("Отметка прошивки: 136 (не рабочая)"))) << info.out.toStdString();
  EXPECT_TRUE(info.out.contains(QStringLiteral("Перезагрузите прошивку D1.44"))) << info.out.toStdString();
  // Part of the image is in flash, not all of it.
  SimRig rig(Settings(1));
  const Instrument fresh;
  EXPECT_NE(rig.InstrumentAt(0).ImageChecksum(), fresh.ImageChecksum());
  EXPECT_NE(rig.InstrumentAt(0).ImageChecksum(), ExpectedImageChecksum);
}

// The second instrument's update halts on a wrong chunk sum; the others' finish. Each run leaves
// its own instrument as it ended, with the version text the variable gave every new instrument.
TEST_F(StateCtl, EachChildOfAllLeavesItsOwnInstrument) {
  const QStringList env{"QX14_SIM_INSTRUMENTS=3", "QX14_SIM_FAULT=chunk-sum@2", "QX14_SIM_VERSION=D1.40"};
  const Result r = Run({"--sim", "-q", "update", "--all", "--yes"}, env);
  EXPECT_EQ(r.code, 8) << r.err.toStdString();
  SimRig rig(Settings(3));
  ASSERT_EQ(rig.InstrumentCount(), 3u);
  const std::string image_version(ImageVersion, kVersionTextLength);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Instrument& inst = rig.InstrumentAt(i);
    const bool halted = i == 1;
    EXPECT_EQ(inst.Cell(cellFirmwareValid), halted ? kFirmwareUpdating : kFirmwareValid);
    EXPECT_EQ(inst.VersionText(), halted ? "D1.40" : image_version);
    EXPECT_EQ(inst.ImageChecksum() == ExpectedImageChecksum, !halted);
  }
}

}  // namespace
}  // namespace qx14::sim

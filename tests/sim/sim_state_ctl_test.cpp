// QX14_SIM_STATE as a user meets it: qx14ctl --sim killed mid-update leaves an instrument whose
// firmware the next run finds not valid, and the children of --all each leave their own result.

#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <QStringList>
#include <string>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"
#include "tests/support/ctl_run.h"

namespace qx14::sim {
namespace {

using testing::CtlProcess;
using testing::CtlResult;

// Every run on the same state file, in the test's own folder.
class StateCtl : public testing::CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    ASSERT_TRUE(QDir().mkpath(home_ + QStringLiteral("/Documents")));
    state_ = root_.filePath(QStringLiteral("ctl.state"));
    AddEnv({"QX14_SIM_STATE=" + state_});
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

  QString state_;
};

TEST_F(StateCtl, AnUpdateKilledMidRunLeavesTheFirmwareNotValidForTheNextRun) {
  {
    CtlProcess update(Env(), {"--sim", "update", "--yes"});
    ASSERT_TRUE(update.Started());
    ASSERT_TRUE(update.WaitForErr(QStringLiteral("Обновление прошивки: 20 %")));
    update.Signal(SIGKILL);
    const CtlResult killed = update.Finish();
    ASSERT_TRUE(killed.killed) << killed.err.toStdString();
  }
  const CtlResult info = Run({"--sim", "info"});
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
  const CtlResult r = Run({"--sim", "-q", "update", "--all", "--yes"}, env);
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

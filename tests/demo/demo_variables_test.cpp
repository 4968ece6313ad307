// qx14flash-demo as a script starts it: a bad QX14_SIM_* value ends it before any window, with
// exit status 2 and the variable named on standard error.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "device/commands.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"
#include "tests/support/guard_places.h"
#include "tests/support/param_name.h"
#include "tests/support/test_home.h"

namespace qx14::demo {
namespace {

// A demo that did not refuse would run until killed; this bounds the wait for it.
constexpr int kWaitMs = 60'000;

struct BadVariable {
  const char* name;
  const char* variable;
  const char* value;
  const char* said;  // all of standard error
  friend void PrintTo(const BadVariable& c, std::ostream* os) { *os << c.name; }
};

class DemoVariables : public ::testing::TestWithParam<BadVariable> {};

TEST_P(DemoVariables, BadValueEndsTheDemoBeforeItsWindow) {
  const BadVariable& c = GetParam();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : env.keys())
    if (name.startsWith(QLatin1String("QX14_"))) env.remove(name);
  env.insert(QString::fromLatin1(c.variable), QString::fromLatin1(c.value));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

  QProcess demo;
  demo.setProcessEnvironment(env);
  demo.start(QStringLiteral(QX14_DEMO), {});
  ASSERT_TRUE(demo.waitForStarted(kWaitMs));
  const bool ended = demo.waitForFinished(kWaitMs);
  if (!ended) {
    demo.kill();
    demo.waitForFinished(kWaitMs);
  }
  EXPECT_TRUE(ended) << "the demo started instead of refusing " << c.variable;
  EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(demo.exitCode(), 2);
  EXPECT_EQ(demo.readAllStandardError().toStdString(), c.said);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoVariables,
    ::testing::Values(
        BadVariable{"LatencyBeyondTheBound", "QX14_SIM_LATENCY_US", "2000000000",
                    "qx14flash-demo: QX14_SIM_LATENCY_US: '2000000000' is not a whole number from 0 to 100000\n"},
        BadVariable{"LowBatteryWord", "QX14_SIM_LOW_BATTERY", "yes",
                    "qx14flash-demo: QX14_SIM_LOW_BATTERY: 'yes' is not 0 or 1\n"},
        BadVariable{"NoAccessNegative", "QX14_SIM_NO_ACCESS", "-1",
                    "qx14flash-demo: QX14_SIM_NO_ACCESS: '-1' is not 0 or 1\n"},
        BadVariable{"FaultUnknown", "QX14_SIM_FAULT", "nonsense",
                    "qx14flash-demo: QX14_SIM_FAULT: 'nonsense' is not a fault of the simulator (chunk-sum, "
                    "checksum, mid-update-error, mark-ignored, silent, forget-settings, cell-keeps-old)\n"}),
    qx14::testing::RowName{});

// ---- QX14_SIM_STATE ----------------------------------------------------------------------------

QProcessEnvironment StateEnvironment(const std::string& path) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : env.keys())
    if (name.startsWith(QLatin1String("QX14_"))) env.remove(name);
  env.insert(QStringLiteral("QX14_SIM_STATE"), QString::fromStdString(path));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return env;
}

std::string StatePath(const char* name) {
  const std::string path = qx14::testing::PrivateHome() + "/" + name;
  std::filesystem::remove(path);
  return path;
}

// A file that is not a state file ends the demo as a bad value does, and stays as it was.
TEST(DemoState, AForeignFileEndsTheDemoAndIsLeftAsItWas) {
  const std::string path = StatePath("notes.txt");
  {
    std::ofstream out(path);
    out << "notes\n";
  }
  QProcess demo;
  demo.setProcessEnvironment(StateEnvironment(path));
  demo.start(QStringLiteral(QX14_DEMO), {});
  ASSERT_TRUE(demo.waitForStarted(kWaitMs));
  const bool ended = demo.waitForFinished(kWaitMs);
  if (!ended) {
    demo.kill();
    demo.waitForFinished(kWaitMs);
  }
  EXPECT_TRUE(ended) << "the demo started on a foreign state file";
  EXPECT_EQ(demo.exitCode(), 2);
  EXPECT_EQ(demo.readAllStandardError().toStdString(),
            "qx14flash-demo: QX14_SIM_STATE: '" + path + "' — не файл памяти имитатора (размер 6 байт вместо " +
                std::to_string(sim::kSimStateFileSize) + "); файл не изменён\n");
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "notes");
}

// The demo's instrument is sim-1 of the file, as qx14ctl --sim left it: the simulator window shows
// its mark and version text.
TEST(DemoState, TheDemoTakesTheInstrumentTheFileKeeps) {
  const std::string path = StatePath("demo.state");
  const std::string trace = StatePath("demo.trace");
  {
    std::string error;
    sim::SimSettings settings;
    settings.state = sim::SimState::Open(path, &error);
    ASSERT_TRUE(settings.state) << error;
    sim::SimRig rig(settings);
    rig.InstrumentAt(0).SetCell(cellFirmwareValid, kFirmwareUpdating);
    rig.InstrumentAt(0).SetVersionText("D0.50");
  }
  QProcessEnvironment env = StateEnvironment(path);
  env.insert(QStringLiteral("QX14_DEMO_TRACE"), QString::fromStdString(trace));
  // This one gets past the instance guard: its lock goes to the test's own places.
  const QString places = QString::fromStdString(qx14::testing::PrivateHome());
  QDir(places).mkpath(QStringLiteral("guard-run"));
  QDir(places).mkpath(QStringLiteral("guard-home"));
  qx14::testing::GiveGuardPlaces(env, places + QStringLiteral("/guard-run"), places + QStringLiteral("/guard-home"));
  QProcess demo;
  demo.setProcessEnvironment(env);
  demo.start(QStringLiteral(QX14_DEMO_HELPER), {});
  ASSERT_TRUE(demo.waitForStarted(kWaitMs));
  const QByteArray shown = "sim plugged=1 valid=136 version=D0.50";
  QByteArray written;
  QElapsedTimer waited;
  waited.start();
  while (!written.contains(shown) && demo.state() == QProcess::Running && waited.elapsed() < kWaitMs) {
    demo.waitForFinished(50);  // a bounded pause that also sees the demo end
    QFile file(QString::fromStdString(trace));
    if (file.open(QIODevice::ReadOnly)) written = file.readAll();
    if (written.contains("sim plugged=1 valid=") && !written.contains(shown)) break;
  }
  demo.kill();
  demo.waitForFinished(kWaitMs);
  EXPECT_TRUE(written.contains(shown)) << written.toStdString();
}

}  // namespace
}  // namespace qx14::demo

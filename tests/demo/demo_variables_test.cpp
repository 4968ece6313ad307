// qx14flash-demo as a script starts it: a bad QX14_SIM_* value ends it before any window, with
// exit status 2 and the variable named on standard error.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <ostream>
#include <string>

#include "tests/support/param_name.h"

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

}  // namespace
}  // namespace qx14::demo

// The suites' kit where a fault would change what other tests see: the environment qx14ctl runs in
// (nothing of the developer's shell that changes what it says), the answer of a bounded wait, and
// the pseudo-terminal's size and modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QByteArray>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStringList>
#include <QtGlobal>

#include "tests/support/ctl_run.h"
#include "tests/support/event_loop.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/qt_print.h"

namespace qx14::testing {
namespace {

// The variables a developer may have set in the shell that starts the tests.
const char* const kShell[][2] = {
    {"QX14_DEBUG", "1"},          {"QX14_SIM_FAULT", "silent"},         {"QX14_SIM_INSTRUMENTS", "2"},
    {"QX14_RECORD", "/dev/null"}, {"QT_LOGGING_RULES", "*.debug=true"}, {"QT_MESSAGE_PATTERN", "[%{type}] %{message}"},
};

class CtlEnvironment : public CtlFixture {
 protected:
  CtlEnvironment() : CtlFixture({"QX14_SIM_REPORT=1"}, 3) {}
  void SetUp() override {
    for (const auto& [name, value] : kShell) qputenv(name, value);
    CtlFixture::SetUp();
  }
  void TearDown() override {
    for (const auto& [name, value] : kShell) qunsetenv(name);
  }
};

TEST_F(CtlEnvironment, HoldsTheSuitesVariablesAndNoneOfTheShells) {
  const QProcessEnvironment env = Env({"QX14_SIM_LATENCY_US=5"});
  for (const QString& name : env.keys()) {
    EXPECT_FALSE(name.startsWith(QLatin1String("QT_"))) << name.toStdString();
    if (name.startsWith(QLatin1String("QX14_"))) {
      EXPECT_TRUE((QStringList{"QX14_SIM_REPORT", "QX14_SIM_INSTRUMENTS", "QX14_SIM_LATENCY_US"}.contains(name)))
          << name.toStdString();
    }
  }
  EXPECT_EQ(env.value("QX14_SIM_INSTRUMENTS"), "3");
  EXPECT_EQ(env.value("QX14_SIM_REPORT"), "1");
  EXPECT_EQ(env.value("QX14_SIM_LATENCY_US"), "5");
  EXPECT_EQ(env.value("HOME"), home_);
  EXPECT_EQ(env.value("XDG_RUNTIME_DIR"), runtime_);
  EXPECT_TRUE(env.contains("PATH"));
  struct stat st {};
  ASSERT_EQ(::stat(runtime_.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The shell's QX14_DEBUG would show the transfers, its fault would silence the instrument, its
// message pattern would change the lines: the run sees none of them.
TEST_F(CtlEnvironment, TheShellsVariablesDoNotReachTheRun) {
  const CtlResult r = Run({"--sim", "--device", "sim-3", "checksum"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "4827824 (0x49AAB0)\n");
  EXPECT_FALSE(r.err.contains("qx14.device")) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains("[debug]")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("sim-3: firmware-valid 1,")) << r.err.toStdString();
}

// The answer that ends the wait is the one returned: a condition may take what it looks at.
TEST(SpinUntil, ReturnsTheAnswerThatEndedTheWait) {
  int asked = 0;
  EXPECT_TRUE(SpinUntil([&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  asked = 0;
  EXPECT_FALSE(SpinUntil([&] { return ++asked < 0; }, 50));
  EXPECT_GT(asked, 1);
}

// The child sees the terminal's size on standard input and error. As written, what it writes
// arrives as written and what is typed is not echoed; as a user's, the line discipline adds "\r"
// before "\n" and echoes.
TEST(PseudoTerminalKit, SizeAndMode) {
  struct Row {
    PseudoTerminal::Mode mode;
    const char* received;
  };
  for (const Row& row : {Row{PseudoTerminal::Mode::kAsWritten, "30 57\ngot typed\n"},
                         Row{PseudoTerminal::Mode::kAsAUsers, "30 57\r\ntyped\r\ngot typed\r\n"}}) {
    SCOPED_TRACE(row.received);
    PseudoTerminal terminal(57, 30, row.mode);
    ASSERT_TRUE(terminal.Ok());
    CtlProcess shell(QProcessEnvironment::systemEnvironment(),
                     {"-c", "stty size >&2; read line; printf 'got %s\\n' \"$line\" >&2"}, terminal.ChildSetup(),
                     QStringLiteral("/bin/sh"));
    terminal.CloseChildSide();
    ASSERT_TRUE(shell.Started());
    ASSERT_TRUE(terminal.WaitFor("30 57"));
    ASSERT_TRUE(terminal.Type("typed\n"));
    const CtlResult r = shell.Finish();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(terminal.Finished(), row.received);
  }
}

}  // namespace
}  // namespace qx14::testing

#pragma once
// qx14ctl as a user or a script runs it: the built program as a child process, in a private home
// and runtime folder, with an environment of the test's own. None of the developer's QX14_* and
// QT_* variables reaches the child (a QX14_DEBUG or a QT_LOGGING_RULES of the shell would change
// what it says); a suite adds what it runs with, e.g. the simulator's instrument count.

#include <sys/types.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace qx14::testing {

// Long enough for three whole updates at once on a busy machine: a bound for a fault, not a pace.
inline constexpr int kCtlWaitMs = 180'000;

// The built qx14ctl.
QString CtlProgram();

struct CtlResult {
  int code = -1;  // -1: it did not end, or not by exit
  QString out;
  QString err;          // standard error as the test read it
  bool killed = false;  // ended by a signal
};

// One run of the program (qx14ctl unless told otherwise), killed if it is still running when this
// goes.
class CtlProcess {
 public:
  // `child_setup` runs in the child right before the program starts, its standard streams set.
  CtlProcess(const QProcessEnvironment& env, const QStringList& args, const std::function<void()>& child_setup = {},
             const QString& program = CtlProgram());
  ~CtlProcess();
  CtlProcess(const CtlProcess&) = delete;
  CtlProcess& operator=(const CtlProcess&) = delete;

  bool Started() const { return started_; }
  pid_t Pid() const { return static_cast<pid_t>(process_.processId()); }
  void Signal(int sig) const;
  void Input(const QByteArray& text);

  // Wait until standard error holds `text` (every one of `texts`, or `done` holds for it); false
  // once the program has ended without, or after kCtlWaitMs.
  bool WaitForErr(const QString& text);
  bool WaitForErr(const QStringList& texts);
  bool WaitForErr(const std::function<bool(const QString&)>& done);

  // Closes its standard input and waits for its end, at most `bound_ms`.
  CtlResult Finish(int bound_ms = kCtlWaitMs);

 private:
  QProcess process_;
  QString err_;
  bool started_ = false;
};

// A suite's runs of qx14ctl: a fresh folder per test with the home, the runtime folder (0700)
// and the configuration folder in it, and the environment built from the test process's own.
class CtlFixture : public ::testing::Test {
 protected:
  // `env`: NAME=VALUE of every run of the suite; `instruments`: QX14_SIM_INSTRUMENTS, the
  // simulator's own default without.
  explicit CtlFixture(QStringList env = {}, std::optional<int> instruments = std::nullopt)
      : suite_env_(std::move(env)), instruments_(instruments) {}
  void SetUp() override;

  // Adds NAME=VALUE to every later run of the test: what is known only once the folder is made.
  void AddEnv(const QStringList& kv) { env_ = Env(kv); }
  // The suite's environment with `extra` (NAME=VALUE) on top.
  QProcessEnvironment Env(const QStringList& extra = {}) const;
  CtlResult Run(const QStringList& args, const QStringList& extra_env = {}) const;

  // Where qx14ctl saves backups by default, and the files there.
  QString BackupFolder() const { return home_ + QStringLiteral("/Documents/qx14"); }
  QStringList Backups() const;

  QTemporaryDir root_;
  QString home_;
  QString runtime_;

 private:
  QStringList suite_env_;
  std::optional<int> instruments_;
  QProcessEnvironment env_;
};

// Whether `text` (a run's output) holds every one of `fragments`, or none of them; a failure
// names each fragment that is missing, or there, and shows the text.
::testing::AssertionResult HoldsAll(const QString& text, const QStringList& fragments);
::testing::AssertionResult HoldsNone(const QString& text, const QStringList& fragments);

// ---- The simulated instruments of qx14ctl --sim, as they are made ----

// Node and identity of instrument k (from 1 to 16): they differ in their last identity byte, a hex
// digit.
QString SimNode(int k);
QString SimIdentity(int k);

// What the end of a run says of instrument k with QX14_SIM_REPORT: its mark and version text, and
// the whole line of one verified with the build's image.
QString SimEnd(int k, int mark, const QString& version);
QString SimVerifiedEnd(int k);

// The backup file's text of a simulated instrument as it is made.
QByteArray FreshBackup();

// The file's bytes, or none.
QByteArray ReadAll(const QString& path);

}  // namespace qx14::testing

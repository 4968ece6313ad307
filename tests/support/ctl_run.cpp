/*
 * Runs a program as a child process for the tests and gathers its exit code and output.
 * CtlFixture::SetUp builds the base environment for a test; Run lays the call's extras over a
 * copy, starts a CtlProcess with it and returns what Finish collected. A test that must act while
 * the program runs holds a CtlProcess itself: the waits move standard error into err_, and Finish
 * puts that in front of what is still unread.
 */
#include "tests/support/ctl_run.h"

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>

#include "firmware/image_store.h"
#include "sim/sim_instrument.h"

namespace qx14::testing {

QString CtlProgram() { return QStringLiteral(QX14CTL); }

CtlProcess::CtlProcess(const QProcessEnvironment& env, const QStringList& args,
                       const std::function<void()>& child_setup, const QString& program) {
  process_.setProcessEnvironment(env);
  if (child_setup) process_.setChildProcessModifier(child_setup);
  process_.start(program, args);
  started_ = process_.waitForStarted(kCtlWaitMs);
}

CtlProcess::~CtlProcess() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(kCtlWaitMs);
  }
}

void CtlProcess::Signal(int sig) const { ::kill(Pid(), sig); }

void CtlProcess::Input(const QByteArray& text) {
  process_.write(text);
  // Pushes the text into the pipe here, so that no event loop has to run for it.
  process_.waitForBytesWritten(kCtlWaitMs);
}

bool CtlProcess::WaitForErr(const QString& text) {
  return WaitForErr([&](const QString& err) { return err.contains(text); });
}

bool CtlProcess::WaitForErr(const QStringList& texts) {
  return WaitForErr([&](const QString& err) {
    return std::all_of(texts.begin(), texts.end(), [&](const QString& t) { return err.contains(t); });
  });
}

bool CtlProcess::WaitForErr(const std::function<bool(const QString&)>& done) {
  // waitForReadyRead() below watches the current read channel, which is standard output unless
  // changed.
  process_.setReadChannel(QProcess::StandardError);
  QElapsedTimer t;
  t.start();
  for (;;) {
    // Text piles up over all waits: a fragment that arrives in two reads is found, and one seen by
    // an earlier wait satisfies a later one at once.
    err_ += QString::fromUtf8(process_.readAllStandardError());
    if (done(err_)) return true;
    // Asked only after a read and a test, so that the last words of a program that ended during
    // the wait below still count.
    if (process_.state() == QProcess::NotRunning || t.elapsed() > kCtlWaitMs) return false;
    process_.waitForReadyRead(1000);
  }
}

CtlResult CtlProcess::Finish(int bound_ms) {
  CtlResult r;
  // End of input, so that a program that reads its standard input to the end can finish.
  process_.closeWriteChannel();
  // On a timeout code stays -1 and killed false, and the program runs on until the destructor
  // kills it.
  if (process_.waitForFinished(bound_ms)) {
    if (process_.exitStatus() == QProcess::NormalExit) {
      r.code = process_.exitCode();
    } else {
      r.killed = true;
    }
  }
  r.out = QString::fromUtf8(process_.readAllStandardOutput());
  r.err = err_ + QString::fromUtf8(process_.readAllStandardError());
  return r;
}

void CtlFixture::SetUp() {
  ASSERT_TRUE(root_.isValid());
  home_ = root_.filePath(QStringLiteral("home"));
  runtime_ = root_.filePath(QStringLiteral("run"));
  ASSERT_TRUE(QDir().mkpath(home_));
  ASSERT_TRUE(QDir().mkpath(runtime_));
  QFile::setPermissions(runtime_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  env_ = QProcessEnvironment::systemEnvironment();
  for (const QString& name : env_.keys()) {
    if (name.startsWith(QLatin1String("QX14_")) || name.startsWith(QLatin1String("QT_"))) env_.remove(name);
  }
  env_.insert(QStringLiteral("HOME"), home_);
  env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
  env_.insert(QStringLiteral("XDG_CONFIG_HOME"), root_.filePath(QStringLiteral("config")));
  env_.remove(QStringLiteral("XDG_DOCUMENTS_DIR"));
  if (instruments_) env_.insert(QStringLiteral("QX14_SIM_INSTRUMENTS"), QString::number(*instruments_));
  // Laid on last, so an entry of the suite wins over what is set above, the instrument count
  // included.
  env_ = Env(suite_env_);
}

QProcessEnvironment CtlFixture::Env(const QStringList& extra) const {
  QProcessEnvironment env = env_;
  // Splits at the first '=' only: A=b=c gives A the value b=c, and a bare A gets an empty value.
  for (const QString& kv : extra) env.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
  return env;
}

CtlResult CtlFixture::Run(const QStringList& args, const QStringList& extra_env) const {
  CtlProcess ctl(Env(extra_env), args);
  return ctl.Finish();
}

QStringList CtlFixture::Backups() const {
  return QDir(BackupFolder()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

namespace {

::testing::AssertionResult Holds(const QString& text, const QStringList& fragments, bool wanted) {
  QStringList wrong;
  for (const QString& f : fragments)
    if (text.contains(f) != wanted) wrong << f;
  if (wrong.isEmpty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << (wanted ? "lacks" : "has");
  for (const QString& f : wrong) failure << " \"" << f.toStdString() << '"';
  return failure << " in:\n" << text.toStdString();
}

}  // namespace

::testing::AssertionResult HoldsAll(const QString& text, const QStringList& fragments) {
  return Holds(text, fragments, true);
}

::testing::AssertionResult HoldsNone(const QString& text, const QStringList& fragments) {
  return Holds(text, fragments, false);
}

QString SimNode(int k) { return QStringLiteral("sim-%1").arg(k); }

QString SimIdentity(int k) {
  // k - 1 as one hex digit: 1 gives 0, 11 gives A, 16 gives F; 17 would give two digits and a
  // longer identity.
  return QStringLiteral("D0102030405060708090A0B0C0D0E0F1") + QString::number(k - 1, 16).toUpper() +
         QStringLiteral("11D1.44");
}

QString SimEnd(int k, int mark, const QString& version) {
  return QStringLiteral("%1: firmware-valid %2, version %3,").arg(SimNode(k), QString::number(mark), version);
}

QString SimVerifiedEnd(int k) {
  // Padded to six digits: 0xAB0 would read 000AB0.
  const QString checksum = QStringLiteral("%1").arg(ExpectedImageChecksum, 6, 16, QLatin1Char('0')).toUpper();
  return SimEnd(k, 1, QLatin1String(ImageVersion)) + QStringLiteral(" image checksum ") + checksum;
}

QByteArray FreshBackup() {
  const sim::Instrument fresh;
  QByteArray text;
  for (int line = 0; line < 128; ++line) {
    for (int i = 0; i < 16; ++i)
      text += QByteArray::number(fresh.Cell(static_cast<uint16_t>(line * 16 + i)), 16).rightJustified(2, '0').toUpper();
    text += "\r\n";
  }
  return text;
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace qx14::testing

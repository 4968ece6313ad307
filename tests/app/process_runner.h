#pragma once
// Starts a helper program and reads its report lines, with generous bounds for a busy machine.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "tests/support/qt_print.h"

namespace qx14::testing {

class HelperProcess {
 public:
  static constexpr int kWaitMs = 30000;

  void Start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(program, args);
    started_ = process_.waitForStarted(kWaitMs);
  }

  bool Started() const { return started_; }

  // The next line of stdout without its newline; empty once the program has ended without one.
  QString NextLine() {
    while (!process_.canReadLine()) {
      if (process_.state() == QProcess::NotRunning) break;
      process_.waitForReadyRead(kWaitMs);
      if (!process_.canReadLine() && process_.state() == QProcess::NotRunning) break;
    }
    if (!process_.canReadLine()) return {};
    return QString::fromUtf8(process_.readLine()).chopped(1);
  }

  // Waits for the end; the exit code, or -1 if it did not end normally.
  int Finish() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(kWaitMs)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

  // Everything still unread on stdout, split into lines.
  QStringList RemainingLines() {
    QStringList lines = QString::fromUtf8(process_.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return lines;
  }

  QString Errors() { return QString::fromUtf8(process_.readAllStandardError()); }
  QProcess& Process() { return process_; }

 private:
  QProcess process_;
  bool started_ = false;
};

}  // namespace qx14::testing

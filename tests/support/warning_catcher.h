/*
 * Installs a Qt message handler on construction, gathers message texts in a list and puts the
 * former handler back on destruction. The handler is a plain function, so it finds the live object
 * through one static pointer: use one catcher at a time.
 */
#pragma once
// Collects qWarning/qCritical output while it lives.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace qx14::testing {

class WarningCatcher {
 public:
  WarningCatcher() {
    Current() = this;
    previous_ = qInstallMessageHandler(&Handle);
  }
  ~WarningCatcher() {
    qInstallMessageHandler(previous_);
    Current() = nullptr;
  }
  WarningCatcher(const WarningCatcher&) = delete;
  WarningCatcher& operator=(const WarningCatcher&) = delete;

  QStringList warnings;

 private:
  static WarningCatcher*& Current() {
    static WarningCatcher* current = nullptr;
    return current;
  }
  static void Handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Fatal messages are collected too, and nothing is passed on to the previous handler.
    if (type != QtDebugMsg && type != QtInfoMsg && Current()) Current()->warnings.push_back(text);
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace qx14::testing

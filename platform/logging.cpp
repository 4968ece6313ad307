/*
 * Gives each layer a log category that starts at warnings, opens debug output by environment
 * variable and reports caught exceptions.
 */
#include "platform/logging.h"

#include <exception>

namespace qx14 {

Q_LOGGING_CATEGORY(lcPlatform, "qx14.platform", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDevice, "qx14.device", QtWarningMsg)
Q_LOGGING_CATEGORY(lcService, "qx14.service", QtWarningMsg)
Q_LOGGING_CATEGORY(lcApp, "qx14.app", QtWarningMsg)

void ApplyDebugEnvironment() {
  const QByteArray value = qgetenv("QX14_DEBUG");
  if (value.isEmpty() || value == "0") return;
  QLoggingCategory::setFilterRules(QStringLiteral("qx14.*.debug=true"));
}

// Rethrows the exception in flight to learn its type; with none in flight, the bare throw would
// call std::terminate.
void WarnCaught(const QLoggingCategory& category, const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    qCWarning(category, "%s: %s", where, e.what());
  } catch (...) {
    qCWarning(category, "%s: unknown exception", where);
  }
}

}  // namespace qx14

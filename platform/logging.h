#pragma once
// Diagnostics for whoever debugs a field report: one logging category per layer, warnings on by
// default (to standard error, which the journal keeps for a desktop start), debug output on with
// QX14_DEBUG=1 or the standard QT_LOGGING_RULES. The event log's texts stay as they are; these
// say which call failed and why.

#include <QLoggingCategory>

namespace qx14 {

Q_DECLARE_LOGGING_CATEGORY(lcPlatform)  // qx14.platform
Q_DECLARE_LOGGING_CATEGORY(lcDevice)    // qx14.device: opens, transfers, transactions, hot-plug
Q_DECLARE_LOGGING_CATEGORY(lcService)   // qx14.service: poll, options, backup, update run
Q_DECLARE_LOGGING_CATEGORY(lcApp)       // qx14.app: start-up, window, command line

// QX14_DEBUG set to anything but "0" or empty turns on debug output of every qx14 category.
// Call once at start, after QCoreApplication exists or before; QT_LOGGING_RULES still applies.
void ApplyDebugEnvironment();

// Inside a catch (...) block: says in `category` what was caught, with `where` in front.
void WarnCaught(const QLoggingCategory& category, const char* where);

}  // namespace qx14

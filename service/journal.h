#pragma once
// The service's journal: one line in its logging category for each failure, the operation's step
// in front of the command and the device's reason. Each function returns the line it wrote, for
// the operation's result to carry.

#include <QString>
#include <cstdint>
#include <exception>

namespace qx14 {

class InstrumentLink;

// Writes `line` as it is.
QString Warn(const QString& line);
// Says, with `context` in front, why the latest command of `link` failed.
QString WarnFailed(const InstrumentLink& link, const QString& context);
// The same for a platform error raised out of command `code`.
QString WarnRaised(const InstrumentLink& link, const QString& context, uint8_t code, const std::exception& e);

}  // namespace qx14

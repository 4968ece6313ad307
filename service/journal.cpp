#include "service/journal.h"

#include <string>

#include "device/commands.h"
#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "platform/logging.h"

namespace qx14 {

QString Warn(const QString& line) {
  qCWarning(lcService, "%s", qUtf8Printable(line));
  return line;
}

QString WarnFailed(const InstrumentLink& link, const QString& context) {
  const std::string& why = link.LastError();
  return Warn(context + QStringLiteral(": ") + (why.empty() ? QStringLiteral("failed") : QString::fromStdString(why)));
}

QString WarnRaised(const InstrumentLink& link, const QString& context, uint8_t code, const std::exception& e) {
  const HidDevice* device = link.CurrentDevice;
  const std::string why = device && !device->LastError().empty() ? device->LastError() : e.what();
  return Warn(context + QStringLiteral(": ") + QString::fromStdString(CommandName(code)) + QStringLiteral(": ") +
              QString::fromStdString(why));
}

}  // namespace qx14

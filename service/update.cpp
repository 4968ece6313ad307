// The update run's outcome lines and the checksum read-out.
#include "service/update.h"

#include <QString>
#include <cstdint>

#include "device/commands.h"
#include "device/instrument_link.h"
#include "platform/port.h"
#include "service/journal.h"

namespace qx14 {

QString ChecksumText(uint32_t value) { return QStringLiteral("%1").arg(value, 6, 16, QLatin1Char('0')).toUpper(); }

QStringList CrcMismatchLines(const ChecksumReadout& device, uint32_t expected) {
  return {QString::fromUtf8(kTextCrcDevice) +
              (device.answered ? ChecksumText(device.value) : QString::fromUtf8(kTextNoAnswer)) + u',',
          QString::fromUtf8(kTextCrcExpected) + ChecksumText(expected)};
}

std::optional<ChecksumReadout> ReadChecksum(InstrumentLink& link, Desktop& desktop, QString& reason) {
  reason.clear();
  if (!link.CurrentDevice) return std::nullopt;
  ChecksumReadout readout;
  try {
    readout.answered = link.SendCommand(cmdImageCrc, 0);
    if (!readout.answered) reason = WarnFailed(link, QStringLiteral("checksum read-out"));
  } catch (const std::exception& e) {
    reason = WarnRaised(link, QStringLiteral("checksum read-out"), cmdImageCrc, e);
    return std::nullopt;
  }
  desktop.Sleep(kChecksumPauseMs);
  const uint8_t* in = link.InReport;
  readout.value = in[1] + 256u * in[2] + 65536u * in[3];
  return readout;
}

}  // namespace qx14

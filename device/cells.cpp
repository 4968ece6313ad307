#include "device/cells.h"

#include <cmath>
#include <exception>
#include <optional>

#include "device/hid_controller.h"
#include "device/commands.h"
#include "device/transaction.h"
#include "platform/logging.h"
#include "platform/port.h"

namespace qx14 {

namespace {
constexpr int kWritePauseMs = 5;
}  // namespace

bool QueryByte(uint8_t code, uint16_t argument, uint8_t& value) {
  if (!CurrentDevice) return false;
  try {
    OutReport[1] = static_cast<uint8_t>(argument >> 8);
    OutReport[2] = static_cast<uint8_t>(argument & 0xFF);
    const bool done = SendCommand(code, 0);
    // The answer byte comes with the next read of the report; its own outcome is not judged.
    ReadAnswerReport();
    value = OutReport[1];
    return done;
  } catch (const std::exception&) {
    WarnCaught(lcDevice(), qPrintable(QStringLiteral("command %1 (argument %2)").arg(code).arg(argument)));
    return false;
  }
}

bool ReadCell(uint16_t address, uint8_t& value) { return QueryByte(cmdReadCell, address, value); }

bool ReadCellConfirmed(uint16_t address, uint8_t& value) {
  if (!CurrentDevice) return false;
  try {
    OutReport[1] = static_cast<uint8_t>(address >> 8);
    OutReport[2] = static_cast<uint8_t>(address & 0xFF);
    if (!SendCommand(cmdReadCell, 0) || !ReadAnswerReport()) return false;
    value = OutReport[1];
    return true;
  } catch (const std::exception&) {
    WarnCaught(lcDevice(), qPrintable(QStringLiteral("read cell %1").arg(address)));
    return false;
  }
}

namespace {

// The write with its pause: whether the transaction succeeded; nullopt without an instrument or
// when a platform error raised (no pause then).
std::optional<bool> WriteCellTransaction(uint16_t address, uint8_t value) {
  if (!CurrentDevice) return std::nullopt;
  try {
    OutReport[1] = static_cast<uint8_t>(address >> 8);
    OutReport[2] = static_cast<uint8_t>(address & 0xFF);
    OutReport[3] = value;
    const bool done = SendCommand(cmdWriteCell, 1);
    Sleep(kWritePauseMs);
    return done;
  } catch (const std::exception&) {
    WarnCaught(lcDevice(), qPrintable(QStringLiteral("write cell %1").arg(address)));
    return std::nullopt;
  }
}

}  // namespace

bool WriteCell(uint16_t address, uint8_t value) {
  // A failed write shows in the log and, after four bad echoes, in the box; callers don't test it.
  return WriteCellTransaction(address, value).has_value();
}

bool WriteCellConfirmed(uint16_t address, uint8_t value) { return WriteCellTransaction(address, value).value_or(false); }

double ReadCellReal(uint16_t address) {
  uint8_t byte = 0;
  uint8_t c[4];
  for (int i = 0; i < 4; ++i) {
    ReadCell(static_cast<uint16_t>(address + i), byte);
    c[i] = byte;
  }
  return DecodeDeviceReal(c[0], c[1], c[2], c[3]);
}

double DecodeDeviceReal(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) {
  const uint32_t word = static_cast<uint32_t>(c0) | static_cast<uint32_t>(c1) << 8 |
                        static_cast<uint32_t>(c2) << 16 | static_cast<uint32_t>(c3) << 24;
  const int exponent = static_cast<int>((word >> 23) & 0xFF);
  const uint32_t fraction = word & 0x7FFFFF;
  // No exponent is special: 0 and 255 scale like any other. 24 significant bits and a binary
  // exponent of -127..128 fit a double exactly.
  const double significand = 1.0 + std::ldexp(static_cast<double>(fraction), -23);
  const double magnitude = std::ldexp(significand, exponent - 127);
  return (word >> 31) ? -magnitude : magnitude;
}

}  // namespace qx14

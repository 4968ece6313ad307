// Cells and one-byte queries of the instrument link, and the instrument's real-number format.
#include <QString>
#include <cmath>
#include <exception>

#include "device/commands.h"
#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "platform/logging.h"

namespace qx14 {

namespace {
constexpr int kWritePauseMs = 5;  // kept on purpose: the instrument needs it after each write
}  // namespace

bool InstrumentLink::QueryByte(uint8_t code, uint16_t argument, uint8_t& value) {
  if (!CurrentDevice) return false;
  try {
    OutReport[1] = static_cast<uint8_t>(argument >> 8);
    OutReport[2] = static_cast<uint8_t>(argument & 0xFF);
    const bool done = SendCommand(code, 0);
    if (!done) NameTarget(code, argument);
    // The answer byte comes with the next read of the report; its own outcome is not judged.
    ReadAnswerReport();
    value = OutReport[1];
    return done;
  } catch (const std::exception& e) {
    Raised(code, argument, e.what());
    return false;
  }
}

bool InstrumentLink::ReadCell(uint16_t address, uint8_t& value) { return QueryByte(cmdReadCell, address, value); }

bool InstrumentLink::ReadCellConfirmed(uint16_t address, uint8_t& value) {
  if (!CurrentDevice) return false;
  try {
    OutReport[1] = static_cast<uint8_t>(address >> 8);
    OutReport[2] = static_cast<uint8_t>(address & 0xFF);
    if (!SendCommand(cmdReadCell, 0)) {
      NameTarget(cmdReadCell, address);
      return false;
    }
    if (!ReadAnswerReport()) {
      Failed(cmdReadCell, "the answer could not be read: " + DeviceReason());
      NameTarget(cmdReadCell, address);
      return false;
    }
    value = OutReport[1];
    return true;
  } catch (const std::exception& e) {
    Raised(cmdReadCell, address, e.what());
    return false;
  }
}

bool InstrumentLink::WriteCellTransaction(uint16_t address, uint8_t value, bool& ran) {
  ran = false;
  if (!CurrentDevice) return false;
  try {
    OutReport[1] = static_cast<uint8_t>(address >> 8);
    OutReport[2] = static_cast<uint8_t>(address & 0xFF);
    OutReport[3] = value;
    const bool done = SendCommand(cmdWriteCell, 1);
    if (!done) NameTarget(cmdWriteCell, address);
    desktop_.Sleep(kWritePauseMs);
    ran = true;
    return done;
  } catch (const std::exception& e) {
    Raised(cmdWriteCell, address, e.what());
    return false;
  }
}

bool InstrumentLink::WriteCell(uint16_t address, uint8_t value) {
  // A failed write shows in the log and, after four bad echoes, in the box; callers don't test it.
  bool ran = false;
  WriteCellTransaction(address, value, ran);
  return ran;
}

bool InstrumentLink::WriteCellConfirmed(uint16_t address, uint8_t value) {
  bool ran = false;
  return WriteCellTransaction(address, value, ran);
}

double InstrumentLink::ReadCellReal(uint16_t address) {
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

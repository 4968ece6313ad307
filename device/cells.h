#pragma once
// Single memory cells and one-byte queries on top of the command transaction, and the
// instrument's real-number format.

#include <cstdint>

namespace qx14 {

// Transaction, then a second read into OutReport; value := its byte 1 (also after a failed
// transaction). A platform error returns false and leaves value untouched, as does a call
// without an attached instrument.
bool ReadCell(uint16_t address, uint8_t& value);
// The same read judged whole: true only when the transaction and the read of its answer both
// succeeded; then value := the answer's byte 1. Stops at the first step that fails.
bool ReadCellConfirmed(uint16_t address, uint8_t& value);
// Verified write and a 5 ms pause; false only for a platform error or without an instrument.
bool WriteCell(uint16_t address, uint8_t value);
// The same write, true only when its transaction succeeded (no bad echoes left, status read).
bool WriteCellConfirmed(uint16_t address, uint8_t value);
// Like ReadCell with another command code and a 16-bit argument.
bool QueryByte(uint8_t code, uint16_t argument, uint8_t& value);
// Four cells, least significant first, decoded as a device real. A read interrupted by a
// platform error repeats the previous cell's byte (0 for the first cell).
double ReadCellReal(uint16_t address);

// (-1)^S * 2^(E-127) * (1 + F/2^23) for every exponent, 0 and 255 included; always exact.
double DecodeDeviceReal(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3);

}  // namespace qx14

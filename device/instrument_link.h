#pragma once
// The link to one attached instrument: its report buffers with the results of the latest transfer,
// the command transaction (send a command report, poll the instrument's report until it says the
// command is finished, optionally compare the echo, retry within a budget), and single memory
// cells and one-byte queries on top of it. The buffers keep the protocol's names: the rest of the
// program reads and writes them as the instrument expects.

#include <QString>
#include <cstdint>
#include <string>

#include "platform/port.h"

namespace qx14 {

class HidDevice;

inline constexpr int kReportSize = 19;  // report ID + 18 bytes

class InstrumentLink {
 public:
  // Log lines, pauses and boxes of the transaction go to `desktop`, which must outlive the link.
  explicit InstrumentLink(Desktop& desktop) : desktop_(desktop) {}
  InstrumentLink(const InstrumentLink&) = delete;
  InstrumentLink& operator=(const InstrumentLink&) = delete;

  // Zero at start and never cleared: bytes a command does not set keep what was there.
  uint8_t OutReport[kReportSize] = {};
  uint8_t InReport[kReportSize] = {};
  uint8_t LastHidResult = 0;   // 1 success, 0 failure of the latest send or read
  uint8_t VerifyMismatch = 0;  // 1 if the latest echo comparison found a difference
  // The attached instrument (owned by the controller), or nullptr.
  HidDevice* CurrentDevice = nullptr;

  Desktop& desktop() const { return desktop_; }

  // Why the latest command that failed failed, with its name and what the device said:
  // "ReadCell (21) cell 1023: no answer, 3 reads of the report failed: GetFeature /dev/hidraw3:
  // Broken pipe". Each command clears it when it starts. The link itself only says it as debug
  // output: whoever called says it once, with its own context in front.
  const std::string& LastError() const { return last_error_; }

  // --- The command transaction ---

  // Runs one command on CurrentDevice; arguments are already in OutReport bytes 1..17.
  // verify == 1 compares the echo of bytes 3..17. Platform errors (HidError) pass to the caller.
  // Without an attached instrument it returns false and touches nothing.
  bool SendCommand(uint8_t code, uint8_t verify);

  // The capabilities query before each transfer: the declared length, clamped to the buffers
  // (0..kReportSize); 0 without an attached instrument. A length of 0 fails the transfer.
  int TransferLength();

  // The read of the instrument's answer into OutReport that follows a transaction whose reply
  // bytes come back in the report itself (cell reads, one-byte queries, the battery measurement).
  // Queries the capabilities first. False without an instrument or if the read failed; a
  // platform error (HidError) passes to the caller.
  bool ReadAnswerReport();

  // --- Cells and one-byte queries ---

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

 private:
  bool SendOutReport();
  bool ReadInto(uint8_t* report);
  bool PollCycle(uint8_t code);
  bool EchoDiffers() const;
  // The write with its pause: whether the transaction succeeded; false in `ran` without an
  // instrument or when a platform error raised (no pause then).
  bool WriteCellTransaction(uint16_t address, uint8_t value, bool& ran);
  // Keeps why the command failed, and says it as debug output.
  void Failed(uint8_t code, const std::string& why);
  // A platform error raised in a cell command: kept with the cell in front.
  void Raised(uint8_t code, uint16_t argument, const char* what);
  // Names the cell (or the argument) of a cell command that failed in LastError().
  void NameTarget(uint8_t code, uint16_t argument);
  // The device's own reason for the latest failed transfer.
  std::string DeviceReason() const;

  Desktop& desktop_;
  std::string last_error_;
};

// (-1)^S * 2^(E-127) * (1 + F/2^23) for every exponent, 0 and 255 included; always exact.
double DecodeDeviceReal(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3);

}  // namespace qx14

#pragma once
// The feature-report command transaction: send a command report, poll the instrument's report
// until it says the command is finished, optionally compare the echo, retry within a budget.

#include <cstdint>

#include "device/link_state.h"

namespace qx14 {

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

}  // namespace qx14

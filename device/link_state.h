#pragma once
// The device link's state of one session: the two report buffers with the results of the latest
// transfer, and the attached instrument. Kept in one object so that one reset restores all of it;
// the names below are how the rest of the program reads and writes it.

#include <QString>
#include <cstdint>

#include "platform/session.h"

namespace qx14 {

class HidDevice;

inline constexpr int kReportSize = 19;  // report ID + 18 bytes

struct LinkState : SessionState {
  // Zero at start and never cleared: bytes a command does not set keep what was there.
  uint8_t OutReport[kReportSize] = {};
  uint8_t InReport[kReportSize] = {};
  uint8_t LastHidResult = 0;   // 1 success, 0 failure of the latest send or read
  uint8_t VerifyMismatch = 0;  // 1 if the latest echo comparison found a difference
  // The attached instrument (owned by the controller), or nullptr.
  HidDevice* CurrentDevice = nullptr;
  // The model number text, "14" once an instrument was attached.
  QString ModelText;

  void Reset() override;
};

extern LinkState g_link;

inline uint8_t (&OutReport)[kReportSize] = g_link.OutReport;
inline uint8_t (&InReport)[kReportSize] = g_link.InReport;
inline uint8_t& LastHidResult = g_link.LastHidResult;
inline uint8_t& VerifyMismatch = g_link.VerifyMismatch;
inline HidDevice*& CurrentDevice = g_link.CurrentDevice;
inline QString& ModelText = g_link.ModelText;

}  // namespace qx14

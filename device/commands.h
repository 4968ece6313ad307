#pragma once
// The instrument's command codes (byte 18 of the command report) and memory cells.

#include <cstdint>
#include <string>

namespace qx14 {

inline constexpr uint16_t kInstrumentVendorId = 0xFF4D;
inline constexpr uint16_t kInstrumentProductId = 0xF538;
// The instrument's vendor and product ID pair; everything else on the bus is left alone.
inline constexpr bool IsInstrumentId(uint16_t vendor_id, uint16_t product_id) {
  return vendor_id == kInstrumentVendorId && product_id == kInstrumentProductId;
}

inline constexpr uint8_t cmdWriteCell = 20;
inline constexpr uint8_t cmdReadCell = 21;
inline constexpr uint8_t cmdCommitPage = 22;
inline constexpr uint8_t cmdLoadChunk = 23;
inline constexpr uint8_t cmdIdBankA = 24;
inline constexpr uint8_t cmdImageCrc = 25;
inline constexpr uint8_t cmdMeasure = 27;
inline constexpr uint8_t cmdIdBankB = 28;
inline constexpr uint8_t cmdInfoByte = 29;
inline constexpr uint8_t cmdPollStart = 30;

// A command code as diagnostics name it: "LoadChunk (23)"; an unknown code by its number alone.
inline std::string CommandName(uint8_t code) {
  struct Named {
    uint8_t code;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {cmdWriteCell, "WriteCell"}, {cmdReadCell, "ReadCell"},   {cmdCommitPage, "CommitPage"},
      {cmdLoadChunk, "LoadChunk"}, {cmdIdBankA, "IdBankA"},     {cmdImageCrc, "ImageCrc"},
      {cmdMeasure, "Measure"},     {cmdIdBankB, "IdBankB"},     {cmdInfoByte, "InfoByte"},
      {cmdPollStart, "PollStart"},
  };
  for (const Named& n : kNames) {
    if (n.code == code) return std::string(n.name) + " (" + std::to_string(code) + ")";
  }
  return "command " + std::to_string(code);
}

// Byte 2 of cmdCommitPage: the instrument stores the page only with this marker.
inline constexpr uint8_t kCommitMarker = 14;

inline constexpr uint16_t cellVersionText = 832;  // 832..836
inline constexpr int kVersionTextLength = 5;
inline constexpr uint16_t cellCapacitanceU = 856;
inline constexpr uint16_t cellAutoSave = 947;
inline constexpr uint16_t cellRework = 957;
inline constexpr uint16_t cellPostUpdate = 958;
inline constexpr uint16_t cellBatteryScale = 976;  // 976..979, a device real
inline constexpr uint16_t cellMenuSwap = 1022;
inline constexpr uint16_t cellFirmwareValid = 1023;

inline constexpr uint8_t kFirmwareValid = 1;
inline constexpr uint8_t kFirmwareUpdating = 136;

inline constexpr int kSettingsCells = 2048;  // cells 0..2047 go into the backup

}  // namespace qx14

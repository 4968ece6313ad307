#pragma once
// Reading the simulated instrument's traffic log, and arming its faults at an exact command.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "sim/sim_instrument.h"
#include "tests/support/qt_print.h"

namespace qx14::svctest {

using Report = std::array<uint8_t, sim::kSimReportSize>;

inline uint16_t Arg(const Report& r) { return static_cast<uint16_t>(r[1] << 8 | r[2]); }

// Command reports that reached the instrument, in order.
inline std::vector<Report> Commands(const sim::Instrument& instrument) {
  std::vector<Report> out;
  for (const sim::Transfer& t : instrument.Traffic()) {
    if (t.kind == sim::Transfer::Set && t.ok) out.push_back(t.bytes);
  }
  return out;
}

inline std::vector<Report> Commands(const sim::Instrument& instrument, uint8_t code) {
  std::vector<Report> out;
  for (const Report& r : Commands(instrument)) {
    if (r[18] == code) out.push_back(r);
  }
  return out;
}

inline int CountCellWrites(const sim::Instrument& instrument, uint16_t cell) {
  int n = 0;
  for (const Report& r : Commands(instrument, cmdWriteCell)) n += Arg(r) == cell;
  return n;
}

using SetMatch = std::function<bool(const Report&)>;

inline SetMatch IsCommand(uint8_t code) {
  return [code](const Report& r) { return r[18] == code; };
}
inline SetMatch IsCellWrite(uint16_t cell) {
  return [cell](const Report& r) { return r[18] == cmdWriteCell && Arg(r) == cell; };
}
inline SetMatch IsQuery(uint8_t code, uint16_t arg) {
  return [code, arg](const Report& r) { return r[18] == code && Arg(r) == arg; };
}
// The n-th (from 1) command report that matches.
inline SetMatch Nth(SetMatch match, int n) {
  auto seen = std::make_shared<int>(0);
  return [match, n, seen](const Report& r) { return match(r) && ++*seen == n; };
}

// Runs `action` once, right after a command report that matches has been received and executed:
// faults armed here strike the transfers that follow (its status reads, then later commands).
// Armed while the subscription lives.
[[nodiscard]] inline sim::Instrument::Subscription ArmAt(sim::Instrument& instrument, SetMatch match,
                                                         std::function<void()> action) {
  auto done = std::make_shared<bool>(false);
  return instrument.WatchTransfers([match, action, done](const sim::Transfer& t) {
    if (*done) return;
    if (t.kind != sim::Transfer::Set) return;
    if (!match(t.bytes)) return;
    *done = true;
    action();
  });
}

// The carried image in transmission order, rebuilt from its stored form without the image store.
inline QByteArray ImageInTransmissionOrder() {
  QByteArray image(static_cast<int>(kImageSize), '\0');
  for (const ImageSegment& s : ImageSegments) {
    for (uint32_t k = 0; k <= s.last - s.first; ++k) image[static_cast<int>(s.first + k)] = static_cast<char>(StoredImage[s.last - k]);
  }
  return image;
}

inline QByteArray SentFlash(const sim::Instrument& instrument) {
  return QByteArray(reinterpret_cast<const char*>(instrument.Flash().data()), StreamEnd);
}

}  // namespace qx14::svctest

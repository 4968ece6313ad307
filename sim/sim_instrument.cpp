/*
 * Plays the device's side of an exchange of 19-byte feature reports. SetFeature passes a report
 * through Gate to Execute, which acts on cells, page buffer or flash and leaves its answer in
 * reply_; GetFeature copies that answer out until another command replaces it. Both directions end
 * in Record, which logs the outcome and runs the watching hooks. Faults are counters used up where
 * they strike, so the order of the checks decides which fault a transfer consumes.
 */
#include "sim/sim_instrument.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "device/commands.h"
#include "device/hid_backend.h"
#include "firmware/image_store.h"

namespace qx14::sim {
namespace {

constexpr int kChunkBytes = 16;
constexpr uint16_t kInfoArgIdentity = 0x0093;
constexpr uint16_t kInfoArgTrailer = 0x01D0;
// Identity indices the tool never asks for; a value that stands out if it ever does.
constexpr uint8_t kUnqueriedIdentityByte = 0xEE;

// A report with any other code is still logged as received, but leaves reply_, commands_ and
// vanish_after as they were.
bool IsCommand(uint8_t code) {
  switch (code) {
    case cmdWriteCell:
    case cmdReadCell:
    case cmdCommitPage:
    case cmdLoadChunk:
    case cmdIdBankA:
    case cmdImageCrc:
    case cmdMeasure:
    case cmdIdBankB:
    case cmdInfoByte:
    case cmdPollStart:
      return true;
    default:
      return false;
  }
}

// Bounds copies to the 19-byte arrays whatever length is declared: with 64 declared, 19 bytes are
// copied; a negative size copies none.
int Delivered(int size) { return std::clamp(size, 0, kSimReportSize); }

}  // namespace

// One block holds both memories, cells first and flash from byte 65536. The spans point into it,
// so own_memory_ must stay declared before them and must never be resized.
Instrument::Instrument()
    : own_memory_(kSimCellCount + kSimFlashSize),
      cells_(own_memory_.data(), kSimCellCount),
      flash_(own_memory_.data() + kSimCellCount, kSimFlashSize) {
  Init(Contents::Factory);
}

Instrument::Instrument(Memory memory, Contents contents) : cells_(memory.cells), flash_(memory.flash) {
  Init(contents);
}

void Instrument::Init(Contents contents) {
  hooks_ = std::make_shared<Subscription::Hooks>();
  id_bank_a.fill(kUnqueriedIdentityByte);
  id_bank_b.fill(kUnqueriedIdentityByte);
  // The queried indices get distinct values, 0x01 to 0x0B in bank A and 0x0C to 0x10 in bank B, so
  // a mixed-up index shows. They are set for kept contents too, because the banks are not part of
  // the cells or flash.
  const uint8_t bank_a_order[] = {8, 9, 10, 11, 12, 13, 16, 18, 19, 20, 21};
  const uint8_t bank_b_order[] = {0, 1, 2, 4, 5};
  uint8_t next = 0x01;
  for (uint8_t i : bank_a_order) id_bank_a[i] = next++;
  for (uint8_t i : bank_b_order) id_bank_b[i] = next++;
  if (contents == Contents::Kept) return;

  std::fill(cells_.begin(), cells_.end(), 0xFF);
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  // Each settings cell starts with the low byte of its address, for example 0x23 in cell 0x0123.
  // The named cells are written afterwards, or the pattern could overwrite them.
  for (int a = 0; a < kSettingsCells; ++a) cells_[a] = static_cast<uint8_t>(a & 0xFF);
  SetVersionText("D1.44");
  cells_[cellCapacitanceU] = 1;
  cells_[cellAutoSave] = 1;
  cells_[cellRework] = 0;
  cells_[cellPostUpdate] = 0;
  cells_[cellMenuSwap] = 0;
  cells_[cellFirmwareValid] = kFirmwareValid;
  SetCellReal(cellBatteryScale, 8.0f);
}

// A shorter text is padded with zero bytes and a longer one is cut.
void Instrument::SetVersionText(const std::string& five_chars) {
  for (int i = 0; i < kVersionTextLength; ++i) {
    uint8_t c = i < static_cast<int>(five_chars.size()) ? static_cast<uint8_t>(five_chars[i]) : 0;
    cells_[cellVersionText + i] = c;
  }
}

// The result has the full length even when cells hold zeros, so a shorter text does not compare
// equal after being read back.
std::string Instrument::VersionText() const {
  std::string text;
  for (int i = 0; i < kVersionTextLength; ++i) text.push_back(static_cast<char>(cells_[cellVersionText + i]));
  return text;
}

void Instrument::SetCellReal(uint16_t address, float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  // Low byte first: 8.0 is 0x41000000 and is stored as 00 00 00 41. The cast wraps an address past
  // 65535 to cell 0 instead of leaving the span.
  for (int i = 0; i < 4; ++i) cells_[static_cast<uint16_t>(address + i)] = static_cast<uint8_t>(bits >> (8 * i));
}

void Instrument::SetLowBattery(bool low) { battery_reading = low ? kLowBatteryReading : kNormalBatteryReading; }

uint32_t Instrument::ImageChecksum() const { return Crc24(flash_.data(), kSimChecksummedBytes); }

// What a firmware that sets up its settings anew leaves: the update's own cells are written by the
// update itself.
void Instrument::ForgetSettings() {
  for (int a = 0; a < kSettingsCells; ++a) {
    const bool version_text = a >= cellVersionText && a < cellVersionText + kVersionTextLength;
    if (version_text || a == cellPostUpdate || a == cellFirmwareValid) continue;
    cells_[a] = 0xFF;
  }
}

int Instrument::FeatureReportByteLength() {
  ++caps_total_;
  ++caps_since_transfer_;
  return declared_report_length;
}

// Spins to the deadline: a sleep overshoots by the kernel's wake-up latency, and a benchmark
// would then measure the sleep instead of the transfer it stands for.
void Instrument::Delay() const {
  if (latency_us <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(latency_us);
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

// Subscriptions hold this list weakly, so one may outlive its instrument. The id finds an entry
// even after others have been erased and positions have shifted.
struct Instrument::Subscription::Hooks {
  std::vector<std::pair<int, std::shared_ptr<TransferHook>>> list;
  int next_id = 1;
};

Instrument::Subscription& Instrument::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Ends the watch held so far; otherwise its hook would stay in the list with nothing left to
    // remove it.
    Reset();
    hooks_ = std::move(other.hooks_);
    id_ = other.id_;
    other.hooks_.reset();
  }
  return *this;
}

void Instrument::Subscription::Reset() {
  if (auto hooks = hooks_.lock()) {
    auto& list = hooks->list;
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& h) { return h.first == id_; }), list.end());
  }
  hooks_.reset();
}

Instrument::Subscription Instrument::WatchTransfers(TransferHook hook) {
  const int id = hooks_->next_id++;
  hooks_->list.emplace_back(id, std::make_shared<TransferHook>(std::move(hook)));
  return Subscription(hooks_, id);
}

int Instrument::Watchers() const { return static_cast<int>(hooks_->list.size()); }

void Instrument::Record(Transfer::Kind kind, const uint8_t* bytes, int size, bool ok, bool threw) {
  Transfer t{kind};
  if (bytes) std::memcpy(t.bytes.data(), bytes, static_cast<size_t>(Delivered(size)));
  t.size = size;
  t.ok = ok;
  t.threw = threw;
  // Capability queries are charged to the transfer that follows them, so the count restarts here.
  t.caps_queries = caps_since_transfer_;
  caps_since_transfer_ = 0;
  traffic_.push_back(t);
  if (hooks_->list.empty()) return;
  // A hook may end subscriptions (its own too) or start new ones while it runs.
  std::vector<std::shared_ptr<TransferHook>> due;
  // Shared pointers keep a hook alive while it runs, even if it ends its own subscription. A hook
  // ended by an earlier one in this round still sees this transfer.
  due.reserve(hooks_->list.size());
  for (const auto& h : hooks_->list) due.push_back(h.second);
  // A copy, because a hook may clear or extend traffic_, which would invalidate a reference into
  // it.
  const Transfer logged = traffic_.back();
  for (const auto& hook : due) (*hook)(logged);
}

// A pending vanish strikes at the next transfer; the host sees that transfer fail.
bool Instrument::VanishDue() {
  if (faults.vanish_after != 0) return false;
  // Disarmed before the callback, so that one armed vanish strikes once.
  faults.vanish_after = -1;
  if (on_vanish) on_vanish();
  return true;
}

// The faults that stop a transfer before it reaches the instrument, the same for both
// directions: a vanish, a platform error, a failed transfer, then a length the system refuses.
// True when the transfer goes through; otherwise it has been logged as failed (or thrown).
bool Instrument::Gate(Direction direction, const uint8_t* report, int size) {
  const bool send = direction == Direction::Send;
  const Transfer::Kind kind = send ? Transfer::Set : Transfer::Get;
  const uint8_t* logged = send ? report : nullptr;
  if (VanishDue()) {
    Record(kind, logged, size, false, false);
    return false;
  }
  if (faults.platform_errors > 0) {
    --faults.platform_errors;
    Record(kind, logged, size, false, true);
    throw HidError(send ? "SetFeature: simulated platform error" : "GetFeature: simulated platform error");
  }
  int& failures = send ? faults.fail_sends : faults.fail_reads;
  if (failures > 0) {
    --failures;
    Record(kind, logged, size, false, false);
    return false;
  }
  // Checked last, so a transfer of the wrong length still uses up a pending failure.
  if (!report || size != declared_report_length) {
    Record(kind, logged, size, false, false);
    return false;
  }
  return true;
}

bool Instrument::SetFeature(const uint8_t* report, int size) {
  Delay();
  if (!Gate(Direction::Send, report, size)) return false;
  std::array<uint8_t, kSimReportSize> received{};
  std::memcpy(received.data(), report, static_cast<size_t>(Delivered(size)));
  // A report too short to carry byte 18 carries no command.
  const bool command = size >= kSimReportSize && IsCommand(received[18]);
  if (command) {
    // Runs before Record, so hooks see the command's effect already in place, and a fault armed by
    // a hook cannot alter this command's reply.
    Execute(received.data());
    ++commands_;
  }
  Record(Transfer::Set, received.data(), size, true, false);
  // Counted after Record, so a vanish armed by a hook during this command includes it: 1700
  // becomes 1699 here. On reaching 0 the instrument vanishes at once, yet this transfer still
  // reports success.
  if (command && faults.vanish_after > 0 && --faults.vanish_after == 0) VanishDue();
  return true;
}

bool Instrument::GetFeature(uint8_t* report, int size) {
  Delay();
  if (!Gate(Direction::Read, report, size)) return false;
  // The busy status goes into a copy, leaving reply_ intact: with busy_answers at 2, the third
  // read delivers the real answer.
  std::array<uint8_t, kSimReportSize> answer = reply_;
  if (faults.busy_answers > 0) {
    --faults.busy_answers;
    answer[18] = kSimBusyStatus;
  }
  std::memcpy(report, answer.data(), static_cast<size_t>(Delivered(size)));
  Record(Transfer::Get, answer.data(), size, true, false);
  return true;
}

void Instrument::Execute(const uint8_t* r) {
  std::array<uint8_t, kSimReportSize> reply{};
  // Bytes 3 to 17 echo the command, while bytes 1 and 2 are left for results. The argument is high
  // byte first: 0x01 and 0xD0 give 0x01D0.
  std::copy(r + 3, r + 18, reply.begin() + 3);
  const uint16_t arg = static_cast<uint16_t>(r[1] << 8 | r[2]);

  switch (r[18]) {
    case cmdWriteCell:
      // Tested before keep_old_cells, so an ignored valid mark does not use up that fault as well.
      if (arg == cellFirmwareValid && r[3] == kFirmwareValid && faults.ignore_valid_marks > 0) {
        --faults.ignore_valid_marks;
        break;
      }
      if (faults.keep_old_cells > 0 && (faults.kept_cell < 0 || faults.kept_cell == arg)) {
        --faults.keep_old_cells;
        break;
      }
      cells_[arg] = r[3];
      break;
    case cmdReadCell:
      reply[1] = cells_[arg];
      break;
    case cmdCommitPage:
      if (r[2] != kCommitMarker) break;
      if (faults.ignore_commits > 0) {
        --faults.ignore_commits;
        break;
      }
      // Page 0x12 goes to flash offset 0x1200; even page 255 fits. The buffer is not cleared, so
      // chunks not loaded anew carry over into the next commit.
      std::copy(page_buffer_.begin(), page_buffer_.end(), flash_.begin() + r[1] * kSimPageSize);
      break;
    case cmdLoadChunk: {
      const int offset = r[1];
      if (faults.forget_settings > 0) {
        --faults.forget_settings;
        ForgetSettings();
      }
      if (offset + kChunkBytes > kSimPageSize) break;  // not stored; the sum stays 0
      // The sum starts with the offset: sixteen 0xFF bytes at offset 16 give 16 + 4080 = 0x1000,
      // answered as 00 10. The highest possible sum, 4320, fits the two bytes.
      unsigned sum = static_cast<unsigned>(offset);
      for (int k = 0; k < kChunkBytes; ++k) {
        page_buffer_[offset + k] = r[2 + k];
        sum += r[2 + k];
      }
      // Only the answer is falsified; the chunk is already stored correctly.
      if (faults.wrong_chunk_sums > 0) {
        --faults.wrong_chunk_sums;
        sum += static_cast<unsigned>(faults.chunk_sum_error);
      }
      reply[1] = static_cast<uint8_t>(sum & 0xFF);
      reply[2] = static_cast<uint8_t>(sum >> 8);
      break;
    }
    case cmdIdBankA:
      reply[1] = r[1] < id_bank_a.size() ? id_bank_a[r[1]] : 0;
      break;
    case cmdIdBankB:
      reply[1] = r[1] < id_bank_b.size() ? id_bank_b[r[1]] : 0;
      break;
    case cmdImageCrc: {
      uint32_t crc = ImageChecksum();
      if (faults.wrong_checksums > 0) {
        --faults.wrong_checksums;
        // The mask keeps the wrong value within 24 bits, so 0xFFFFFF becomes 0. The third checksum
        // byte below replaces the echo in byte 3.
        crc = (crc + 1) & 0xFFFFFF;
      }
      reply[1] = static_cast<uint8_t>(crc);
      reply[2] = static_cast<uint8_t>(crc >> 8);
      reply[3] = static_cast<uint8_t>(crc >> 16);
      break;
    }
    case cmdMeasure:
      // Other measurements answer zero. Unlike the sums, the reading goes high byte first: 3700 is
      // sent as 0E 74.
      if (r[1] == 0x20 && r[2] == 0x01 && r[3] == 0x02) {
        reply[1] = static_cast<uint8_t>(battery_reading >> 8);
        reply[2] = static_cast<uint8_t>(battery_reading & 0xFF);
      }
      break;
    case cmdInfoByte:
      if (arg == kInfoArgIdentity) reply[1] = info_bytes[0];
      if (arg == kInfoArgTrailer) reply[1] = info_bytes[1];
      break;
    case cmdPollStart:
      break;
  }

  if (faults.corrupt_echoes > 0) {
    --faults.corrupt_echoes;
    // Inverting guarantees a changed byte. The command has already taken effect, and a position
    // outside 0 to 18 is clamped.
    reply[std::clamp(faults.corrupt_echo_byte, 0, kSimReportSize - 1)] ^= 0xFF;
  }
  reply_ = reply;
}

}  // namespace qx14::sim

#pragma once
// The simulated QX-14: the instrument's side of the command set, with fault injection and a
// traffic log. Deterministic and single-threaded; used by tests, the demo and benchmarks.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qx14::sim {

inline constexpr int kSimReportSize = 19;
inline constexpr int kSimCellCount = 65536;
inline constexpr int kSimFlashSize = 65536;
inline constexpr int kSimPageSize = 256;
inline constexpr int kSimChecksummedBytes = 0xE200;  // the part of flash the image checksum covers

// Status byte 18 of a reply while the instrument is "busy".
inline constexpr uint8_t kSimBusyStatus = 1;

struct Transfer {
  enum Kind { Set, Get } kind;
  std::array<uint8_t, kSimReportSize> bytes{};  // what was sent, or what was answered
  int size = 0;                                 // the length the host passed
  bool ok = false;                              // the outcome the host saw
  bool threw = false;                           // the transfer raised a platform error
  int caps_queries = 0;                         // capability queries since the previous transfer
};

// Faults armed for what comes next. Counters count down as they strike; combinable.
struct Faults {
  int fail_sends = 0;          // SetFeature returns false (the command is not received)
  int fail_reads = 0;          // GetFeature returns false
  int busy_answers = 0;        // reads answer status "busy"
  int corrupt_echoes = 0;      // commands whose reply carries a wrong echo (the command still executes)
  int wrong_chunk_sums = 0;    // chunk sum answered off by chunk_sum_error
  int ignore_commits = 0;      // commits acknowledged but not stored
  int wrong_checksums = 0;     // image checksum answered wrong
  int platform_errors = 0;     // the transfer throws HidError
  int vanish_after = -1;       // unplug after this many more command reports (-1: never, 0: now)
  int ignore_valid_marks = 0;  // writes of 1 to cellFirmwareValid acknowledged but not stored
  int forget_settings = 0;     // chunks that first set the settings cells but the update's own to 0xFF
  int keep_old_cells = 0;      // cell writes acknowledged but not stored
  // How the faults above strike, not faults themselves.
  int corrupt_echo_byte = 17;  // the reply byte a corrupt echo inverts
  int chunk_sum_error = 1;     // what a wrong chunk sum adds to the 16-bit sum
  int kept_cell = -1;          // the one cell keep_old_cells keeps; -1: whichever is written next

  bool operator==(const Faults&) const = default;
  // Whether any fault is still armed.
  bool Pending() const;
};

// How QX14_SIM_FAULT (sim_settings.h) arms a fault for a whole run of qx14ctl --sim or the demo.
struct VariableFault {
  const char* name = nullptr;  // the variable's value; nullptr: the variable does not offer the fault
  int listed = 0;              // its place, from 1, among the names a bad value is answered with
  int strikes = 1;             // what the fault's field is set to
  int at_command = 0;          // set once this many commands were received; 0: at once
};

// The 3000th command: a chunk in the middle of the image.
inline constexpr int kMidUpdateCommand = 3000;

// The faults, one row each, in the order of the fields above.
struct FaultKind {
  const char* name;  // the field's name
  int Faults::*field;
  bool counted;  // a count of strikes that counts down; otherwise a position (vanish_after)
  VariableFault variable = {};
  int Idle() const { return counted ? 0 : -1; }
  bool Armed(const Faults& f) const { return f.*field != Idle(); }
};

inline constexpr FaultKind kFaultKinds[] = {
    {"fail_sends", &Faults::fail_sends, true},
    // Every read fails: the instrument never answers.
    {"fail_reads", &Faults::fail_reads, true, {"silent", 5, 1 << 30}},
    {"busy_answers", &Faults::busy_answers, true},
    {"corrupt_echoes", &Faults::corrupt_echoes, true},
    {"wrong_chunk_sums", &Faults::wrong_chunk_sums, true, {"chunk-sum", 1}},
    {"ignore_commits", &Faults::ignore_commits, true},
    {"wrong_checksums", &Faults::wrong_checksums, true, {"checksum", 2}},
    {"platform_errors", &Faults::platform_errors, true, {"mid-update-error", 3, 1, kMidUpdateCommand}},
    {"vanish_after", &Faults::vanish_after, false},
    // The final write of the valid mark is acknowledged but not stored.
    {"ignore_valid_marks", &Faults::ignore_valid_marks, true, {"mark-ignored", 4}},
    // The update's first chunk sets cells 0..2047 to 0xFF, all but the update's own (the version
    // text, the post-update cell, the valid mark): a new firmware that forgets its settings.
    {"forget_settings", &Faults::forget_settings, true, {"forget-settings", 6}},
    // The first cell written after the fault is armed answers as taken and keeps its old value;
    // whatever the command, so an update's "not valid" mark or an option is struck as well.
    {"keep_old_cells", &Faults::keep_old_cells, true, {"cell-keeps-old", 7}},
};

inline bool Faults::Pending() const {
  for (const FaultKind& k : kFaultKinds)
    if (k.Armed(*this)) return true;
  return false;
}

class Instrument {
 public:
  // The instrument's memory: its cells and its flash, which keep their values without power.
  struct Memory {
    std::span<uint8_t, kSimCellCount> cells;
    std::span<uint8_t, kSimFlashSize> flash;
  };
  enum class Contents { Kept, Factory };

  // An instrument fresh from the factory, its memory its own.
  Instrument();
  // An instrument on memory kept elsewhere (a section of a state file, sim_state.h), which must
  // outlive it: taken as it is, or first set as the factory sets it.
  Instrument(Memory memory, Contents contents);
  // Its memory is where it lives: neither copied nor moved.
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Memory cells 0..65535.
  uint8_t Cell(uint16_t address) const { return cells_[address]; }
  void SetCell(uint16_t address, uint8_t value) { cells_[address] = value; }
  void SetVersionText(const std::string& five_chars);
  std::string VersionText() const;
  // Writes a device real (IEEE binary32 bit pattern, least significant byte first).
  void SetCellReal(uint16_t address, float value);

  uint16_t battery_reading = kNormalBatteryReading;  // answered to cmdMeasure
  uint8_t info_bytes[2] = {3, 0x11};                 // cmdInfoByte 0x0093, 0x01D0
  std::array<uint8_t, 22> id_bank_a{};               // cmdIdBankA by index
  std::array<uint8_t, 6> id_bank_b{};                // cmdIdBankB by index
  // With the default scale 8.0: 3700 reads as level 1.85, 2400 as 1.2 (at or below 1.4 warns).
  static constexpr uint16_t kNormalBatteryReading = 3700;
  static constexpr uint16_t kLowBatteryReading = 2400;
  void SetLowBattery(bool low);

  // Stored firmware pages (65,536 bytes of flash, erased to 0xFF) and the buffer of the next commit.
  std::span<const uint8_t, kSimFlashSize> Flash() const { return flash_; }
  const std::array<uint8_t, kSimPageSize>& PageBuffer() const { return page_buffer_; }
  uint32_t ImageChecksum() const;  // CRC-24/OPENPGP over flash bytes 0..0xE1FF

  int declared_report_length = kSimReportSize;
  int latency_us = 0;  // per transfer, for benchmarks
  Faults faults;

  // The host side (called through the simulated backend). Transfers whose size differs from
  // declared_report_length are refused, as the system refuses a report of the wrong length.
  int FeatureReportByteLength();
  bool SetFeature(const uint8_t* report, int size);
  bool GetFeature(uint8_t* report, int size);

  std::vector<Transfer>& Traffic() { return traffic_; }
  const std::vector<Transfer>& Traffic() const { return traffic_; }
  void ClearTraffic() { traffic_.clear(); }
  // Command reports received (executed), counted since construction.
  int CommandsReceived() const { return commands_; }
  // Capability queries, counted since construction.
  int CapsQueries() const { return caps_total_; }

  // Called when a "vanish" fault strikes; the backend unplugs the instrument.
  std::function<void()> on_vanish;

  // Runs a hook after every transfer has been logged (before a platform error is thrown) for as
  // long as the returned subscription lives; tests arm faults for an exact point in a sequence
  // from there. A hook may end its own or start another subscription; a new one sees the
  // transfers from the next one on.
  using TransferHook = std::function<void(const Transfer&)>;
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();
    explicit operator bool() const { return !hooks_.expired(); }

   private:
    friend class Instrument;
    struct Hooks;
    Subscription(std::weak_ptr<Hooks> hooks, int id) : hooks_(std::move(hooks)), id_(id) {}
    std::weak_ptr<Hooks> hooks_;
    int id_ = 0;
  };
  [[nodiscard]] Subscription WatchTransfers(TransferHook hook);
  // Subscriptions alive.
  int Watchers() const;

 private:
  enum class Direction { Send, Read };
  bool Gate(Direction direction, const uint8_t* report, int size);
  void Execute(const uint8_t* report);
  bool VanishDue();
  void Record(Transfer::Kind kind, const uint8_t* bytes, int size, bool ok, bool threw);
  void Init(Contents contents);
  void Delay() const;
  void ForgetSettings();

  std::shared_ptr<Subscription::Hooks> hooks_;
  std::vector<uint8_t> own_memory_;  // empty when the memory is kept elsewhere
  std::span<uint8_t, kSimCellCount> cells_;
  std::span<uint8_t, kSimFlashSize> flash_;
  std::array<uint8_t, kSimPageSize> page_buffer_{};
  std::array<uint8_t, kSimReportSize> reply_{};
  std::vector<Transfer> traffic_;
  int commands_ = 0;
  int caps_total_ = 0;
  int caps_since_transfer_ = 0;
};

}  // namespace qx14::sim

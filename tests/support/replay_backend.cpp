/*
 * Replays a recorded run of feature reports to code that talks to a HID device, and shortens such
 * recordings. A link made by Connect passes its transfers to the state it shares with the backend,
 * which checks them against the item at the cursor, answers from the recording and moves on. The
 * simulated instrument, when given, sees these transfers too, and answers those that a skip line
 * records only by count and digest. The first mismatch ends the replay; Finish, called last,
 * reports transfers that were not made. MemoryRecorder collects a recording, and CompactRecording
 * writes one out with long repeats folded into skip lines.
 */
#include "tests/support/replay_backend.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "device/commands.h"

namespace qx14::testing {

namespace {

std::string Hex(const uint8_t* bytes, std::size_t size) {
  RecordedTransfer t;
  t.bytes.assign(bytes, bytes + size);
  std::string line = FormatTransfer(t);  // "SET xx xx ... ok"
  // Cuts off "SET " (4 characters) and " ok" (3), which relies on a default RecordedTransfer being
  // a successful SET. Two bytes give "SET 01 02 ok", 12 long, and the 5 characters from position 4
  // are "01 02".
  return line.substr(4, line.size() - 7);
}

std::string Shown(TransferDirection d, const uint8_t* bytes, std::size_t size) {
  return std::string(DirectionName(d)) + " " + Hex(bytes, size);
}

std::string Shown(const RecordedTransfer& t) { return Shown(t.direction, t.bytes.data(), t.bytes.size()); }

// How far ahead a transfer is looked for to tell "out of order" from "other bytes".
constexpr std::size_t kReorderLookahead = 64;

}  // namespace

// Shared by the backend and its links, so a link opened later goes on at the same cursor, and the
// state lives as long as its last holder.
struct ReplayBackend::State {
  std::string name;
  Recording recording;
  sim::Instrument* sim = nullptr;
  std::size_t cursor = 0;
  // How far the skip line at the cursor has got; the cursor stays on that line until all its
  // transfers are made, then count and digest start afresh.
  uint64_t skip_done = 0;
  uint64_t skip_digest = kFnvOffset;
  bool diverged = false;
  std::vector<std::string> failures;

  int Line() const {
    if (cursor < recording.items.size()) return recording.items[cursor].line;
    return recording.items.empty() ? 0 : recording.items.back().line;
  }

  // Returns false so that a caller can return it directly. The line number comes from the cursor,
  // so a failure has to be noted before the cursor moves.
  bool Fail(const std::string& what) {
    failures.push_back(name + ":" + std::to_string(Line()) + ": " + what);
    diverged = true;
    return false;
  }

  // A GET is compared by direction and length only: its recorded bytes are the reply, which the
  // caller's buffer does not hold yet.
  bool SameTransfer(const RecordedTransfer& t, TransferDirection d, const uint8_t* bytes, int size) const {
    if (t.direction != d || t.bytes.size() != static_cast<std::size_t>(size)) return false;
    return d == TransferDirection::Get || std::equal(t.bytes.begin(), t.bytes.end(), bytes);
  }

  std::string Mismatch(const RecordedTransfer& t, TransferDirection d, const uint8_t* bytes, int size) const {
    std::string what = "expected " + Shown(t) + ", got " + Shown(d, bytes, static_cast<std::size_t>(size));
    if (t.direction == d && t.bytes.size() == static_cast<std::size_t>(size)) {
      for (int i = 0; i < size; ++i) {
        if (t.bytes[static_cast<std::size_t>(i)] != bytes[i]) {
          what += " (first difference at byte " + std::to_string(i) + ")";
          break;
        }
      }
    }
    const std::size_t end = std::min(recording.items.size(), cursor + 1 + kReorderLookahead);
    for (std::size_t i = cursor + 1; i < end; ++i) {
      const RecordingItem& later = recording.items[i];
      // Only a SET is looked up ahead: any later GET of the same length would match and prove
      // nothing about the order.
      if (later.kind == RecordingItem::Transfer && d == TransferDirection::Set &&
          SameTransfer(later.transfer, d, bytes, size)) {
        what += "; that transfer is recorded later, at line " + std::to_string(later.line) + ": out of order";
        break;
      }
    }
    return what;
  }

  // Keeps the simulated instrument in step: it sees every transfer, answered from the recording
  // or not.
  bool ToSim(TransferDirection d, uint8_t* bytes, int size) {
    if (!sim) return false;
    if (d == TransferDirection::Set) return sim->SetFeature(bytes, size);
    return sim->GetFeature(bytes, size);
  }

  // Returns the outcome; `error` gets the reason of a fail; `raise` is set for a platform error.
  bool Serve(TransferDirection d, uint8_t* bytes, int size, std::string* error, bool* raise) {
    // After the first mismatch every later transfer fails without a new entry, so one divergence
    // does not leave a trail of failures.
    if (diverged) {
      *error = "replay stopped after a mismatch";
      return false;
    }
    if (cursor >= recording.items.size()) {
      *error = "replay: past the end";
      return Fail("extra transfer after the last recorded line: " + Shown(d, bytes, static_cast<std::size_t>(size)));
    }
    const RecordingItem& item = recording.items[cursor];
    if (item.kind == RecordingItem::Skip) {
      if (!sim) {
        *error = "replay: no simulated instrument";
        return Fail("a skip line needs the simulated instrument");
      }
      // The instrument runs first, so that the digest of a GET covers the bytes it answered with.
      const bool ok = ToSim(d, bytes, size);
      skip_digest = Fnv1a64(skip_digest, DigestText(d, bytes, static_cast<std::size_t>(size),
                                                   ok ? TransferResult::Ok : TransferResult::Fail));
      if (++skip_done == item.skip_count) {
        if (skip_digest != item.skip_digest) {
          char got[17];
          std::snprintf(got, sizeof got, "%016llx", static_cast<unsigned long long>(skip_digest));
          *error = "replay: digest differs";
          return Fail("the " + std::to_string(item.skip_count) + " transfers of this skip line differ from the recorded ones (digest " + got + ")");
        }
        skip_done = 0;
        skip_digest = kFnvOffset;
        ++cursor;
      }
      if (!ok) *error = "GetFeature: refused by the simulated instrument";
      return ok;
    }
    const RecordedTransfer& t = item.transfer;
    if (!SameTransfer(t, d, bytes, size)) {
      *error = "replay: transfer differs";
      return Fail(Mismatch(t, d, bytes, size));
    }
    if (d == TransferDirection::Set) {
      ToSim(d, bytes, size);
    } else {
      // The instrument's own answer goes into a scratch buffer and is dropped; the caller gets the
      // recorded one. The link clamps `size`, so it fits.
      uint8_t scratch[kMaxRecordedBytes];
      std::copy(bytes, bytes + size, scratch);
      ToSim(d, scratch, size);
      std::copy(t.bytes.begin(), t.bytes.end(), bytes);
    }
    // Moves on before the result is handed back, so a recorded failure or platform error counts as
    // made and a retry is checked against the next item.
    ++cursor;
    if (t.result == TransferResult::Error) *raise = true;
    *error = t.reason;
    return t.result == TransferResult::Ok;
  }
};

namespace {

class ReplayLink : public HidLink {
 public:
  explicit ReplayLink(std::shared_ptr<ReplayBackend::State> state) : state_(std::move(state)) {}
  OpenStatus Open(std::string*) override { return OpenStatus::Ok; }
  void Close() override {}
  // The length of the report recorded next (past the end: of the last one), so that a recording
  // of a device with another report length replays as it was made.
  int FeatureReportByteLength() override {
    const auto& items = state_->recording.items;
    const std::size_t at = state_->cursor < items.size() ? state_->cursor : items.size() - 1;
    if (!items.empty() && items[at].kind == RecordingItem::Transfer) return static_cast<int>(items[at].transfer.bytes.size());
    return state_->sim ? state_->sim->FeatureReportByteLength() : sim::kSimReportSize;
  }
  bool SetFeature(const uint8_t* report, int size) override {
    uint8_t copy[kMaxRecordedBytes];
    const int n = std::clamp(size, 0, static_cast<int>(kMaxRecordedBytes));
    std::copy(report, report + n, copy);
    return Serve(TransferDirection::Set, copy, n);
  }
  bool GetFeature(uint8_t* report, int size) override {
    return Serve(TransferDirection::Get, report, std::clamp(size, 0, static_cast<int>(kMaxRecordedBytes)));
  }
  std::string LastError() const override { return error_; }

 private:
  bool Serve(TransferDirection d, uint8_t* bytes, int size) {
    bool raise = false;
    const bool ok = state_->Serve(d, bytes, size, &error_, &raise);
    if (raise) throw HidError(error_);
    return ok;
  }
  std::shared_ptr<ReplayBackend::State> state_;
  std::string error_;
};

}  // namespace

ReplayBackend::ReplayBackend(std::string name, Recording recording, sim::Instrument* sim)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->recording = std::move(recording);
  state_->sim = sim;
}

ReplayBackend::~ReplayBackend() = default;

void ReplayBackend::Plug() {
  // Set before the notice, so that a handler that scans at once finds the device.
  plugged_ = true;
  if (notice_) notice_();
}

std::vector<HidPresentDevice> ReplayBackend::Scan() {
  if (!plugged_) return {};
  HidPresentDevice d;
  d.key = "replay";
  d.vendor_id = kInstrumentVendorId;
  d.product_id = kInstrumentProductId;
  return {d};
}

std::unique_ptr<HidLink> ReplayBackend::Connect(const HidPresentDevice&) { return std::make_unique<ReplayLink>(state_); }

bool ReplayBackend::Physical() const {
  for (const RecordingHeader& h : state_->recording.headers) {
    if (h.key == "backend") return h.value == "hardware";
  }
  return false;
}

void ReplayBackend::SetNoticeHandler(std::function<void()> handler) { notice_ = std::move(handler); }

const std::vector<std::string>& ReplayBackend::Failures() const { return state_->failures; }

void ReplayBackend::Finish() {
  State& s = *state_;
  // A diverged replay has its failure already, and the transfers left over merely follow from it.
  // A failure noted below sets `diverged`, so a second call adds nothing.
  if (s.diverged || s.cursor >= s.recording.items.size()) return;
  const RecordingItem& item = s.recording.items[s.cursor];
  const std::size_t left = s.recording.items.size() - s.cursor;
  if (item.kind == RecordingItem::Skip) {
    // If 4 of a skip line's 10 transfers were made, this reports 6; `left` counts the skip line
    // itself, hence the - 1.
    s.Fail("missing transfers: " + std::to_string(item.skip_count - s.skip_done) + " of this skip line and " +
           std::to_string(left - 1) + " recorded lines after it were not made");
  } else {
    s.Fail("missing transfer: expected " + Shown(item.transfer) + " (" + std::to_string(left) +
           " recorded transfers were not made)");
  }
}

std::size_t ReplayBackend::Cursor() const { return state_->cursor; }
int ReplayBackend::LineAtCursor() const { return state_->Line(); }

// ---- MemoryRecorder ----

void MemoryRecorder::Record(TransferDirection direction, const uint8_t* bytes, int size, TransferResult result,
                            const std::string& reason) {
  // An action is held back until a transfer follows it, so one that caused none leaves no header,
  // and a newer action replaces it. Its before_item is the index of the transfer about to be
  // added.
  if (!pending_action_.empty()) {
    recording.headers.push_back({0, "action", pending_action_, recording.items.size()});
    pending_action_.clear();
  }
  RecordingItem item;
  item.transfer.direction = direction;
  item.transfer.bytes.assign(bytes, bytes + size);
  item.transfer.result = result;
  item.transfer.reason = result == TransferResult::Ok ? std::string() : reason;
  recording.items.push_back(std::move(item));
}

void MemoryRecorder::Note(const std::string& text) {
  const std::size_t colon = text.find(": ");
  if (colon == std::string::npos) return;
  if (text.compare(0, colon, "action") == 0) {
    pending_action_ = text.substr(colon + 2);
    return;
  }
  recording.headers.push_back({0, text.substr(0, colon), text.substr(colon + 2), recording.items.size()});
}

// ---- CompactRecording ----

std::string CompactRecording(const Recording& recording, int keep) {
  const auto& items = recording.items;
  // Transactions: a SET with the GETs after it (leading GETs make one of their own).
  struct Group {
    std::size_t first, end;
    int sets, gets;
    bool all_ok;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < items.size();) {
    Group g{i, i, 0, 0, true};
    // The first item is taken whatever it is, so the loop always advances and leading GETs form a
    // group. SET GET GET SET gives the groups 0 to 3 and 3 to 4, ends excluded.
    do {
      const RecordedTransfer& t = items[g.end].transfer;
      (t.direction == TransferDirection::Set ? g.sets : g.gets)++;
      g.all_ok = g.all_ok && items[g.end].kind == RecordingItem::Transfer && t.result == TransferResult::Ok;
      ++g.end;
    } while (g.end < items.size() && items[g.end].transfer.direction == TransferDirection::Get);
    groups.push_back(g);
    i = g.end;
  }
  auto header_inside = [&](std::size_t from, std::size_t to) {  // a header before an item in (from, to]
    return std::any_of(recording.headers.begin(), recording.headers.end(),
                       [&](const RecordingHeader& h) { return h.before_item > from && h.before_item <= to; });
  };
  std::vector<bool> skipped(items.size(), false);
  const std::size_t k = static_cast<std::size_t>(keep);
  for (std::size_t a = 0; a < groups.size();) {
    std::size_t b = a + 1;
    // A run grows only while its groups succeed, have the same shape and no header falls between
    // them; the bytes may differ, as the digest covers them.
    while (b < groups.size() && groups[a].all_ok && groups[b].all_ok && groups[b].sets == groups[a].sets &&
           groups[b].gets == groups[a].gets && !header_inside(groups[a].first, groups[b].first))
      ++b;
    // With `keep` 2, a run must be longer than 12 groups: 13 keep two at each end and fold the 9
    // between. Shorter runs stay written out in full.
    if (b - a > 2 * k + 8) {
      for (std::size_t g = a + k; g < b - k; ++g) {
        for (std::size_t i = groups[g].first; i < groups[g].end; ++i) skipped[i] = true;
      }
    }
    a = b;
  }

  std::string out;
  std::size_t h = 0;
  // `h` only moves forward, so headers must be in order of before_item, as MemoryRecorder appends
  // them.
  auto headers_before = [&](std::size_t index) {
    for (; h < recording.headers.size() && recording.headers[h].before_item <= index; ++h)
      out += "# " + recording.headers[h].key + ": " + recording.headers[h].value + "\n";
  };
  for (std::size_t i = 0; i < items.size();) {
    headers_before(i);
    if (!skipped[i]) {
      out += FormatTransfer(items[i].transfer) + "\n";
      ++i;
      continue;
    }
    uint64_t digest = kFnvOffset;
    std::size_t n = 0;
    for (; i < items.size() && skipped[i]; ++i, ++n) {
      const RecordedTransfer& t = items[i].transfer;
      // Must be built exactly as in State::Serve, from the same start value and the same text, or
      // the replay of this skip line reports a difference. `n` counts transfers, not groups.
      digest = Fnv1a64(digest, DigestText(t.direction, t.bytes.data(), t.bytes.size(), t.result));
    }
    char line[64];
    std::snprintf(line, sizeof line, "skip %zu fnv1a64=%016llx\n", n, static_cast<unsigned long long>(digest));
    out += line;
  }
  headers_before(items.size());
  return out;
}

}  // namespace qx14::testing

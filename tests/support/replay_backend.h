#pragma once
// Serves a traffic recording as the instrument: every transfer the tool makes is answered from
// the next line of the recording and must match it. A transfer that is extra, missing, out of
// order or carries other bytes is a failure that names the recording and its line. Spans kept
// only as a digest ("skip" lines) are answered by a simulated instrument that has seen every
// transfer from the start, and checked against the digest.

#include <memory>
#include <string>
#include <vector>

#include "device/hid_backend.h"
#include "device/recording.h"
#include "sim/sim_instrument.h"

namespace qx14::testing {

class ReplayBackend : public HidBackend {
 public:
  // `name` goes into every failure (the file name). `sim` may be nullptr for a recording without
  // skip lines; it must outlive the backend's links.
  ReplayBackend(std::string name, Recording recording, sim::Instrument* sim);
  ~ReplayBackend() override;

  // Presents the instrument (QX-14 IDs) from the next scan on.
  void Plug();

  std::vector<HidPresentDevice> Scan() override;
  std::unique_ptr<HidLink> Connect(const HidPresentDevice& device) override;
  bool Physical() const override;
  void SetNoticeHandler(std::function<void()> handler) override;

  // Failures so far; after the first one the replay answers every transfer with a failure.
  const std::vector<std::string>& Failures() const;
  // Adds a failure for every recorded transfer that was not made; call when the actions are done.
  void Finish();
  // Index of the next recording item to be served (items.size() when all are served).
  std::size_t Cursor() const;
  int LineAtCursor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::function<void()> notice_;
  bool plugged_ = false;
};

// Turns runs of alike transactions (a SET and the GETs after it, all "ok", none with an action
// note inside) longer than 2 * keep + 8 into their first and last `keep` transactions and one
// skip line for the rest. Headers are written as "# key: value" lines before their items.
std::string CompactRecording(const Recording& recording, int keep);

// Collects transfers and notes into a Recording, without times.
class MemoryRecorder : public TransferRecorder {
 public:
  void Record(TransferDirection direction, const uint8_t* bytes, int size, TransferResult result,
              const std::string& reason) override;
  void Note(const std::string& text) override;
  Recording recording;

 private:
  std::string pending_action_;
};

}  // namespace qx14::testing

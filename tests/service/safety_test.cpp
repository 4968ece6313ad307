// Random fault schedules over complete update runs: whatever the instrument and the link do, the
// instrument is never left marked valid with firmware that is neither its old one nor the image,
// and the tool always ends idle or halted.
//
// QX14_SOAK_RUNS sets the number of runs, QX14_SAFETY_SEED the first run's seed; a failing run
// prints the seed that replays it alone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "firmware/image_store.h"
#include "service/instrument_session.h"
#include "service/update.h"
#include "sim/sim_backend.h"
#include "tests/service/sim_traffic.h"
#include "tests/support/session_rig.h"

namespace qx14::svctest {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Where a fault is armed: so many transfers after a landmark of the run.
enum class Landmark { Start, LastBackupRead, Chunk, LastCommit, ChecksumCommand };

struct Arm {
  Landmark landmark;
  int nth;     // for Chunk: which chunk, from 1
  int offset;  // transfers after the landmark's command report
  const sim::FaultKind* kind;
  int count;
  int echo_byte;
};

const char* Name(Landmark l) {
  switch (l) {
    case Landmark::Start: return "start";
    case Landmark::LastBackupRead: return "last backup read";
    case Landmark::Chunk: return "chunk";
    case Landmark::LastCommit: return "last commit";
    case Landmark::ChecksumCommand: return "checksum command";
  }
  return "?";
}

bool IsLandmark(const Arm& a, const Report& r, int chunks_seen) {
  switch (a.landmark) {
    case Landmark::Start: return false;
    case Landmark::LastBackupRead: return r[18] == cmdReadCell && Arg(r) == kSettingsCells - 1;
    case Landmark::Chunk: return r[18] == cmdLoadChunk && chunks_seen == a.nth;
    case Landmark::LastCommit: return r[18] == cmdCommitPage && r[1] == kPageCount - 1;
    case Landmark::ChecksumCommand: return r[18] == cmdImageCrc;
  }
  return false;
}

// A whole run is about 14,000 transfers: the poll, the backup (2,048 reads of three transfers),
// the stream (3,842 commands of two) and the finishing tick.
constexpr int kRunTransfers = 14000;

struct Schedule {
  uint32_t seed;
  bool starts_valid;
  bool retry_after_removal;
  bool meddle_in_boxes;
  std::vector<Arm> arms;

  std::string Describe() const {
    std::string s = "seed " + std::to_string(seed) + (starts_valid ? ", valid" : ", not valid") +
                    (retry_after_removal ? ", retry" : "") + (meddle_in_boxes ? ", meddle" : "") + ", arms:";
    for (const Arm& a : arms) {
      s += " " + std::string(a.kind->name) + "=" + std::to_string(a.count) + " at " + Name(a.landmark);
      if (a.landmark == Landmark::Chunk) s += " " + std::to_string(a.nth);
      s += "+" + std::to_string(a.offset);
      if (a.kind->field == &sim::Faults::corrupt_echoes) s += " (byte " + std::to_string(a.echo_byte) + ")";
      s += ";";
    }
    return s;
  }
};

// The fault kinds that the seeds kept below were drawn from. Kinds added to the table since are
// drawn after all of those arms, so that every seed keeps the schedule it had.
constexpr int kFirstDrawnKinds = 9;
static_assert(kFirstDrawnKinds <= static_cast<int>(std::size(sim::kFaultKinds)));

Schedule Draw(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto place = [&pick](Arm& a) {
    a.landmark = static_cast<Landmark>(pick(0, 4));
    switch (a.landmark) {
      case Landmark::Start: a.offset = pick(0, kRunTransfers); break;
      case Landmark::LastBackupRead: a.offset = pick(0, 6); break;  // the mark and its read-back
      case Landmark::Chunk:
        a.nth = pick(1, StreamEnd / kChunkSize);
        a.offset = pick(0, 4);
        break;
      case Landmark::LastCommit: a.offset = pick(0, 40); break;  // the finishing tick
      case Landmark::ChecksumCommand: a.offset = pick(0, 3); break;
    }
  };
  const auto size = [&pick](Arm& a) {
    a.count = a.kind->counted ? pick(1, 5) : pick(0, 3);
    a.echo_byte = pick(1, 18);
  };
  Schedule s;
  s.seed = seed;
  s.starts_valid = pick(0, 1) == 1;
  s.retry_after_removal = pick(0, 1) == 1;
  s.meddle_in_boxes = pick(0, 2) == 0;
  const int n = pick(1, 4);
  for (int i = 0; i < n; ++i) {
    Arm a{};
    place(a);
    a.kind = &sim::kFaultKinds[pick(0, kFirstDrawnKinds - 1)];
    size(a);
    s.arms.push_back(a);
  }
  // Each later kind joins one schedule in four.
  for (int k = kFirstDrawnKinds; k < static_cast<int>(std::size(sim::kFaultKinds)); ++k) {
    if (pick(0, 3) != 0) continue;
    Arm a{};
    place(a);
    a.kind = &sim::kFaultKinds[k];
    size(a);
    s.arms.push_back(a);
  }
  return s;
}

// Counts add up; a position (the vanish) is set.
void Apply(sim::Instrument& instrument, const Arm& a) {
  sim::Faults& f = instrument.faults;
  if (a.kind->counted) {
    f.*a.kind->field += a.count;
  } else {
    f.*a.kind->field = a.count;
  }
  if (a.kind->field == &sim::Faults::corrupt_echoes) f.corrupt_echo_byte = a.echo_byte;
}

// One run on fresh objects: a session attached through a controller and attacher of its own, and
// the instrument it plugs in.
class UpdateRun : testing::SessionRig<> {
 public:
  explicit UpdateRun(const Schedule& schedule) : schedule_(schedule), rng_(schedule.seed ^ 0x9E3779B9u) {
    QCoreApplication::processEvents();
    instrument_.SetCell(cellFirmwareValid, schedule.starts_valid ? kFirmwareValid : kFirmwareUpdating);
    old_flash_ = SentFlash(instrument_);
    for (const Arm& a : schedule_.arms) due_.push_back(a.landmark == Landmark::Start ? a.offset : -1);
    watch_ = instrument_.WatchTransfers([this](const sim::Transfer& t) { AfterTransfer(t); });
    if (schedule.meddle_in_boxes) {
      // What a box's event loop can deliver: any tick or click, and the removal of the instrument.
      panel.on_box = [this] {
        if (++boxes_ > 50) return;
        QCoreApplication::processEvents();
        switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
          case 0: session.StreamNextChunk(); break;
          case 1: session.FinishUpdate(); break;
          case 2: session.StartUpdate(); break;
          case 3: session.PollOnce(); break;
          default: break;
        }
      };
    }
  }

  ~UpdateRun() {
    watch_.Reset();
    Dismantle();  // before the instrument goes
  }

  void Go() {
    key_ = backend->Plug(&instrument_);
    QCoreApplication::processEvents();
    Attempt();
    if (::testing::Test::HasFatalFailure()) return;
    if (schedule_.retry_after_removal && session.CurrentDevice() == nullptr) {
      key_ = backend->Plug(&instrument_);
      QCoreApplication::processEvents();
      Attempt();
    }
    if (::testing::Test::HasFatalFailure()) return;
    // Halted or idle, the removal always brings the poll back.
    backend->Unplug(key_);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Idle()) << "after removal";
  }

 private:
  bool Idle() const {
    return panel.Running(SessionTimer::Poll) && !panel.Running(SessionTimer::Stream) &&
           !panel.Running(SessionTimer::Finish);
  }

  // Locates the landmarks as their command reports pass and arms each fault when it is due.
  void AfterTransfer(const sim::Transfer& t) {
    ++transfers_;
    if (t.kind == sim::Transfer::Set && t.ok) {
      if (t.bytes[18] == cmdLoadChunk) ++chunks_;
      for (size_t i = 0; i < due_.size(); ++i) {
        if (due_[i] < 0 && IsLandmark(schedule_.arms[i], t.bytes, chunks_)) due_[i] = transfers_ + schedule_.arms[i].offset;
      }
    }
    for (size_t i = 0; i < due_.size(); ++i) {
      if (due_[i] >= 0 && due_[i] <= transfers_) {
        Apply(instrument_, schedule_.arms[i]);
        due_[i] = std::numeric_limits<int>::max();  // once
      }
    }
  }

  void Attempt() {
    // A few poll ticks, as the user would wait for the button.
    for (int i = 0; i < 3 && !panel.update_enabled; ++i) {
      session.PollOnce();
      QCoreApplication::processEvents();
    }
    if (panel.update_enabled) session.StartUpdate();
    int ticks = 0;
    for (;;) {
      QCoreApplication::processEvents();
      if (panel.Running(SessionTimer::Stream)) {
        session.StreamNextChunk();
      } else if (panel.Running(SessionTimer::Finish)) {
        session.FinishUpdate();
      } else {
        break;
      }
      ASSERT_LT(++ticks, 20000) << "the run never ends";
    }
    QCoreApplication::processEvents();
    Check();
  }

  void Check() {
    const bool t1 = panel.Running(SessionTimer::Poll);
    EXPECT_FALSE(panel.Running(SessionTimer::Stream));
    EXPECT_FALSE(panel.Running(SessionTimer::Finish));
    (void)t1;  // idle (the poll timer) and halted (no timer) are both allowed
    if (instrument_.Cell(cellFirmwareValid) == kFirmwareValid) {
      const QByteArray flash = SentFlash(instrument_);
      EXPECT_TRUE(flash == image_ || flash == old_flash_)
          << "marked valid with firmware that is neither the image nor the old one";
    }
  }

  const Schedule& schedule_;
  std::mt19937 rng_;
  sim::Instrument instrument_;
  sim::Instrument::Subscription watch_;
  std::string key_;
  QByteArray old_flash_;
  const QByteArray image_ = ImageInTransmissionOrder().left(StreamEnd);
  int transfers_ = 0;
  int chunks_ = 0;
  std::vector<int> due_;  // transfer count at which each arm strikes; -1 until its landmark passed
  int boxes_ = 0;
};

void RunSchedule(const Schedule& schedule) {
  UpdateRun run(schedule);  // every run on fresh objects
  run.Go();
}

TEST(SafetyTest, RandomFaultSchedulesNeverLeaveABadFirmwareMarkedValid) {
  const int runs = EnvInt("QX14_SOAK_RUNS", 200);
  const auto first_seed = static_cast<uint32_t>(EnvInt("QX14_SAFETY_SEED", 1));
  for (int i = 0; i < runs; ++i) {
    const Schedule schedule = Draw(first_seed + static_cast<uint32_t>(i));
    SCOPED_TRACE(schedule.Describe() + " -- replay: QX14_SAFETY_SEED=" + std::to_string(schedule.seed) +
                 " QX14_SOAK_RUNS=1");
    RunSchedule(schedule);
    if (::testing::Test::HasFailure()) break;  // the first failing seed is the one to replay
  }
}

// Seeds beyond the default runs that a longer soak found to catch a real fault, run every time.
struct KeptSeed {
  const char* name;  // what the seed catches
  uint32_t seed;
  friend void PrintTo(const KeptSeed& k, std::ostream* os) { *os << "seed " << k.seed; }
};

class KeptSeeds : public ::testing::TestWithParam<KeptSeed> {};

TEST_P(KeptSeeds, NeverLeavesABadFirmwareMarkedValid) {
  const Schedule schedule = Draw(GetParam().seed);
  SCOPED_TRACE(schedule.Describe());
  RunSchedule(schedule);
}

INSTANTIATE_TEST_SUITE_P(
    Soak, KeptSeeds,
    ::testing::Values(
        // Streaming starts although the "updating" mark did not stick: without its read-back these
        // end with half-written firmware marked valid.
        KeptSeed{"mark_lost", 2349}, KeptSeed{"mark_lost", 2418}, KeptSeed{"mark_lost", 3648},
        KeptSeed{"mark_lost", 3654}, KeptSeed{"mark_lost", 4672}),
    [](const ::testing::TestParamInfo<KeptSeed>& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.param.seed);
    });

}  // namespace
}  // namespace qx14::svctest

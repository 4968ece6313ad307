// Attachment: which device is the instrument, what the log, the caption, the timers and the progress
// show.

#include "service/attach.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "service/instrument_session.h"
#include "service/poll.h"
#include "sim/sim_backend.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_panel.h"
#include "tests/support/named_devices.h"
#include "tests/support/param_name.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/session_rig.h"
#include "tests/support/warning_catcher.h"

namespace qx14 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Deliver;
using testing::ScriptedBackend;
using testing::WarningCatcher;

const QString kAttached = QStringLiteral("Пинцет QX-14 подключен");
const QString kDetached = QStringLiteral("Пинцет QX-14 отключен");
const QString kCaption = QStringLiteral("Прошивка версии ") + QString::fromLatin1(ImageVersion) +
                         QStringLiteral(" для пинцет QX-14");

// Records the order of the timer and progress-bar calls as well.
class RecordingPanel : public testing::FakePanel {
 public:
  void Start(SessionTimer t) override {
    calls.push_back("start " + Name(t));
    FakePanel::Start(t);
  }
  void Stop(SessionTimer t) override {
    calls.push_back("stop " + Name(t));
    FakePanel::Stop(t);
  }
  void SetProgressPosition(int pos) override {
    calls.push_back("progress " + std::to_string(pos));
    FakePanel::SetProgressPosition(pos);
  }
  std::vector<std::string> calls;

 private:
  static std::string Name(SessionTimer t) {
    switch (t) {
      case SessionTimer::Poll: return "poll";
      case SessionTimer::Stream: return "stream";
      case SessionTimer::Finish: return "finish";
    }
    return "?";
  }
};

// A controller on the simulated backend whose events go to a session through a bound attacher,
// with devices plugged by name. The rig goes first: its controller holds the named instruments.
class Attach : public ::testing::Test, public testing::NamedDevices, public testing::SessionRig<RecordingPanel> {
 protected:
  Attach() { sim = backend; }
  ~Attach() override {
    if (attacher) attacher->LetGo();
  }

  HidDevice* Find(const std::string& name) const { return FindIn(*controller, name); }
};

// ---- What plugging and unplugging shows ----

struct Round {
  std::vector<std::string> actions;
  std::vector<char> lines;  // '+' attached, '-' detached: the log lines this round adds
};
struct AttachCase {
  const char* name;
  std::vector<Round> rounds;  // the first one happens before the event loop runs
  const char* current;        // the session's attached device at the end ("" none)
  bool caption_set;
  friend void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }
};

class Attachment : public Attach, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(Attachment, LogCaptionAndCurrentDevice) {
  WarningCatcher warnings;
  int round = 0;
  for (const Round& r : GetParam().rounds) {
    for (const std::string& a : r.actions) Act(a);
    panel.log.clear();
    Deliver();
    QStringList expected;
    for (char c : r.lines) expected.push_back(c == '+' ? kAttached : kDetached);
    EXPECT_EQ(panel.log, expected) << "round " << round;
    ++round;
  }
  EXPECT_EQ(session.CurrentDevice(), Find(GetParam().current));
  if (session.CurrentDevice()) {
    EXPECT_TRUE(session.CurrentDevice()->IsCheckedOut());
  }
  EXPECT_EQ(panel.caption, GetParam().caption_set ? kCaption : QString());
  EXPECT_TRUE(warnings.warnings.isEmpty()) << warnings.warnings.join("\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Attach, Attachment,
    ::testing::Values(
        AttachCase{"InstrumentPresentAtStart", {{{"+A"}, {'+'}}}, "A", true},
        AttachCase{"StartedWithoutInstrument", {{{}, {}}}, "", false},
        AttachCase{"PluggedAfterStart", {{{}, {}}, {{"+A"}, {'+'}}}, "A", true},
        AttachCase{"Unplugged", {{{"+A"}, {'+'}}, {{"-A"}, {'-'}}}, "", true},
        AttachCase{"OtherDeviceWhileAttached", {{{"+A"}, {'+'}}, {{"+M"}, {'+'}}, {{"-M"}, {'+'}}}, "A", true},
        AttachCase{"OtherDeviceWithoutInstrument", {{{"+M"}, {}}, {{"-M"}, {}}}, "", false},
        // Both IDs must match: a device that shares only one of them is not the instrument, even
        // when it answers like one.
        AttachCase{"InstrumentVendorOtherProduct", {{{"+V"}, {}}, {{"-V"}, {}}}, "", false},
        AttachCase{"OtherVendorInstrumentProduct", {{{"+P"}, {}}, {{"-P"}, {}}}, "", false},
        AttachCase{"OneIdMatchingWhileAttached", {{{"+A"}, {'+'}}, {{"+V", "+P"}, {'+'}}}, "A", true},
        AttachCase{"TwoInstrumentsLastOneStays", {{{"+A", "+B"}, {'+', '+'}}}, "B", true},
        AttachCase{"UnplugTheInstrumentNotAttached", {{{"+A", "+B"}, {'+', '+'}}, {{"-A"}, {'+'}}}, "B", true},
        AttachCase{"UnplugTheAttachedOneOfTwo", {{{"+A", "+B"}, {'+', '+'}}, {{"-B"}, {'-', '+'}}}, "A", true},
        AttachCase{"PlugUnplugCycles",
                   {{{"+A"}, {'+'}}, {{"-A"}, {'-'}}, {{"+B"}, {'+'}}, {{"-B"}, {'-'}}, {{"+C"}, {'+'}}},
                   "C",
                   true},
        AttachCase{"UnidentifiableDeviceIsSkippedSilently", {{{"?U"}, {}}, {{"+A", "-U"}, {'+'}}}, "A", true}),
    qx14::testing::RowName());

TEST_F(Attach, RemovalStopsTheUpdateAndResetsTheProgressInOrder) {
  Act("+A");
  Deliver();
  // An update is streaming.
  panel.timers = {false, true, false};
  panel.progress_pos = 57;
  panel.status = "status";
  panel.update_enabled = true;
  panel.calls.clear();

  Act("-A");
  Deliver();
  EXPECT_THAT(panel.calls, ElementsAre("start poll", "stop finish", "stop stream", "progress 0"));
  EXPECT_EQ(panel.timers, (std::array<bool, 3>{true, false, false}));
  EXPECT_EQ(panel.caption, kCaption);
  EXPECT_EQ(panel.status, "status");
  EXPECT_TRUE(panel.update_enabled);
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_EQ(session.ModelText, "14") << "kept after the instrument went";
}

TEST_F(Attach, ReattachmentLeavesARunningUpdateAlone) {
  Act("+A");
  Deliver();
  HidDevice* a = session.CurrentDevice();
  panel.timers = {false, true, false};
  panel.progress_pos = 57;
  panel.calls.clear();

  for (const char* other : {"+M", "-M"}) {
    Act(other);
    Deliver();
  }
  EXPECT_TRUE(panel.calls.empty());
  EXPECT_EQ(panel.timers, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(panel.progress_pos, 57);
  EXPECT_EQ(session.CurrentDevice(), a);
}

TEST_F(Attach, EveryAttachmentReloadsTheWorkImage) {
  ImageWorkCopy& image = session.Image();
  image.LoadWorkImage();
  std::vector<uint8_t> loaded(image.WorkImage, image.WorkImage + kImageSize);
  for (const char* step : {"+A", "+M"}) {
    image.WorkImage[0] ^= 0xFF;
    image.WorkImage[kImageSize - 1] ^= 0xFF;
    Act(step);
    Deliver();
    EXPECT_EQ(std::memcmp(image.WorkImage, loaded.data(), kImageSize), 0) << step;
  }
  image.WorkImage[0] ^= 0xFF;
  Act("-A");
  Deliver();
  EXPECT_NE(image.WorkImage[0], loaded[0]) << "a removal does not reload";
}

TEST_F(Attach, LettingGoForgetsTheInstrument) {
  Act("+A");
  Deliver();
  ASSERT_NE(session.CurrentDevice(), nullptr);
  attacher->LetGo();
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  panel.log.clear();
  Act("-A");
  Deliver();
  EXPECT_FALSE(panel.log.contains(kDetached)) << "the tool no longer holds it";
  EXPECT_EQ(controller->Devices().size(), 1u) << "the checked-out object stays with the controller";
}

TEST_F(Attach, UnpluggedObjectsStayWithTheControllerUntilItGoes) {
  for (const char* step : {"+A", "-A", "+B", "-B", "+C", "-C"}) {
    Act(step);
    Deliver();
  }
  ASSERT_EQ(controller->Devices().size(), 3u);
  for (const auto& d : controller->Devices()) {
    EXPECT_FALSE(d->IsPluggedIn());
    EXPECT_TRUE(d->IsCheckedOut());
  }
  Act("+D");
  Deliver();
  ASSERT_NE(session.CurrentDevice(), nullptr);
  // The attacher must go before its controller; going, it leaves no instrument attached.
  attacher.reset();
  controller.reset();
  EXPECT_EQ(session.CurrentDevice(), nullptr) << "no instrument outlives its controller";
}

// ---- Only one chosen instrument ----

struct OnlyCase {
  const char* name;
  const char* only;  // the instrument that may be attached ("" none)
  friend void PrintTo(const OnlyCase& c, std::ostream* os) { *os << c.name; }
};

class AttachOnly : public Attach, public ::testing::WithParamInterface<OnlyCase> {};

// With a choice made, no other instrument is attached: not at the start, not at a device change,
// not when the chosen one goes.
TEST_P(AttachOnly, NoOtherInstrumentIsEverAttached) {
  const std::string only = GetParam().only;
  Act("+A");
  Act("+B");
  attacher->AttachOnly(only.empty() ? std::string() : keys.at(only));
  Deliver();
  EXPECT_EQ(session.CurrentDevice(), Find(only));
  EXPECT_EQ(panel.log, only.empty() ? QStringList{} : QStringList{kAttached});
  for (const char* other : {"+M", "-M"}) {
    Act(other);
    Deliver();
    EXPECT_EQ(session.CurrentDevice(), Find(only)) << other;
  }
  if (!only.empty()) {
    Act("-" + only);
    Deliver();
    EXPECT_EQ(session.CurrentDevice(), nullptr) << "the other instrument is still plugged in";
  }
}

INSTANTIATE_TEST_SUITE_P(Attach, AttachOnly,
                         ::testing::Values(OnlyCase{"First", "A"}, OnlyCase{"Second", "B"}, OnlyCase{"None", ""}),
                         qx14::testing::RowName());

// ---- No permission to open the instrument ----

const QStringList kHint = LogLines(kAccessHintLines);
const QString kConnect = QString::fromUtf8(kTextConnect);
const QString kNoAccess = QString::fromUtf8(kTextNoAccess);
constexpr char kDenied[] = "open /dev/hidraw3: Permission denied";

// A bound controller on a scripted backend whose instrument the user may not open; the warnings
// are caught from before the controller is made until it has gone.
class NoPermission : public ::testing::Test,
                     public WarningCatcher,
                     public testing::SessionRig<testing::FakePanel, ScriptedBackend> {
 protected:
  ~NoPermission() override { attacher->LetGo(); }

  std::shared_ptr<testing::ScriptedDevice> PlugDenied(const std::string& key) {
    auto d = backend->Add(key, kInstrumentVendorId, kInstrumentProductId);
    d->open_status = OpenStatus::AccessDenied;
    d->open_error = kDenied;
    return d;
  }
  void Notice() {
    backend->Notify();
    Deliver();
  }
  // Poll ticks while detached with the denied instrument plugged in: each only says that there is
  // no access to it.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      panel.status.clear();
      session.PollOnce();
      EXPECT_EQ(panel.status, kNoAccess);
    }
  }
};

TEST_F(NoPermission, StaysDetachedWithOneHintPerPlug) {
  auto dev = PlugDenied("/sys/class/hidraw/hidraw3");
  Deliver();
  EXPECT_EQ(panel.log, kHint);
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_TRUE(controller->Devices().empty());

  // Ticks, notices without change, another device coming and going: nothing more is said.
  Ticks(5);
  Notice();
  Ticks(2);
  backend->Add("/sys/class/hidraw/hidraw4", 0x046D, 0xC077);
  Notice();
  Ticks(2);
  backend->Remove("/sys/class/hidraw/hidraw4");
  Notice();
  Notice();
  Ticks(2);
  EXPECT_EQ(panel.log, kHint);
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_EQ(dev->transfers, 0);
  EXPECT_FALSE(dev->open);
  EXPECT_GE(dev->opens, 5) << "tried again at every notice";

  // Each new plug, under the same key or another one, says it once more.
  for (const char* key : {"/sys/class/hidraw/hidraw3", "/sys/class/hidraw/hidraw5"}) {
    SCOPED_TRACE(key);
    backend->Remove(dev->info.key);
    Notice();
    panel.log.clear();
    dev = PlugDenied(key);
    Notice();
    Notice();
    Ticks(2);
    EXPECT_EQ(panel.log, kHint);
    EXPECT_EQ(dev->transfers, 0);
  }
  ASSERT_EQ(warnings.size(), 3);
  EXPECT_THAT(warnings[0].toStdString(), HasSubstr(kDenied));
}

TEST_F(NoPermission, AttachesAtTheNoticeAfterAccessIsGranted) {
  auto dev = PlugDenied("/sys/class/hidraw/hidraw3");
  Deliver();
  Ticks(2);
  ASSERT_EQ(panel.log, kHint);

  // The rule gives access; nothing happens before the "change" notice that comes with it.
  dev->open_status = OpenStatus::Ok;
  Ticks(1);
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  Notice();
  EXPECT_EQ(panel.log, kHint + QStringList{kAttached});
  ASSERT_NE(session.CurrentDevice(), nullptr);
  EXPECT_EQ(session.CurrentDevice()->Key(), "/sys/class/hidraw/hidraw3");
  EXPECT_EQ(panel.caption, kCaption);

  panel.status.clear();
  session.PollOnce();
  EXPECT_GT(dev->transfers, 0) << "the poll talks to it";
  EXPECT_NE(panel.status, kConnect);
}

// Only an instrument the user may not open gets the hint; every other create error is silent.
struct HintCase {
  const char* name;
  uint16_t vendor_id;
  uint16_t product_id;
  OpenStatus status;
  bool identified;
  bool hint;
  friend void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }
};

class HintFor : public NoPermission, public ::testing::WithParamInterface<HintCase> {};

TEST_P(HintFor, CreateError) {
  const HintCase& p = GetParam();
  auto dev = backend->Add("/sys/class/hidraw/hidraw3", p.vendor_id, p.product_id);
  dev->open_status = p.status;
  dev->open_error = p.status == OpenStatus::AccessDenied ? kDenied : "open /dev/hidraw3: No such device";
  dev->unidentified_scans = p.identified ? 0 : 1000;
  Deliver();
  Notice();
  EXPECT_EQ(panel.log, p.hint ? kHint : QStringList{});
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_TRUE(controller->Devices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Attach, HintFor,
    ::testing::Values(
        HintCase{"InstrumentDenied", kInstrumentVendorId, kInstrumentProductId, OpenStatus::AccessDenied, true, true},
        HintCase{"ForeignDeviceDenied", 0x046D, 0xC077, OpenStatus::AccessDenied, true, false},
        HintCase{"SameVendorOtherProductDenied", kInstrumentVendorId, 0xF539, OpenStatus::AccessDenied, true, false},
        HintCase{"InstrumentOtherOpenFailure", kInstrumentVendorId, kInstrumentProductId, OpenStatus::Failed, true,
                 false},
        HintCase{"UnidentifiedDevice", kInstrumentVendorId, kInstrumentProductId, OpenStatus::AccessDenied, false,
                 false}),
    qx14::testing::RowName());

// ---- The instrument lock ----

// A guard that answers as it is told and remembers what it was asked.
class ScriptedGuard : public InstrumentGuard {
 public:
  LockResult Acquire(const std::string& key, const std::string& node, std::string* error) override {
    asked.push_back(key + " " + node);
    const auto it = results.find(key);
    const LockResult answer = it == results.end() ? result : it->second;
    if (answer != LockResult::Held && error) *error = reason;
    return answer;
  }
  void Release(const std::string& key) override { released.push_back(key); }

  LockResult result = LockResult::Held;
  std::map<std::string, LockResult> results;  // by key, instead of `result`
  std::string reason;
  std::vector<std::string> asked;
  std::vector<std::string> released;
};

// A lock is held only for the attached instrument: given back when another one is attached, when
// the instrument goes, when the attacher lets go and when the guard changes.
class AttachGuarded : public Attach {
 protected:
  AttachGuarded() { attacher->SetGuard(&guard); }
  ~AttachGuarded() override {
    if (attacher) attacher->SetGuard(nullptr);
  }
  ScriptedGuard guard;
};

TEST_F(AttachGuarded, OnlyTheAttachedInstrumentKeepsItsLock) {
  Act("+A");
  Act("+B");
  Deliver();
  EXPECT_EQ(session.CurrentDevice(), Find("B"));
  EXPECT_THAT(guard.released, ElementsAre(keys.at("A")));

  Act("-B");
  Deliver();
  EXPECT_EQ(session.CurrentDevice(), Find("A"));
  EXPECT_THAT(guard.released, ElementsAre(keys.at("A"), keys.at("B")));

  attacher->LetGo();
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_THAT(guard.released, ElementsAre(keys.at("A"), keys.at("B"), keys.at("A")));

  Act("-A");
  Act("+C");
  Deliver();
  ASSERT_EQ(session.CurrentDevice(), Find("C"));
  attacher->SetGuard(nullptr);
  EXPECT_THAT(guard.released, ElementsAre(keys.at("A"), keys.at("B"), keys.at("A"), keys.at("C")));
}

// An instrument found busy is tried again at the retry's tick once its lock is free, but never
// while another one is attached: switching to it would end that one's run (at 136 in an update).
TEST_F(AttachGuarded, TheBusyRetryAttachesOnlyWhileNoInstrumentIs) {
  struct Case {
    const char* what;
    bool a_attached;   // A is attached before B comes
    const char* then;  // the attached one after the tick
    size_t asked;      // how often the tick asked for a lock
  };
  const Case cases[] = {
      {"nothing attached: B is attached", false, "B", 1},
      {"A attached: B is left alone", true, "A", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.a_attached) {
      Act("+A");
      Deliver();
      ASSERT_EQ(session.CurrentDevice(), Find("A"));
    }
    const std::string b = Act("+B");
    guard.results[b] = LockResult::Busy;
    Deliver();
    ASSERT_EQ(session.CurrentDevice(), c.a_attached ? Find("A") : nullptr);
    ASSERT_GE(panel.log.size(), 2);
    ASSERT_EQ(panel.log.mid(panel.log.size() - 2), LogLines(kTextInstrumentBusyLines));

    // B's lock is free now; the retry's tick comes.
    guard.results.erase(b);
    const size_t asked = guard.asked.size();
    guard.released.clear();
    attacher->RetryBusy();
    Deliver();

    EXPECT_EQ(session.CurrentDevice(), Find(c.then));
    ASSERT_EQ(guard.asked.size() - asked, c.asked);
    if (c.asked > 0) {
      EXPECT_EQ(guard.asked.back(), b + " ");
    }
    EXPECT_THAT(guard.released, ElementsAre()) << "the attached one keeps its lock";

    if (c.a_attached) Act("-A");
    Act("-B");
    Deliver();
    ASSERT_EQ(session.CurrentDevice(), nullptr);
  }
}

struct LockCase {
  const char* name;
  LockResult result;
  QStringList log;       // after several device changes
  int warnings;          // of the lock, each with its reason
  friend void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }
};

class Locked : public NoPermission, public ::testing::WithParamInterface<LockCase> {
 protected:
  Locked() { attacher->SetGuard(&guard); }
  ~Locked() override { attacher->SetGuard(nullptr); }
  ScriptedGuard guard;
};

// Another holder is said once, in the log; a lock that could not be taken at all says its reason
// as a warning, and is never called busy.
TEST_P(Locked, TheLogSaysBusyOnlyForAnotherHolder) {
  const LockCase& c = GetParam();
  guard.result = c.result;
  guard.reason = "open /dev/hidraw3: Input/output error";
  auto dev = backend->Add("/sys/class/hidraw/hidraw3", kInstrumentVendorId, kInstrumentProductId);
  dev->info.node = "/dev/hidraw3";
  Deliver();
  // Device changes that try the instrument again.
  for (int i = 0; i < 3; ++i) {
    backend->Add("/sys/class/hidraw/hidraw4", 0x046D, 0xC077);
    Notice();
    backend->Remove("/sys/class/hidraw/hidraw4");
    Notice();
  }
  EXPECT_EQ(session.CurrentDevice(), nullptr);
  EXPECT_EQ(panel.log, c.log);
  ASSERT_EQ(warnings.size(), static_cast<size_t>(c.warnings)) << warnings.join("\n").toStdString();
  for (const QString& w : warnings) EXPECT_THAT(w.toStdString(), HasSubstr(guard.reason));
  // The lock is asked for on the instrument's node.
  ASSERT_FALSE(guard.asked.empty());
  EXPECT_EQ(guard.asked.front(), "/sys/class/hidraw/hidraw3 /dev/hidraw3");
  EXPECT_EQ(dev->transfers, 0);

  // Once the lock can be taken, the next device change attaches the instrument.
  guard.result = LockResult::Held;
  backend->Add("/sys/class/hidraw/hidraw4", 0x046D, 0xC077);
  Notice();
  ASSERT_NE(session.CurrentDevice(), nullptr);
  EXPECT_EQ(panel.log.back(), kAttached);
}

INSTANTIATE_TEST_SUITE_P(Attach, Locked,
                         ::testing::Values(LockCase{"Busy", LockResult::Busy, LogLines(kTextInstrumentBusyLines), 0},
                                           LockCase{"Failed", LockResult::Failed, {}, 1}),
                         qx14::testing::RowName());

}  // namespace
}  // namespace qx14

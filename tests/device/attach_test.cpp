// Attachment: which device is the instrument, what the log, the caption, the timers and Pr1 show.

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
#include "sim/sim_backend.h"
#include "tests/device/event_recorder.h"
#include "tests/device/scripted_backend.h"
#include "tests/support/fake_panel.h"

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
// Built from ImageVersion, so the expected caption follows the firmware version the tool carries.
const QString kCaption = QStringLiteral("Прошивка версии ") + QString::fromLatin1(ImageVersion) +
                         QStringLiteral(" для пинцет QX-14");

// Records the order of the timer and progress-bar calls as well.
class RecordingPanel : public testing::FakePanel {
 public:
  // Each override notes the call first and then forwards to FakePanel, so a test can check both
  // the order in calls and the resulting state in timers and progress_pos.
  void StartTimer(FormTimer t) override {
    calls.push_back("start " + Name(t));
    FakePanel::StartTimer(t);
  }
  void StopTimer(FormTimer t) override {
    calls.push_back("stop " + Name(t));
    FakePanel::StopTimer(t);
  }
  void SetProgressPosition(int pos) override {
    calls.push_back("Pr1 " + std::to_string(pos));
    FakePanel::SetProgressPosition(pos);
  }
  std::vector<std::string> calls;

 private:
  // Enum values count from zero and timer names from one: value 1 reads "Timer2".
  static std::string Name(FormTimer t) { return "Timer" + std::to_string(static_cast<int>(t) + 1); }
};

// The window's controller on the simulated backend, bound as the window binds it. Names starting
// with 'M' are another HID device (a mouse), '?' marks an unidentifiable device.
class Attach : public ::testing::Test {
 protected:
  // The raw pointer is taken before the move, because HID owns the backend afterwards and the
  // tests still need it to plug and unplug.
  Attach() {
    auto backend = std::make_unique<sim::SimBackend>();
    sim = backend.get();
    HID = std::make_unique<HidDeviceController>(std::move(backend));
    BindInstrumentHandlers(*HID);
  }
  // Runs before the members are destroyed, so CurrentDevice, which is not part of the fixture, is
  // let go while HID still exists.
  ~Attach() override { FormClose(); }

  // The first character is the verb and the rest the name: "+A" plugs in a new instrument, "+M" a
  // mouse, "?U" an unidentifiable device. Anything else unplugs, and keys.at throws for a name
  // that was never plugged in.
  void Act(const std::string& action) {
    const std::string name = action.substr(1);
    if (action[0] == '+') {
      keys[name] = name[0] == 'M' ? sim->Plug(nullptr, 0x046D, 0xC077) : sim->Plug(&instruments.emplace_back());
    } else if (action[0] == '?') {
      keys[name] = sim->PlugUnidentifiable("HID_ID: missing");
    } else {
      sim->Unplug(keys.at(name));
    }
  }
  // An empty name gives null, which lets a case with no instrument be compared directly with
  // CurrentDevice. Names stay in keys after an unplug, so only the controller's list decides
  // whether a device is found.
  HidDevice* Find(const std::string& name) const {
    if (name.empty()) return nullptr;
    for (const auto& d : HID->Devices()) {
      if (d->Key() == keys.at(name)) return d.get();
    }
    return nullptr;
  }

  RecordingPanel form;
  // A deque, because the backend is handed the address of each element and emplace_back must not
  // move the earlier ones. It is declared before HID and so destroyed after it: the backend goes
  // before the instruments it was given.
  std::deque<sim::Instrument> instruments;
  // Borrowed from HID; not to be used once HID has been reset.
  sim::SimBackend* sim = nullptr;
  std::unique_ptr<HidDeviceController> HID;
  std::map<std::string, std::string> keys;
};

// ---- What plugging and unplugging shows ----

struct Round {
  std::vector<std::string> actions;
  std::vector<char> lines;  // '+' attached, '-' detached: the log lines this round adds
};
struct AttachCase {
  const char* name;
  std::vector<Round> rounds;  // the first one happens before the event loop runs
  const char* current;        // who is CurrentDevice at the end ("" none)
  // Stays true after a removal: the caption set by the first attachment is not taken back.
  bool caption_set;
  friend void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }
};

class Attachment : public Attach, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(Attachment, LogCaptionAndCurrentDevice) {
  WarningCatcher warnings;
  int round = 0;
  for (const Round& r : GetParam().rounds) {
    for (const std::string& a : r.actions) Act(a);
    // Cleared between the actions and Deliver, so the comparison covers only the lines this
    // round's delivery adds.
    form.log.clear();
    Deliver();
    QStringList expected;
    for (char c : r.lines) expected.push_back(c == '+' ? kAttached : kDetached);
    EXPECT_EQ(form.log, expected) << "round " << round;
    ++round;
  }
  EXPECT_EQ(CurrentDevice, Find(GetParam().current));
  if (CurrentDevice) {
    EXPECT_TRUE(CurrentDevice->IsCheckedOut());
  }
  EXPECT_EQ(form.caption, GetParam().caption_set ? kCaption : QString());
  EXPECT_TRUE(warnings.warnings.isEmpty()) << warnings.warnings.join("\n").toStdString();
}

// A device change attaches the instrument again, even when the change concerns another device:
// "+M" beside an attached A logs a further '+'. With A and B plugged in together both are logged
// and B, the later one, is kept. Unplugging B then gives '-' for the loss and '+' for A, which is
// still present; unplugging A instead gives just '+' for B.
INSTANTIATE_TEST_SUITE_P(
    Attach, Attachment,
    ::testing::Values(
        AttachCase{"InstrumentPresentAtStart", {{{"+A"}, {'+'}}}, "A", true},
        AttachCase{"StartedWithoutInstrument", {{{}, {}}}, "", false},
        AttachCase{"PluggedAfterStart", {{{}, {}}, {{"+A"}, {'+'}}}, "A", true},
        AttachCase{"Unplugged", {{{"+A"}, {'+'}}, {{"-A"}, {'-'}}}, "", true},
        AttachCase{"OtherDeviceWhileAttached", {{{"+A"}, {'+'}}, {{"+M"}, {'+'}}, {{"-M"}, {'+'}}}, "A", true},
        AttachCase{"OtherDeviceWithoutInstrument", {{{"+M"}, {}}, {{"-M"}, {}}}, "", false},
        AttachCase{"TwoInstrumentsLastOneStays", {{{"+A", "+B"}, {'+', '+'}}}, "B", true},
        AttachCase{"UnplugTheInstrumentNotAttached", {{{"+A", "+B"}, {'+', '+'}}, {{"-A"}, {'+'}}}, "B", true},
        AttachCase{"UnplugTheAttachedOneOfTwo", {{{"+A", "+B"}, {'+', '+'}}, {{"-B"}, {'-', '+'}}}, "A", true},
        AttachCase{"PlugUnplugCycles",
                   {{{"+A"}, {'+'}}, {{"-A"}, {'-'}}, {{"+B"}, {'+'}}, {{"-B"}, {'-'}}, {{"+C"}, {'+'}}},
                   "C",
                   true},
        AttachCase{"UnidentifiableDeviceIsSkippedSilently", {{{"?U"}, {}}, {{"+A", "-U"}, {'+'}}}, "A", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Attach, RemovalStopsTheUpdateAndResetsTheProgressInOrder) {
  Act("+A");
  Deliver();
  // An update is streaming.
  form.timers = {false, true, false};
  form.progress_pos = 57;
  form.status = "status";
  form.update_enabled = true;
  // Drops the calls made by the attachment, so the exact list below holds the removal's calls
  // alone.
  form.calls.clear();

  Act("-A");
  Deliver();
  EXPECT_THAT(form.calls, ElementsAre("start Timer1", "stop Timer3", "stop Timer2", "Pr1 0"));
  EXPECT_EQ(form.timers, (std::array<bool, 3>{true, false, false}));
  EXPECT_EQ(form.caption, kCaption);
  EXPECT_EQ(form.status, "status");
  EXPECT_TRUE(form.update_enabled);
  EXPECT_EQ(CurrentDevice, nullptr);
  EXPECT_EQ(ModelText, "14") << "kept after the instrument went";
}

// Another device coming or going attaches the instrument again, as the extra log lines in the
// table show. That must not restart timers or reset the progress, or plugging in a mouse would
// disturb a running update.
TEST_F(Attach, ReattachmentLeavesARunningUpdateAlone) {
  Act("+A");
  Deliver();
  HidDevice* a = CurrentDevice;
  form.timers = {false, true, false};
  form.progress_pos = 57;
  form.calls.clear();

  for (const char* other : {"+M", "-M"}) {
    Act(other);
    Deliver();
  }
  EXPECT_TRUE(form.calls.empty());
  EXPECT_EQ(form.timers, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(form.progress_pos, 57);
  EXPECT_EQ(CurrentDevice, a);
}

TEST_F(Attach, EveryAttachmentReloadsTheWorkImage) {
  LoadWorkImage();
  std::vector<uint8_t> loaded(WorkImage, WorkImage + kImageSize);
  for (const char* step : {"+A", "+M"}) {
    // The first and last bytes are both spoilt, so a reload that covers only part of the image
    // fails the comparison.
    WorkImage[0] ^= 0xFF;
    WorkImage[kImageSize - 1] ^= 0xFF;
    Act(step);
    Deliver();
    EXPECT_EQ(std::memcmp(WorkImage, loaded.data(), kImageSize), 0) << step;
  }
  WorkImage[0] ^= 0xFF;
  Act("-A");
  Deliver();
  EXPECT_NE(WorkImage[0], loaded[0]) << "a removal does not reload";
}

TEST_F(Attach, FormCloseForgetsTheInstrument) {
  Act("+A");
  Deliver();
  ASSERT_NE(CurrentDevice, nullptr);
  FormClose();
  EXPECT_EQ(CurrentDevice, nullptr);
  form.log.clear();
  Act("-A");
  Deliver();
  EXPECT_FALSE(form.log.contains(kDetached)) << "the tool no longer holds it";
  // Unplugging does not delete an object that is checked out, so the list still has one entry.
  EXPECT_EQ(HID->Devices().size(), 1u) << "the checked-out object stays with the controller";
}

TEST_F(Attach, UnpluggedObjectsStayWithTheControllerUntilItGoes) {
  for (const char* step : {"+A", "-A", "+B", "-B", "+C", "-C"}) {
    Act(step);
    Deliver();
  }
  ASSERT_EQ(HID->Devices().size(), 3u);
  for (const auto& d : HID->Devices()) {
    EXPECT_FALSE(d->IsPluggedIn());
    EXPECT_TRUE(d->IsCheckedOut());
  }
  // D is left attached on purpose: the reset below destroys the object CurrentDevice points to, so
  // the pointer has to be null afterwards.
  Act("+D");
  Deliver();
  ASSERT_NE(CurrentDevice, nullptr);
  HID.reset();
  EXPECT_EQ(CurrentDevice, nullptr) << "no instrument outlives its controller";
}

// ---- No permission to open the instrument ----

struct AccessCase {
  const char* name;
  OpenStatus status;
  const char* error;
  bool hint;
  friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class AccessHint : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessHint, OncePerAttachmentWhenPermissionIsMissing) {
  const AccessCase& p = GetParam();
  testing::FakePanel form;
  WarningCatcher warnings;
  // Shared between tests; starting from null makes the later non-null check prove that this test's
  // device was attached.
  CurrentDevice = nullptr;
  auto backend = std::make_unique<ScriptedBackend>();
  ScriptedBackend* b = backend.get();
  auto dev = b->Add("/sys/class/hidraw/hidraw3", kInstrumentVendorId, kInstrumentProductId);
  // Set before the controller exists, so its first attempt to open the device already meets this
  // status.
  dev->open_status = p.status;
  dev->open_error = p.error;
  HidDeviceController HID(std::move(backend));
  BindInstrumentHandlers(HID);
  const QString hint = QString::fromUtf8(kAccessHint);
  const QStringList attached = p.hint ? QStringList{kAttached, hint} : QStringList{kAttached};

  Deliver();
  EXPECT_EQ(form.log, attached);
  ASSERT_NE(CurrentDevice, nullptr);

  // The poll's failing transfers add nothing.
  uint8_t report[19] = {};
  // Transfers succeed only if the device could be opened. Repeating them shows that the hint
  // belongs to the attachment and not to each failure.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CurrentDevice->SetFeature(report, 19), p.status == OpenStatus::Ok);
  if (p.status != OpenStatus::Ok) {
    EXPECT_EQ(CurrentDevice->LastError(), p.error);
  }
  EXPECT_EQ(form.log, attached);

  // Another device comes: the instrument is attached again, and so is the hint.
  b->Add("/sys/class/hidraw/hidraw4", 0x046D, 0xC077);
  b->Notify();
  form.log.clear();
  Deliver();
  EXPECT_EQ(form.log, attached);

  // The panel gets the general hint, while the system's own error text goes to the warning.
  if (p.hint) {
    ASSERT_FALSE(warnings.warnings.isEmpty());
    EXPECT_THAT(warnings.warnings[0].toStdString(), HasSubstr(p.error));
  }
  FormClose();
}

// A device that cannot be opened is still attached and logged in all three cases; only
// AccessDenied adds the hint, since another open failure is not cured by permissions.
INSTANTIATE_TEST_SUITE_P(
    Attach, AccessHint,
    ::testing::Values(AccessCase{"PermissionDenied", OpenStatus::AccessDenied, "open /dev/hidraw3: Permission denied", true},
                      AccessCase{"OtherOpenFailure", OpenStatus::Failed, "open /dev/hidraw3: No such device", false},
                      AccessCase{"Opened", OpenStatus::Ok, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx14

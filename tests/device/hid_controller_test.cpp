// The HID controller: event order per notice, device objects' lifetime, enumeration, create
// errors, coalesced notices.

#include "device/hid_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/commands.h"
#include "sim/sim_backend.h"
#include "tests/device/event_recorder.h"
#include "tests/support/event_loop.h"
#include "tests/support/named_devices.h"
#include "tests/support/param_name.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/warning_catcher.h"

namespace qx14 {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Deliver;
using testing::EventRecorder;
using testing::ScriptedBackend;
using testing::WarningCatcher;

using testing::kMouseProduct;
using testing::kMouseVendor;

// A controller on the simulated backend with devices plugged by name; its events are recorded
// under those names.
class SimController : public testing::NamedDevices {
 public:
  // The backend is handed over to the controller, so its raw pointer has to be taken before the
  // move; it stays usable as long as the controller lives. The recorder is bound before any event
  // loop runs, which is why even the first notice's events end up in it.
  SimController() {
    auto backend = std::make_unique<sim::SimBackend>();
    sim = backend.get();
    controller = std::make_unique<HidDeviceController>(std::move(backend));
    recorder.Bind(*controller);
  }

  // The first character is the action and the rest the name: "+A" registers the name "A" for the
  // key that the base class returns, "?U" registers "U". Naming after plugging is early enough
  // because events come only once Deliver() runs the loop. An unplug registers nothing, as the
  // name from the plug must still serve for the "removal A" line.
  void Act(const std::string& action) {
    const std::string key = NamedDevices::Act(action);
    if (action[0] != '-') recorder.Name(key, action.substr(1));
  }

  HidDevice* Find(const std::string& name) const { return FindIn(*controller, name); }

  std::unique_ptr<HidDeviceController> controller;
  EventRecorder recorder;
};

// ---- Event order ----

struct Round {
  std::vector<std::string> actions;  // done before the event loop runs again
  std::vector<std::string> events;   // what the controller then reports
};
struct OrderCase {
  const char* name;
  std::vector<Round> rounds;  // the first round happens before the first notice is handled
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
  // where it would otherwise dump the bytes of the struct.
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class EventOrder : public ::testing::TestWithParam<OrderCase> {};

// Each round applies its actions with no event loop in between, so they all fall into one notice,
// then compares what Deliver() brought. The comparison covers order and count: a second "change"
// fails a round just as a missing one does.
TEST_P(EventOrder, RemovalsThenArrivalsThenOneChange) {
  SimController s;
  int round = 0;
  for (const Round& r : GetParam().rounds) {
    for (const std::string& a : r.actions) s.Act(a);
    // Cleared after the actions and right before Deliver(), so that a round sees neither the
    // previous round's events nor anything but what its own notice reports.
    s.recorder.events.clear();
    Deliver();
    EXPECT_THAT(s.recorder.events, ElementsAreArray(r.events)) << "round " << round;
    ++round;
  }
  // Each recorded event raises the depth to 1 while it is noted, and each case reports at least
  // one event, so exactly 1 means that no event was raised inside another.
  EXPECT_EQ(s.recorder.max_depth, 1);
  EXPECT_FALSE(s.recorder.flags_not_false_on_entry);
}

// A first round with no actions still expects "change", because the first notice is forced; from
// then on "change" needs an arrival or a removal. So "+A", "-A" between two notices gives nothing
// at all, and a later "?U" gives "error U" alone. In the retry case U was plugged before A, so its
// error precedes A's arrival, while removals still come ahead of both.
INSTANTIATE_TEST_SUITE_P(
    Controller, EventOrder,
    ::testing::Values(
        OrderCase{"FirstNoticeWithoutDevices", {{{}, {"change"}}}},
        OrderCase{"InstrumentPresentAtStart", {{{"+A"}, {"arrival A", "change"}}}},
        OrderCase{"PlugThenUnplug",
                  {{{}, {"change"}}, {{"+A"}, {"arrival A", "change"}}, {{"-A"}, {"removal A", "change"}}}},
        OrderCase{"AnotherDeviceComesAndGoes",
                  {{{"+A"}, {"arrival A", "change"}},
                   {{"+M"}, {"arrival M", "change"}},
                   {{"-M"}, {"removal M", "change"}}}},
        OrderCase{"TwoInstrumentsAtOnce", {{{"+A", "+B"}, {"arrival A", "arrival B", "change"}}}},
        OrderCase{"RemovalsBeforeArrivalsInOneNotice",
                  {{{"+A", "+M"}, {"arrival A", "arrival M", "change"}},
                   {{"+B", "-A", "-M"}, {"removal A", "removal M", "arrival B", "change"}}}},
        OrderCase{"DeviceThatCameAndWentBetweenNotices", {{{}, {"change"}}, {{"+A", "-A"}, {}}}},
        OrderCase{"UnidentifiableDeviceIsRetriedAtEveryNotice",
                  {{{"?U"}, {"error U", "change"}},
                   {{"+A"}, {"error U", "arrival A", "change"}},
                   {{"-A"}, {"removal A", "error U", "change"}}}},
        OrderCase{"NoticeWithoutChangeIsSilent", {{{"+M"}, {"arrival M", "change"}}, {{"?U"}, {"error U"}}}}),
    qx14::testing::RowName());

// The second Deliver() must add nothing: were the change forced at every notice, there would be
// two entries.
TEST(Controller, FirstNoticeIsForcedOnceAndOnlyFromTheEventLoop) {
  SimController s;
  EXPECT_TRUE(s.recorder.events.empty()) << "nothing may happen inside the constructor";
  Deliver();
  Deliver();
  EXPECT_THAT(s.recorder.events, ElementsAre("change"));
}

TEST(Controller, ExplicitNoticeBeforeTheLoopTakesTheForcedChange) {
  SimController s;
  // Handled directly, before the notice queued at construction gets its turn. This call uses up
  // the forced change, so the queued notice then finds nothing new and stays silent; otherwise
  // "change" would appear twice.
  s.controller->ProcessNotice();
  Deliver();
  EXPECT_THAT(s.recorder.events, ElementsAre("change"));
}

TEST(Controller, DestroyedBeforeTheLoopRanDropsItsQueuedNotice) {
  // Declared outside the block so that it outlives the controller. A queued notice that still ran
  // in the Deliver() below would then show up here as an event.
  EventRecorder recorder;
  {
    HidDeviceController c(std::make_unique<sim::SimBackend>());
    recorder.Bind(c);
  }
  Deliver();
  EXPECT_TRUE(recorder.events.empty());
}

// ---- Device objects ----

TEST(Controller, CheckOutOnlyOnceAndOnlyWhilePluggedIn) {
  SimController s;
  s.Act("+A");
  Deliver();
  HidDevice* a = s.Find("A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->CheckOut());
  // A refused second check-out does not undo the first: the object still reads as checked out on
  // the next line.
  EXPECT_FALSE(a->CheckOut());
  EXPECT_TRUE(a->IsCheckedOut());

  s.Act("+B");
  Deliver();
  HidDevice* b = s.Find("B");
  ASSERT_NE(b, nullptr);
  int removals = 0;
  // Replaces the recorder's removal handler. Checking out is how an object is kept, and it is
  // refused here because the device is already marked unplugged, so a removal handler cannot save
  // the object at the last moment.
  s.controller->OnRemoval = [&](HidDevice* d) {
    ++removals;
    EXPECT_FALSE(d->IsPluggedIn()) << "marked unplugged before its removal event";
    EXPECT_FALSE(d->CheckOut());
  };
  s.Act("-B");
  Deliver();
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(s.Find("B"), nullptr) << "a removed object that is not checked out is freed";
  // Pointers handed out earlier must survive changes to the list: A is still the same object after
  // B was added and freed. The pointer b must not be used any more at this point.
  EXPECT_EQ(s.Find("A"), a);
}

TEST(Controller, CheckedOutObjectsStayUnpluggedUntilDestruction) {
  SimController s;
  // Checks each device out as soon as it arrives. Without this the unplug in the same cycle would
  // free the object, and the pointers collected in taken would dangle in the checks below.
  s.controller->OnArrival = [](HidDevice* d) { d->CheckOut(); };
  std::vector<HidDevice*> taken;
  for (int cycle = 0; cycle < 3; ++cycle) {
    const std::string name = "A" + std::to_string(cycle);
    s.Act("+" + name);
    Deliver();
    taken.push_back(s.Find(name));
    ASSERT_NE(taken.back(), nullptr);
    s.Act("-" + name);
    Deliver();
  }
  // Three plug cycles leave three objects although nothing is plugged in any more: a checked-out
  // object is not reused for the next device, so the list grows by one per cycle.
  ASSERT_EQ(s.controller->Devices().size(), 3u);
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(s.controller->Devices()[i].get(), taken[i]) << "kept in the order found";
    HidDevice* d = taken[i];
    EXPECT_FALSE(d->IsPluggedIn());
    EXPECT_TRUE(d->IsCheckedOut());
    EXPECT_EQ(d->Attributes().VendorID, kInstrumentVendorId) << "attributes outlive the device";
    uint8_t report[19] = {};
    // An unplugged device answers with false and a reason, not with an exception, and its report
    // length is 0. A caller that holds on to an old object can therefore go on calling it.
    EXPECT_FALSE(d->SetFeature(report, 19));
    EXPECT_THAT(d->LastError(), HasSubstr("SetFeature: device unplugged"));
    EXPECT_FALSE(d->GetFeature(report, 19));
    EXPECT_EQ(d->FeatureReportByteLength(), 0);
  }
}

TEST(Controller, EnumerateWalksPluggedDevicesInListOrderWithTheirPositions) {
  SimController s;
  // Only instruments are checked out. That is what keeps A in the list after its unplug, so that
  // the walk has an unplugged entry to pass over.
  s.controller->OnArrival = [](HidDevice* d) {
    if (d->Attributes().VendorID == kInstrumentVendorId) d->CheckOut();
  };
  for (const char* a : {"+A", "+M1", "+B", "+M2"}) s.Act(a);
  Deliver();
  s.Act("-A");  // stays listed at position 0, unplugged
  s.Act("+C");
  Deliver();

  using Seen = std::pair<std::string, int>;
  std::vector<Seen> seen;
  s.controller->OnEnumerate = [&](HidDevice* d, int idx) {
    seen.emplace_back(s.recorder.NameOf(d->Key()), idx);
    return true;
  };
  // The list holds five entries: A 0 (unplugged), M1 1, B 2, M2 3, C 4. Enumerate() returns the
  // number of handler calls, 4, not the list's size, and the index passed on is the position in
  // the list, so it starts at 1 here and not at 0.
  EXPECT_EQ(s.controller->Enumerate(), 4);
  EXPECT_THAT(seen, ElementsAre(Seen{"M1", 1}, Seen{"B", 2}, Seen{"M2", 3}, Seen{"C", 4}));

  seen.clear();
  s.controller->OnEnumerate = [&](HidDevice* d, int idx) {
    seen.emplace_back(s.recorder.NameOf(d->Key()), idx);
    // True after the first device, false after the second. The call that answers false is counted
    // too, hence 2.
    return seen.size() < 2;
  };
  EXPECT_EQ(s.controller->Enumerate(), 2) << "false stops after that call";
  EXPECT_THAT(seen, ElementsAre(Seen{"M1", 1}, Seen{"B", 2}));
}

TEST(Controller, EnumerationClosesWhatItOpenedUnlessCheckedOut) {
  auto backend = std::make_unique<ScriptedBackend>();
  auto kept = backend->Add("kept", kInstrumentVendorId, kInstrumentProductId);
  auto passed = backend->Add("passed", kMouseVendor, kMouseProduct);
  auto already = backend->Add("already", kMouseVendor, kMouseProduct);
  HidDeviceController c(std::move(backend));
  Deliver();
  ASSERT_EQ(c.Devices().size(), 3u);
  // Devices are listed in the order they were added, so index 2 is "already". It is the one device
  // whose open state the walk finds and must leave alone.
  ASSERT_EQ(c.Devices()[2]->Open(), OpenStatus::Ok);  // open before the walk

  c.OnEnumerate = [](HidDevice* d, int) {
    EXPECT_EQ(d->Open(), OpenStatus::Ok);
    if (d->Key() == "kept") d->CheckOut();
    return true;
  };
  // Each was opened and closed once when its object was made.
  c.Enumerate();
  // The three outcomes: "kept" was opened by the walk but checked out, so it stays open; "passed"
  // is closed again, its second close after the one at creation; "already" was open beforehand, so
  // its count remains at the single close from creation.
  EXPECT_TRUE(kept->open);
  EXPECT_FALSE(passed->open);
  EXPECT_EQ(passed->closes, 2);
  EXPECT_TRUE(already->open) << "not opened by the walk";
  EXPECT_EQ(already->closes, 1);
}

TEST(Controller, TransfersKeepTheLastErrorAndASuccessClearsIt) {
  auto backend = std::make_unique<ScriptedBackend>();
  auto dev = backend->Add("hidraw0", kInstrumentVendorId, kInstrumentProductId);
  HidDeviceController c(std::move(backend));
  Deliver();
  ASSERT_EQ(c.Devices().size(), 1u);
  HidDevice* d = c.Devices()[0].get();
  uint8_t report[19] = {};

  // Opened once, briefly, when the object was made.
  EXPECT_EQ(dev->opens, 1);
  EXPECT_FALSE(dev->open);
  dev->transfers_fail = true;
  EXPECT_FALSE(d->SetFeature(report, 19));
  EXPECT_EQ(d->LastError(), "ioctl (SFEATURE): Broken pipe");
  // One open from creation and one for this transfer. The failed transfer does not close the
  // device, as the unchanged count after the next transfer shows.
  EXPECT_EQ(dev->opens, 2) << "opened on demand";

  dev->transfers_fail = false;
  EXPECT_TRUE(d->GetFeature(report, 19));
  EXPECT_EQ(d->LastError(), "");
  EXPECT_EQ(dev->opens, 2) << "kept open";

  dev->transfers_throw = true;
  dev->transfer_error = "ioctl (GFEATURE): No such device";
  // The exception reaches the caller, yet the reason is stored as well, so LastError() can be read
  // after catching it.
  EXPECT_THROW(d->GetFeature(report, 19), HidError);
  EXPECT_EQ(d->LastError(), "ioctl (GFEATURE): No such device");
}

// Every transfer of a controller's devices goes to that controller's recorder, and to no other.
class LineRecorder : public TransferRecorder {
 public:
  void Record(TransferDirection direction, const uint8_t*, int size, TransferResult result,
              const std::string&) override {
    // Indexed by the numeric value of TransferResult, so the texts must stay in the order of its
    // enumerators. A failed read of 8 bytes becomes "get 8 fail".
    static const char* const kResults[] = {"ok", "fail", "error"};
    lines.push_back(std::string(direction == TransferDirection::Set ? "set " : "get ") + std::to_string(size) + " " +
                    kResults[static_cast<int>(result)]);
  }
  void Note(const std::string& text) override { lines.push_back("note " + text); }
  std::vector<std::string> lines;
};

TEST(Controller, TransfersGoToTheirOwnControllersRecorder) {
  WarningCatcher quiet;  // the failures below are warned about as well
  std::array<std::unique_ptr<HidDeviceController>, 2> c;
  std::array<std::shared_ptr<testing::ScriptedDevice>, 2> dev;
  for (int i = 0; i < 2; ++i) {
    auto backend = std::make_unique<ScriptedBackend>();
    dev[i] = backend->Add("hidraw" + std::to_string(i), kInstrumentVendorId, kInstrumentProductId);
    c[i] = std::make_unique<HidDeviceController>(std::move(backend));
  }
  Deliver();
  ASSERT_EQ(c[0]->Devices().size(), 1u);
  ASSERT_EQ(c[1]->Devices().size(), 1u);
  HidDevice* d0 = c[0]->Devices()[0].get();
  HidDevice* d1 = c[1]->Devices()[0].get();
  uint8_t report[19] = {};

  LineRecorder first;
  // Set after the devices were made: a recorder has to take effect for existing devices as well,
  // not just for those that arrive later.
  c[0]->SetRecorder(&first);
  EXPECT_EQ(c[0]->Recorder(), &first);
  EXPECT_EQ(c[1]->Recorder(), nullptr);
  EXPECT_TRUE(d0->SetFeature(report, 19));
  EXPECT_TRUE(d1->SetFeature(report, 19));  // the other controller records nothing
  dev[0]->transfers_fail = true;
  EXPECT_FALSE(d0->GetFeature(report, 8));
  // transfers_fail is still set from the step before; with both set the scripted device throws,
  // and the recorder must get "error" and not "fail".
  dev[0]->transfers_throw = true;
  EXPECT_THROW(d0->GetFeature(report, 19), HidError);
  EXPECT_FALSE(d0->SetFeature(nullptr, 19));  // never reaches the device: a note
  EXPECT_THAT(first.lines, ElementsAre("set 19 ok", "get 8 fail", "get 19 error",
                                       AllOf(HasSubstr("note "), HasSubstr("no report buffer"))));

  // Another recorder on the other controller; none any more on the first.
  LineRecorder second;
  c[1]->SetRecorder(&second);
  c[0]->SetRecorder(nullptr);
  dev[0]->transfers_throw = false;
  dev[0]->transfers_fail = false;
  EXPECT_TRUE(d0->GetFeature(report, 19));
  EXPECT_TRUE(d1->GetFeature(report, 19));
  // Still the four lines from before: once the recorder is set to null, the transfer on d0
  // succeeds without being recorded anywhere.
  EXPECT_EQ(first.lines.size(), 4u);
  EXPECT_THAT(second.lines, ElementsAre("get 19 ok"));
}

// ---- Create errors ----

// A device that cannot be opened gets no object: a create error with the open's reason, tried
// again at every notice; `failed_before` tells the first failure of a plug from the repeats.
struct OpenRefusal {
  const char* name;
  OpenStatus status;
  const char* error;
  // What the handler should find in info.access_denied: true for OpenStatus::AccessDenied, false
  // for any other failure, so that a handler can tell missing rights from a device that does not
  // work.
  bool denied;
  friend void PrintTo(const OpenRefusal& c, std::ostream* os) { *os << c.name; }
};

class DeviceThatCannotBeOpened : public ::testing::TestWithParam<OpenRefusal> {};

TEST_P(DeviceThatCannotBeOpened, IsACreateErrorAtEveryNoticeUntilItOpens) {
  const OpenRefusal& p = GetParam();
  auto backend = std::make_unique<ScriptedBackend>();
  ScriptedBackend* b = backend.get();
  auto dev = b->Add("hidraw3", kInstrumentVendorId, kInstrumentProductId);
  dev->open_status = p.status;
  dev->open_error = p.error;
  HidDeviceController c(std::move(backend));
  std::vector<std::string> seen;  // "error <failed_before>" and the other events
  c.OnArrival = [&](HidDevice* d) { seen.push_back("arrival " + d->Key()); };
  c.OnDeviceChange = [&] { seen.push_back("change"); };
  c.OnDeviceCreateError = [&](HidDeviceController*, const HidPresentDevice& info, bool& handled, bool&) {
    EXPECT_EQ(info.error, p.error);
    EXPECT_EQ(info.access_denied, p.denied);
    EXPECT_TRUE(info.identified);
    seen.push_back(info.failed_before ? "error again" : "error first");
    handled = true;
  };
  // One full round: forget the earlier events, announce a notice, let the loop handle it. The
  // vector is returned by value, so a result does not change when the next round clears it.
  auto notice = [&] {
    seen.clear();
    b->Notify();
    Deliver();
    return seen;
  };

  Deliver();
  // The "change" here is the forced one of the first notice and not a result of the error; the
  // repeats below bring the error alone.
  EXPECT_THAT(seen, ElementsAre("error first", "change"));
  EXPECT_TRUE(c.Devices().empty());
  EXPECT_THAT(notice(), ElementsAre("error again"));
  EXPECT_THAT(notice(), ElementsAre("error again"));

  // Unplugged and plugged in again under the same key: a new plug.
  b->Remove("hidraw3");
  // This notice lets the controller see the key absent, which ends the old plug. That is why the
  // next failure under the same key counts as a first one again.
  EXPECT_THAT(notice(), ElementsAre());
  // Add() returns the script of the new plug, so the refusal has to be set up again on it, and dev
  // must point to it for the counts checked below.
  dev = b->Add("hidraw3", kInstrumentVendorId, kInstrumentProductId);
  dev->open_status = p.status;
  dev->open_error = p.error;
  EXPECT_THAT(notice(), ElementsAre("error first"));
  EXPECT_EQ(dev->transfers, 0);

  // Now it opens: the next notice makes its object; the brief open is closed again.
  dev->open_status = OpenStatus::Ok;
  EXPECT_THAT(notice(), ElementsAre("arrival hidraw3", "change"));
  ASSERT_EQ(c.Devices().size(), 1u);
  EXPECT_FALSE(dev->open);
  // Only the successful open is paired with a close; the refused attempt on this plug adds none.
  EXPECT_EQ(dev->closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, DeviceThatCannotBeOpened,
    ::testing::Values(OpenRefusal{"PermissionDenied", OpenStatus::AccessDenied, "open /dev/hidraw3: Permission denied", true},
                      OpenRefusal{"OtherFailure", OpenStatus::Failed, "open /dev/hidraw3: No such device", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct CreateErrorCase {
  const char* name;
  // Counted in scans, and each retry scans again. With 100 the device stays unidentifiable
  // throughout the test; with 2 the first two attempts fail and the third succeeds.
  int unidentified_scans;  // how long the device stays unidentifiable
  bool handled;            // what the handler answers
  bool retry;
  bool bound;              // a handler is bound at all
  int expected_calls;      // of the handler, within the first notice
  bool expected_listed;
  bool expected_warning;
  friend void PrintTo(const CreateErrorCase& c, std::ostream* os) { *os << c.name; }
};

class CreateError : public ::testing::TestWithParam<CreateErrorCase> {};

// With a retry and two bad scans, attempts one and two each call the handler, and the third makes
// the object, all within one notice: two calls, one device, no warning.
TEST_P(CreateError, HandledSkipsRetryMakesAgainUnhandledWarns) {
  const CreateErrorCase& p = GetParam();
  WarningCatcher warnings;
  auto backend = std::make_unique<ScriptedBackend>();
  auto dev = backend->Add("hidraw7", kInstrumentVendorId, kInstrumentProductId);
  dev->unidentified_scans = p.unidentified_scans;
  dev->unidentified_reason = "HID_ID of hidraw7: missing";
  HidDeviceController c(std::move(backend));
  int calls = 0;
  int changes = 0;
  c.OnDeviceChange = [&] { ++changes; };
  if (p.bound) {
    c.OnDeviceCreateError = [&](HidDeviceController* ctl, const HidPresentDevice& info, bool& handled, bool& retry) {
      EXPECT_EQ(ctl, &c);
      // Both flags must be false at every call, also on a retry, although this handler may have
      // set them to true the time before. A handler that leaves them alone thus means "not
      // handled".
      EXPECT_FALSE(handled);
      EXPECT_FALSE(retry);
      EXPECT_EQ(info.error, "HID_ID of hidraw7: missing");
      ++calls;
      handled = p.handled;
      retry = p.retry;
    };
  }
  EXPECT_NO_THROW(Deliver());
  EXPECT_EQ(calls, p.expected_calls);
  EXPECT_EQ(c.Devices().size(), p.expected_listed ? 1u : 0u);
  // One in every case, listed or not: the first notice is forced, and retries inside it do not add
  // further changes.
  EXPECT_EQ(changes, 1);
  if (p.expected_warning) {
    ASSERT_EQ(warnings.warnings.size(), 1);
    EXPECT_THAT(warnings.warnings[0].toStdString(), HasSubstr("hidraw7"));
    EXPECT_THAT(warnings.warnings[0].toStdString(), HasSubstr("HID_ID of hidraw7: missing"));
  } else {
    EXPECT_TRUE(warnings.warnings.isEmpty()) << warnings.warnings.join("\n").toStdString();
  }
}

// When handled and retry are both true, retry wins. In the bounded case the handler therefore runs
// once plus kCreateRetries times, and then the controller gives up with a warning even though
// handled was set.
INSTANTIATE_TEST_SUITE_P(
    Controller, CreateError,
    ::testing::Values(
        CreateErrorCase{"HandledSkipsSilently", 100, true, false, true, 1, false, false},
        CreateErrorCase{"UnhandledWarnsAndSkips", 100, false, false, true, 1, false, true},
        CreateErrorCase{"NoHandlerWarnsAndSkips", 100, false, false, false, 0, false, true},
        CreateErrorCase{"RetryMakesItAgainAtOnce", 2, false, true, true, 2, true, false},
        CreateErrorCase{"RetryIsBounded", 100, true, true, true, 1 + kCreateRetries, false, true}),
    qx14::testing::RowName());

TEST(Controller, HandledCreateErrorIsTriedAgainAtTheNextNotice) {
  auto backend = std::make_unique<ScriptedBackend>();
  ScriptedBackend* b = backend.get();
  auto dev = b->Add("hidraw1", kInstrumentVendorId, kInstrumentProductId);
  dev->unidentified_scans = 1;
  HidDeviceController c(std::move(backend));
  EventRecorder r;
  r.Bind(c);
  Deliver();
  // No name was registered for this device, so the recorder falls back to its key.
  EXPECT_THAT(r.events, ElementsAre("error hidraw1", "change"));
  r.events.clear();
  b->Notify();
  Deliver();
  EXPECT_THAT(r.events, ElementsAre("arrival hidraw1", "change"));
}

// Covers both ways a backend can fail to connect: by an exception, whose text becomes the reason,
// and by returning null, which must still lead to a reason that names the device.
TEST(Controller, ConnectFailureIsACreateErrorWithItsReason) {
  for (bool throws : {false, true}) {
    auto backend = std::make_unique<ScriptedBackend>();
    auto dev = backend->Add("hidraw2", kInstrumentVendorId, kInstrumentProductId);
    dev->connect_throws = throws;
    dev->connect_returns_null = !throws;
    HidDeviceController c(std::move(backend));
    std::string reason;
    c.OnDeviceCreateError = [&](HidDeviceController*, const HidPresentDevice& info, bool& handled, bool&) {
      reason = info.error;
      handled = true;
    };
    Deliver();
    EXPECT_TRUE(c.Devices().empty());
    EXPECT_EQ(reason, throws ? "connect hidraw2: Input/output error" : "connect hidraw2: device not available");
  }
}

// ---- Notices from odd places ----

TEST(Controller, NoticeDuringATransferIsHandledLaterFromTheEventLoop) {
  SimController s;
  // Checked out so that the object outlives its removal; the last check of this test reads it
  // after the device is gone.
  s.controller->OnArrival = [](HidDevice* d) { d->CheckOut(); };
  s.Act("+A");
  Deliver();
  HidDevice* a = s.Find("A");
  ASSERT_NE(a, nullptr);
  s.recorder.events.clear();

  s.instruments.back().faults.vanish_after = 0;  // unplugs itself at the next transfer
  uint8_t report[19] = {};
  // The transfer itself sets off the unplug, so the notice arises while SetFeature() is still on
  // the stack. Handling it there would change the device list beneath the caller, so it has to
  // wait for the loop.
  EXPECT_FALSE(a->SetFeature(report, 19));
  EXPECT_FALSE(s.sim->IsPlugged(s.keys["A"]));
  EXPECT_TRUE(s.recorder.events.empty()) << "no event inside the caller of the backend";
  EXPECT_TRUE(a->IsPluggedIn()) << "still listed until the notice is handled";

  Deliver();
  EXPECT_THAT(s.recorder.events, ElementsAre("removal A", "change"));
  EXPECT_FALSE(a->IsPluggedIn());
}

TEST(Controller, NoticeWhileOneIsHandledIsCoalescedIntoOneMorePass) {
  SimController s;
  s.Act("+A");
  s.Act("+B");
  bool first = true;
  // Stands in for the recorder's change handler, with Enter() and Leave() around the whole body.
  // If the nested loop run handled a notice at once, its events would be noted at depth 2 and the
  // check at the end would fail.
  s.controller->OnDeviceChange = [&] {
    s.recorder.Enter();
    s.recorder.events.push_back("change");
    if (first) {
      // Cleared before the loop runs, so that the second "change" does not unplug the devices
      // again.
      first = false;
      // Two notices arrive while a modal box inside the handler runs the event loop.
      s.Act("-A");
      s.Act("-B");
      Deliver();
    }
    s.recorder.Leave();
  };
  Deliver();
  // Both unplugs share one further pass: two removals, then a single "change". It follows within
  // the same outer Deliver(), once the handler has returned.
  EXPECT_THAT(s.recorder.events, ElementsAre("arrival A", "arrival B", "change", "removal A", "removal B", "change"));
  EXPECT_EQ(s.recorder.max_depth, 1) << "a notice handler was re-entered";
}

TEST(Controller, NoticeDuringAnEnumerationWaitsForItsEnd) {
  SimController s;
  s.Act("+A");
  s.Act("+B");
  Deliver();
  s.recorder.events.clear();
  std::vector<std::string> walked;
  s.controller->OnEnumerate = [&](HidDevice* d, int) {
    walked.push_back(s.recorder.NameOf(d->Key()));
    if (walked.size() == 1) {
      s.Act("-B");
      // The loop runs in the middle of the walk, with B already unplugged at the backend. B is
      // visited all the same, since its object counts as plugged in until the notice is handled.
      Deliver();  // a modal box
    }
    return true;
  };
  s.controller->Enumerate();
  EXPECT_THAT(walked, ElementsAre("A", "B")) << "the list changed under the walk";
  EXPECT_TRUE(s.recorder.events.empty());
  // The end of the walk does not itself handle the waiting notice, as the empty event list just
  // above shows; it takes another run of the loop.
  Deliver();
  EXPECT_THAT(s.recorder.events, ElementsAre("removal B", "change"));
}

TEST(Controller, AThrowingHandlerDoesNotEscapeTheEventLoop) {
  WarningCatcher warnings;
  SimController s;
  int changes = 0;
  s.controller->OnDeviceChange = [&] {
    ++changes;
    // Thrown while the event loop is delivering the notice. Exceptions must not pass through Qt's
    // event loop, so the controller has to catch this one and turn its text into a single warning.
    throw std::runtime_error("handler failed");
  };
  EXPECT_NO_THROW(Deliver());
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(warnings.warnings.size(), 1);
  EXPECT_THAT(warnings.warnings[0].toStdString(), HasSubstr("handler failed"));

  // A further plug shows that the exception left no state behind that blocks later notices, such
  // as a mark that one is still being handled.
  s.Act("+A");
  EXPECT_NO_THROW(Deliver());
  EXPECT_EQ(changes, 2) << "the controller still handles notices";
}

}  // namespace
}  // namespace qx14

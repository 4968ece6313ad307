// The identification poll (the session's poll tick) against the simulated instrument.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "device/commands.h"
#include "tests/service/service_fixture.h"
#include "tests/support/named_devices.h"

namespace qx14::svctest {
namespace {

const QString kDefaultIdentity = QStringLiteral("D0102030405060708090A0B0C0D0E0F1011");

class PollTest : public ServiceTest {
 protected:
  // Segments 2 and 3 of the send buffer hold the image in transmission order.
  bool MiddleSegmentsRestored() {
    const QByteArray image = ImageInTransmissionOrder();
    const auto first = static_cast<int>(ImageSegments[1].first);
    const auto size = static_cast<int>(ImageSegments[2].last) - first + 1;
    return QByteArray(reinterpret_cast<const char*>(session.Image().SendBuffer) + first, size) == image.mid(first, size);
  }
};

TEST_F(PollTest, WithoutInstrumentAsksForItAndSendsNothing) {
  panel.update_enabled = true;
  panel.timers = {true, true, true};
  session.PollOnce();
  EXPECT_EQ(panel.status, QStringLiteral("Подключите устройство "));
  EXPECT_FALSE(panel.update_enabled);
  EXPECT_FALSE(panel.options_enabled);
  // Without an instrument the streaming and finishing timers are not touched.
  EXPECT_TRUE(panel.Running(SessionTimer::Stream));
  EXPECT_TRUE(panel.Running(SessionTimer::Finish));
  EXPECT_TRUE(instrument.Traffic().empty());
}

TEST_F(PollTest, CompleteTickAsksInOrderAndWritesNothing) {
  Attach();
  instrument.ClearTraffic();
  session.PollOnce();

  std::vector<std::pair<int, int>> expected = {{cmdReadCell, cellFirmwareValid}, {cmdPollStart, 0x1118}, {cmdMeasure, 0x2001}};
  for (int c = 0; c < 4; ++c) expected.push_back({cmdReadCell, cellBatteryScale + c});
  expected.push_back({cmdInfoByte, 0x0093});
  for (int i : {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x10, 0x12, 0x13, 0x14, 0x15}) expected.push_back({cmdIdBankA, i << 8});
  for (int i : {0x00, 0x01, 0x02, 0x04, 0x05}) expected.push_back({cmdIdBankB, i << 8});
  expected.push_back({cmdInfoByte, 0x01D0});
  for (int c = 0; c < 5; ++c) expected.push_back({cmdReadCell, cellVersionText + c});
  for (int cell : {cellAutoSave, cellCapacitanceU, cellMenuSwap, cellRework}) expected.push_back({cmdReadCell, cell});

  std::vector<std::pair<int, int>> sent;
  for (const Report& r : Commands(instrument)) sent.push_back({r[18], Arg(r)});
  EXPECT_EQ(sent, expected);
  ASSERT_EQ(Commands(instrument, cmdMeasure).size(), 1u);
  EXPECT_EQ(Commands(instrument, cmdMeasure)[0][3], 0x02);
}

TEST_F(PollTest, CompleteTickBuildsTheIdentityAndEnablesTheControls) {
  instrument.SetVersionText("D1.45");
  Attach();
  panel.timers = {true, true, true};
  session.PollOnce();
  EXPECT_EQ(session.DeviceIdentity, QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.45"));
  EXPECT_EQ(session.DeviceIdentity.size(), 40);
  EXPECT_EQ(panel.status, QStringLiteral("Текущая версия прошивки D1.45"));
  EXPECT_TRUE(panel.update_enabled);
  EXPECT_TRUE(panel.options_enabled);
  EXPECT_FALSE(panel.Running(SessionTimer::Stream));
  EXPECT_FALSE(panel.Running(SessionTimer::Finish));
  EXPECT_TRUE(session.OptionsArmed());
  EXPECT_TRUE(MiddleSegmentsRestored());
}

TEST_F(PollTest, LabelFollowsTheFirmwareValidCell) {
  const std::vector<std::pair<uint8_t, QString>> cases = {
      {1, QStringLiteral("Текущая версия прошивки D1.44")},
      {0, QStringLiteral("Перезагрузите прошивку D1.44")},
      {136, QStringLiteral("Перезагрузите прошивку D1.44")},
      {2, QStringLiteral("Перезагрузите прошивку D1.44")},
  };
  Attach();
  for (const auto& [valid, label] : cases) {
    instrument.SetCell(cellFirmwareValid, valid);
    session.PollOnce();
    EXPECT_EQ(panel.status, label) << "firmware-valid cell " << int(valid);
  }
}

TEST_F(PollTest, FirstCharacterIsTheAnswerPlus65) {
  const std::vector<std::pair<uint8_t, QChar>> cases = {
      {0, u'A'}, {3, u'D'}, {25, u'Z'}, {26, u'['}, {255, QChar(char16_t(320))}};
  Attach();
  for (const auto& [answer, first] : cases) {
    instrument.info_bytes[0] = answer;
    session.PollOnce();
    ASSERT_EQ(session.DeviceIdentity.size(), 40);
    EXPECT_EQ(session.DeviceIdentity[0], first) << "answer " << int(answer);
  }
}

TEST_F(PollTest, BatteryWarningStaysOnlyOnTicksThatEndEarly) {
  struct Case {
    uint16_t reading;  // with the default scale 8.0: level = reading / 2000
    bool complete;
    QString label;
  };
  const std::vector<Case> cases = {
      {2800, false, QStringLiteral("Зарядите батарею")},  // exactly 1.4 warns
      {2801, false, QStringLiteral("Пинцет QX")},
      {sim::Instrument::kLowBatteryReading, false, QStringLiteral("Зарядите батарею")},
      {sim::Instrument::kLowBatteryReading, true, QStringLiteral("Текущая версия прошивки D1.44")},
  };
  Attach();
  for (const Case& c : cases) {
    panel.status = QStringLiteral("Пинцет QX");
    instrument.battery_reading = c.reading;
    if (!c.complete) armed = ArmAt(instrument, IsQuery(cmdInfoByte, 0x0093), [this] { instrument.faults.fail_reads = 3; });
    session.PollOnce();
    armed.Reset();
    EXPECT_EQ(panel.status, c.label) << "reading " << c.reading << (c.complete ? " complete" : " early end");
  }
}

// The label's warning is replaced within a complete tick; the log keeps it, once per attachment and
// once more only after a tick has found the level above the threshold again. The attached
// instrument enumerated again by a device change is the same attachment.
TEST_F(PollTest, LowBatteryIsLoggedOncePerAttachment) {
  struct Step {
    const char* what;
    char action;  // L: a tick at a low level, E: the same that ends early, H: a tick at a good level,
                  // R: unplugged and plugged again, S: the same device attached again (a device change)
    int lines;    // "Зарядите батарею" lines in the log after the step
  };
  const std::vector<Step> steps = {
      {"first low tick", 'L', 1},        {"still low", 'L', 1},         {"low, tick ends early", 'E', 1},
      {"charged", 'H', 1},               {"low again", 'L', 2},         {"re-plugged", 'R', 2},
      {"low after re-plugging", 'L', 3}, {"re-attached", 'S', 3},       {"low after re-attaching", 'E', 3},
      {"charged", 'H', 3},               {"exactly 1.4", 'X', 4},
  };
  const QString line = QStringLiteral("Зарядите батарею");
  Attach();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.action) {
      case 'R':
        Unplug();
        Attach();
        break;
      case 'S':
        attacher->DevicesChanged();  // as another HID device coming or going causes
        ASSERT_NE(session.CurrentDevice(), nullptr);
        break;
      default:
        instrument.battery_reading = s.action == 'H'   ? sim::Instrument::kNormalBatteryReading
                                     : s.action == 'X' ? 2800  // level 1.4 with the default scale
                                                       : sim::Instrument::kLowBatteryReading;
        if (s.action == 'E') armed = ArmAt(instrument, IsQuery(cmdInfoByte, 0x0093), [this] { instrument.faults.fail_reads = 3; });
        session.PollOnce();
        armed.Reset();
        if (s.action == 'L') {
          EXPECT_EQ(panel.status, QStringLiteral("Текущая версия прошивки D1.44")) << "the label rule stays";
        }
    }
    EXPECT_EQ(panel.log.count(line), s.lines);
  }
}

// What the update start asks about: the latest battery reading of this attachment, whether its
// tick went on to its end or not.
TEST_F(PollTest, LowBatteryAtLastReadingFollowsTheLatestReadingOfThisAttachment) {
  struct Step {
    const char* what;
    char action;  // L/H: a complete tick at a low/good level; l/h: the same, ending after the battery
                  // reading; V: low, with version cells that carry no number ("облом2"); B: low, the
                  // tick ends before the battery reading; S: a device change enumerates the
                  // instrument again; O: another HID device plugged in; R: unplugged and plugged again;
                  // U: unplugged
    bool low;     // session.LowBatteryAtLastReading() after the step
  };
  const std::vector<Step> steps = {
      {"low, complete", 'L', true},
      {"good, tick ends early", 'h', false},
      {"low, tick ends early", 'l', true},
      {"low and no version number", 'V', true},
      {"good, complete", 'H', false},
      {"low, ends before the reading", 'B', false},
      {"low, tick ends early again", 'l', true},
      {"the same instrument enumerated again", 'S', true},
      {"another HID device plugged in", 'O', true},
      {"re-plugged", 'R', false},
      {"low after re-plugging", 'l', true},
      {"unplugged", 'U', false},
  };
  Attach();
  EXPECT_FALSE(session.LowBatteryAtLastReading()) << "no tick yet";
  std::string mouse;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    switch (st.action) {
      case 'S':
        attacher->DevicesChanged();
        break;
      case 'O':
        mouse = backend->Plug(nullptr, testing::kMouseVendor, testing::kMouseProduct);
        Settle();
        break;
      case 'R':
        Unplug();
        Attach();
        break;
      case 'U':
        Unplug();
        break;
      default: {
        const bool low = st.action == 'L' || st.action == 'l' || st.action == 'V' || st.action == 'B';
        instrument.SetLowBattery(low);
        instrument.SetVersionText(st.action == 'V' ? "D1.x4" : "D1.44");
        if (st.action == 'h' || st.action == 'l')
          armed = ArmAt(instrument, IsQuery(cmdInfoByte, 0x0093), [this] { instrument.faults.fail_reads = 3; });
        if (st.action == 'B')
          armed = ArmAt(instrument, IsQuery(cmdReadCell, cellFirmwareValid), [this] { instrument.faults.fail_reads = 3; });
        session.PollOnce();
        armed.Reset();
        EXPECT_EQ(session.LastPoll().complete, st.action == 'L' || st.action == 'H');
      }
    }
    ASSERT_EQ(session.CurrentDevice() != nullptr, st.action != 'U');
    EXPECT_EQ(session.LowBatteryAtLastReading(), st.low);
  }
  backend->Unplug(mouse);
  Settle();
}

// A tick that ends early keeps what its earlier steps did and undoes nothing.
TEST_F(PollTest, TickEndsAtTheFirstFailedStep) {
  struct Case {
    const char* name;
    SetMatch at;
    bool platform_error;  // else the transaction fails (all reads of a poll cycle)
    int identity_length;
    bool update_enabled;
    bool middle_restored;
  };
  const std::vector<Case> cases = {
      {"firmware-valid read", IsQuery(cmdReadCell, cellFirmwareValid), false, 0, false, false},
      {"battery measurement raises", IsCommand(cmdMeasure), true, 0, false, false},
      {"first identity query", IsQuery(cmdInfoByte, 0x0093), false, 0, false, true},
      {"bank A query 0x1300", IsQuery(cmdIdBankA, 0x1300), false, 0, false, true},
      {"trailer query", IsQuery(cmdInfoByte, 0x01D0), false, 0, false, true},
      {"version cell 834", IsQuery(cmdReadCell, 834), false, 35, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach();
    session.DeviceIdentity.clear();
    std::fill(std::begin(session.Image().SendBuffer), std::end(session.Image().SendBuffer), uint8_t{0});
    panel.update_enabled = false;
    panel.options_enabled = false;
    panel.status = QStringLiteral("earlier");
    const bool platform_error = c.platform_error;
    armed = ArmAt(instrument, c.at, [this, platform_error] {
      if (platform_error)
        instrument.faults.platform_errors = 1;
      else
        instrument.faults.fail_reads = 3;
    });
    const QStringList log_before = panel.log;
    instrument.ClearTraffic();

    session.PollOnce();

    EXPECT_EQ(session.DeviceIdentity.size(), c.identity_length);
    if (c.identity_length == 35) {
      EXPECT_EQ(session.DeviceIdentity, kDefaultIdentity);
    }
    EXPECT_EQ(panel.update_enabled, c.update_enabled);
    EXPECT_FALSE(panel.options_enabled);
    EXPECT_EQ(panel.status, QStringLiteral("earlier"));
    EXPECT_EQ(MiddleSegmentsRestored(), c.middle_restored);
    // Nothing is sent after the failed step.
    const std::vector<Report> sent = Commands(instrument);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(c.at(sent.back()));
    if (c.platform_error) {
      EXPECT_EQ(panel.log, log_before) << "an exception ends the tick silently";
    }
    EXPECT_FALSE(panel.log.contains(QStringLiteral("облом2")));

    armed.Reset();
    instrument.faults = {};
    Unplug();
  }
}

TEST_F(PollTest, VersionWithoutANumberLogsOblom2EveryTick) {
  struct Case {
    std::string version;
    bool number;
  };
  // Characters 2, 4 and 5 carry the number, three decimal digits and nothing else: no blank, no
  // sign. The others do not count.
  const std::vector<Case> cases = {
      {"D1.45", true},   {"X9.99", true},  {"+1.45", true},  {"D1.4x", false},
      {"D1.4 ", false},  {"D .45", false}, {"D+.45", false}, {"D-.45", false}, {"D1.+5", false},
      {"D1. 5", false},  {std::string("D1.4\0", 5), false}, {std::string(5, '\xFF'), false}};
  Attach();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    instrument.SetVersionText(c.version);
    panel.log.clear();
    panel.options_enabled = false;
    panel.update_enabled = false;
    panel.status = QStringLiteral("earlier");
    instrument.ClearTraffic();
    session.PollOnce();
    session.PollOnce();
    EXPECT_TRUE(panel.update_enabled);
    EXPECT_EQ(session.DeviceIdentity.size(), 40);
    if (c.number) {
      EXPECT_TRUE(panel.log.isEmpty());
      EXPECT_TRUE(panel.options_enabled);
    } else {
      EXPECT_EQ(panel.log, QStringList({QStringLiteral("облом2"), QStringLiteral("облом2")}));
      EXPECT_FALSE(panel.options_enabled);
      EXPECT_EQ(panel.status, QStringLiteral("earlier"));
      // The options are not read either.
      EXPECT_TRUE(IsQuery(cmdReadCell, cellVersionText + 4)(Commands(instrument).back()));
    }
  }
}

TEST_F(PollTest, IdentityOfAnEarlierInstrumentStaysUntilTheNewOneCompletesATick) {
  Attach();
  session.PollOnce();
  const QString first = session.DeviceIdentity;
  Unplug();
  session.PollOnce();
  EXPECT_EQ(session.DeviceIdentity, first);

  sim::Instrument other;
  other.info_bytes[0] = 4;
  key = backend->Plug(&other);
  Settle();
  armed = ArmAt(other, IsQuery(cmdInfoByte, 0x01D0), [&other] { other.faults.fail_reads = 3; });
  session.PollOnce();
  EXPECT_EQ(session.DeviceIdentity, first);
  armed.Reset();
  session.PollOnce();
  EXPECT_EQ(session.DeviceIdentity[0], u'E');
  backend->Unplug(key);
  Settle();
}

}  // namespace
}  // namespace qx14::svctest

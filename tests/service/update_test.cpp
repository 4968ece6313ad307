// The update run on the window stand-in: streaming and finishing ticks, their exits, the refusals,
// and the ticks a modal box must not let begin.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <optional>
#include <utility>
#include <vector>

#include "device/commands.h"
#include "tests/service/service_fixture.h"
#include "tests/support/named_devices.h"

namespace qx14::svctest {
namespace {

const QString kSuccess = QStringLiteral("Процесс завершен успешно !!");
const QString kHalted =
    QStringLiteral("Обновление прервано: отключите прибор, подключите его снова и повторите обновление");
const QString kOtherInstrument = QStringLiteral("Обновление прервано: подключен другой прибор");
const QString kUnplugged = QStringLiteral("Обновление прервано: подключите прибор и повторите обновление");
const QString kLowBatteryQuestion = QStringLiteral(
    "Батарея прибора разряжена. Обновление может прерваться и оставить прибор без рабочей прошивки. Продолжить?");

QString Hex6(uint32_t v) { return QStringLiteral("%1").arg(v, 6, 16, QLatin1Char('0')).toUpper(); }

// The window's log writes its longer messages over several lines; joined with blanks they give the
// message back. How often `text` stands in the log, on one line or on consecutive ones.
int CountMessage(const QStringList& log, const QString& text) {
  int n = 0;
  for (qsizetype i = 0; i < log.size(); ++i) {
    QString joined = log[i];
    for (qsizetype j = i + 1; joined.size() < text.size() && j < log.size(); ++j) joined += u' ' + log[j];
    n += joined == text;
  }
  return n;
}

// Whether the log ends with `text`, on one line or on several.
bool EndsWithMessage(const QStringList& log, const QString& text) {
  QString joined;
  for (qsizetype j = log.size() - 1; j >= 0 && joined.size() < text.size(); --j) {
    joined = joined.isEmpty() ? log[j] : log[j] + u' ' + joined;
    if (joined == text) return true;
  }
  return false;
}

class UpdateTest : public ServiceTest {
 protected:
  // Streaming to its end and the finishing tick.
  void RunToEnd() {
    Stream();
    if (panel.Running(SessionTimer::Finish)) session.FinishUpdate();
  }
  bool Idle() const {
    return panel.Running(SessionTimer::Poll) && !panel.Running(SessionTimer::Stream) &&
           !panel.Running(SessionTimer::Finish);
  }
  bool Halted() const {
    return !panel.Running(SessionTimer::Poll) && !panel.Running(SessionTimer::Stream) &&
           !panel.Running(SessionTimer::Finish);
  }
  // Runs `action` after `n` more transfers.
  void ArmAfterTransfers(int n, std::function<void()> action) {
    auto left = std::make_shared<int>(n);
    armed = instrument.WatchTransfers([left, action](const sim::Transfer&) {
      if (*left > 0 && --*left == 0) action();
    });
  }
};

TEST_F(UpdateTest, StreamingTickSendsOneChunkAndCommitsAfterTheSixteenth) {
  struct Case {
    int pos;
    int offset;
    int commit_page;  // -1: none
  };
  const std::vector<Case> cases = {{0, 0, -1}, {48, 48, -1}, {240, 240, 0}, {0x1230, 0x30, -1}, {0xE1F0, 240, 225}};
  StartUpdate();
  // A chunk of zeros: its sum is its offset alone.
  std::fill(session.Image().SendBuffer + 48, session.Image().SendBuffer + 64, uint8_t{0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    session.Run().StreamPos = c.pos;
    panel.progress_pos = -1;
    panel.pauses.clear();
    instrument.ClearTraffic();
    session.StreamNextChunk();

    EXPECT_EQ(session.Run().StreamPos, c.pos + 16);
    EXPECT_EQ(panel.progress_max, 226);
    EXPECT_TRUE(panel.boxes.empty());
    EXPECT_TRUE(panel.Running(SessionTimer::Stream));
    const std::vector<Report> sent = Commands(instrument);
    ASSERT_EQ(sent.size(), c.commit_page < 0 ? 1u : 2u);
    EXPECT_EQ(sent[0][18], cmdLoadChunk);
    EXPECT_EQ(sent[0][1], c.offset);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(sent[0][2 + k], session.Image().SendBuffer[c.pos + k]) << k;
    if (c.commit_page >= 0) {
      EXPECT_EQ(sent[1][18], cmdCommitPage);
      EXPECT_EQ(sent[1][1], c.commit_page);
      EXPECT_EQ(sent[1][2], kCommitMarker);
      // Bytes 3..17 still hold bytes 1..15 of the page's last chunk.
      for (int k = 3; k <= 17; ++k) EXPECT_EQ(sent[1][k], session.Image().SendBuffer[c.pos + k - 2]) << k;
      EXPECT_EQ(panel.progress_pos, c.commit_page + 1);
      EXPECT_EQ(panel.pauses, std::vector<int>({10}));
    } else {
      // The first tick starts the bar at 0 pages; later ones move it only with a commit.
      EXPECT_EQ(panel.progress_pos, c.pos == 0 ? 0 : -1);
      EXPECT_TRUE(panel.pauses.empty());
    }
  }

  // The tick after the last chunk sends nothing and hands over to the finishing tick.
  instrument.ClearTraffic();
  session.StreamNextChunk();
  EXPECT_EQ(session.Run().StreamPos, StreamEnd);
  EXPECT_TRUE(instrument.Traffic().empty());
  EXPECT_FALSE(panel.Running(SessionTimer::Stream));
  EXPECT_TRUE(panel.Running(SessionTimer::Finish));
}

// The pauses among the transfers of the streaming and finishing ticks: the commit's pause after
// the commit, the finishing tick's pause after each version cell's write and its write pause.
TEST_F(UpdateTest, PausesFollowTheTransfersTheyBelongTo) {
  StartUpdate();
  panel.Watch(instrument);
  for (int chunk = 0; chunk < 14; ++chunk) session.StreamNextChunk();
  ASSERT_EQ(session.Run().StreamPos, 224);
  panel.ClearSequence();
  session.StreamNextChunk();
  EXPECT_EQ(panel.Sequence(), "S G") << "a chunk alone has no pause";
  panel.ClearSequence();
  session.StreamNextChunk();
  EXPECT_EQ(panel.Sequence(), "S G S G p10") << "the 16th chunk, then the commit and its pause";

  Stream();
  ASSERT_TRUE(panel.Running(SessionTimer::Finish));
  panel.ClearSequence();
  session.FinishUpdate();
  std::string expected;
  for (int i = 0; i < kVersionTextLength; ++i) expected += "S G p5 p20 ";
  // The post-update cell, the checksum, the mark and its read-back (command, status, answer).
  expected += "S G p5 S G p10 S G p5 S G G";
  EXPECT_EQ(panel.Sequence(), expected);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
}

// A sum that is off in its low or only in its high byte is a failed chunk.
class WrongChunkSum : public UpdateTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrongChunkSum, HaltsAfterOneBox) {
  StartUpdate();
  session.Run().StreamPos = 240;  // the 16th chunk of page 0: its page must not be committed
  instrument.faults.wrong_chunk_sums = 1;
  instrument.faults.chunk_sum_error = GetParam();
  std::array<bool, 3> timers_during_box{true, true, true};
  panel.on_box = [&] { timers_during_box = panel.timers; };
  const int progress = panel.progress_pos;
  session.StreamNextChunk();

  ASSERT_EQ(panel.boxes.size(), 1u);
  EXPECT_EQ(panel.boxes[0].text, QStringLiteral("Сбой записи 1 "));
  EXPECT_TRUE(panel.boxes[0].caption.isEmpty());
  EXPECT_EQ(panel.boxes[0].icon, BoxIcon::None);
  EXPECT_EQ(timers_during_box, (std::array<bool, 3>{false, false, false}));
  EXPECT_TRUE(Halted());
  EXPECT_EQ(Commands(instrument).size(), 1u) << "no commit after the failed chunk";
  EXPECT_EQ(panel.progress_pos, progress);
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
  EXPECT_TRUE(EndsWithMessage(panel.log, kHalted)) << qPrintable(panel.log.join(" | "));

  // Halted until the instrument goes away.
  Unplug();
  EXPECT_TRUE(Idle());
  EXPECT_EQ(panel.progress_pos, 0);
}

INSTANTIATE_TEST_SUITE_P(Sums, WrongChunkSum, ::testing::Values(1, 256),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "low_byte" : "high_byte_only");
                         });

TEST_F(UpdateTest, PlatformErrorInAChunkOrCommitHaltsWithoutABox) {
  struct Case {
    const char* name;
    uint8_t code;
    int nth;
  };
  const std::vector<Case> cases = {{"chunk", cmdLoadChunk, 5}, {"commit", cmdCommitPage, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartUpdate();
    armed = ArmAt(instrument, Nth(IsCommand(c.code), c.nth), [this] { instrument.faults.platform_errors = 1; });
    Stream();
    EXPECT_TRUE(Halted());
    EXPECT_TRUE(panel.boxes.empty());
    EXPECT_EQ(Commands(instrument, c.code).size(), static_cast<size_t>(c.nth));
    EXPECT_EQ(Commands(instrument).back()[18], c.code) << "nothing is sent after it";
    EXPECT_TRUE(EndsWithMessage(panel.log, kHalted)) << qPrintable(panel.log.join(" | "));
    EXPECT_EQ(CountMessage(panel.log, kHalted), 1);
    armed.Reset();
    Unplug();
  }
}

// A halted run says what to do, once, and the bar shows the pages committed since the first tick,
// not the backup's last line.
TEST_F(UpdateTest, HaltedRunSaysHowToRecoverAndShowsOnlyCommittedPages) {
  struct Case {
    const char* name;
    uint8_t code;  // the n-th command of this code arms the fault
    int nth;
    int fault;     // 0: the next chunk's sum is wrong, 1: the command's own status read raises
    size_t boxes;
    int pages;
  };
  const std::vector<Case> cases = {
      {"wrong sum in the first page", cmdLoadChunk, 4, 0, 1, 0},
      {"wrong sum in the third page", cmdLoadChunk, 40, 0, 1, 2},
      {"chunk raises", cmdLoadChunk, 40, 1, 0, 2},
      {"commit raises", cmdCommitPage, 3, 1, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartUpdate();
    ASSERT_EQ(panel.progress_pos, 127) << "the backup's last line";
    panel.boxes.clear();
    armed = ArmAt(instrument, Nth(IsCommand(c.code), c.nth), [this, &c] {
      if (c.fault == 0) instrument.faults.wrong_chunk_sums = 1;
      else instrument.faults.platform_errors = 1;
    });
    Stream();
    armed.Reset();

    EXPECT_TRUE(Halted());
    EXPECT_EQ(panel.boxes.size(), c.boxes);
    EXPECT_TRUE(EndsWithMessage(panel.log, kHalted)) << qPrintable(panel.log.join(" | "));
    EXPECT_EQ(CountMessage(panel.log, kHalted), 1);
    EXPECT_EQ(panel.progress_max, 226);
    EXPECT_EQ(panel.progress_pos, c.pages);
    EXPECT_EQ(panel.status, QStringLiteral("Обновление прервано"));
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    Unplug();
  }
}

// The chunk-sum box runs a nested loop: what happens meanwhile decides what the run says.
TEST_F(UpdateTest, WhileTheChunkSumBoxIsOpen) {
  struct Case {
    const char* name;
    char action;  // U: the instrument unplugged, R: unplugged and plugged again, O: another one plugged
    QString line;
  };
  const std::vector<Case> cases = {
      {"unplugged", 'U', kUnplugged},
      {"re-plugged", 'R', QStringLiteral("Пинцет QX-14 подключен")},
      {"another instrument", 'O', kOtherInstrument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Instrument other;
    std::string other_key;
    StartUpdate();
    for (int i = 0; i < 20; ++i) session.StreamNextChunk();
    instrument.faults.wrong_chunk_sums = 1;
    panel.on_box = [&] {
      if (c.action != 'O') Unplug();
      if (c.action == 'R') Attach();
      if (c.action == 'O') {
        other_key = backend->Plug(&other);
        Settle();
      }
    };
    session.StreamNextChunk();
    panel.on_box = nullptr;

    EXPECT_TRUE(Idle());
    EXPECT_TRUE(EndsWithMessage(panel.log, c.line)) << qPrintable(panel.log.join(" | "));
    EXPECT_EQ(CountMessage(panel.log, kHalted), 0);
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    if (!other_key.empty()) backend->Unplug(other_key);
    if (backend->IsPlugged(key)) Unplug();
  }
}

// A second instrument becomes the attached one during a run: the run ends in idle with a line
// saying why, and the first instrument is never marked valid.
TEST_F(UpdateTest, AnotherInstrumentEndsTheRunInIdle) {
  struct Case {
    const char* name;
    std::function<void(const std::function<void()>& plug_other)> run;
  };
  const std::vector<Case> cases = {
      {"streaming, between two ticks",
       [this](const std::function<void()>& plug_other) {
         StartUpdate();
         for (int i = 0; i < 20; ++i) session.StreamNextChunk();
         plug_other();
         Stream();
       }},
      {"streaming, in a chunk's box",
       [this](const std::function<void()>& plug_other) {
         StartUpdate();
         for (int i = 0; i < 20; ++i) session.StreamNextChunk();
         instrument.faults.corrupt_echoes = 4;
         panel.on_box = plug_other;
         Stream();
       }},
      {"finishing, before its tick",
       [this](const std::function<void()>& plug_other) {
         StartUpdate();
         Stream();
         plug_other();
         session.FinishUpdate();
       }},
      {"finishing, in a version write's box",
       [this](const std::function<void()>& plug_other) {
         StartUpdate();
         Stream();
         instrument.faults.corrupt_echoes = 4;
         panel.on_box = plug_other;
         session.FinishUpdate();
       }},
      {"update start, in the mark's box",
       [this](const std::function<void()>& plug_other) {
         Attach();
         session.PollOnce();
         // The mark follows the backup's last read (its command, status and answer transfers).
         armed = instrument.WatchTransfers(
             [this, match = IsQuery(cmdReadCell, 2047), left = -1](const sim::Transfer& t) mutable {
               if (left < 0) {
                 if (t.kind == sim::Transfer::Set && match(t.bytes)) left = 2;
                 return;
               }
               if (left > 0 && --left == 0) instrument.faults.corrupt_echoes = 4;
             });
         panel.on_box = plug_other;
         session.StartUpdate();
         Stream();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Instrument other;
    std::string other_key;
    const auto plug_other = [&] {
      if (!other_key.empty()) return;
      other_key = backend->Plug(&other);
      Settle();
    };
    panel.boxes.clear();
    c.run(plug_other);
    panel.on_box = nullptr;
    armed.Reset();

    ASSERT_FALSE(other_key.empty());
    EXPECT_TRUE(Idle());
    EXPECT_EQ(CountMessage(panel.log, kOtherInstrument), 1);
    EXPECT_FALSE(panel.log.contains(kSuccess));
    EXPECT_EQ(CountMessage(panel.log, kHalted), 0);
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    EXPECT_TRUE(Commands(other, cmdLoadChunk).empty());
    EXPECT_TRUE(Commands(other, cmdCommitPage).empty());
    EXPECT_EQ(CountCellWrites(other, cellFirmwareValid), 0);

    // The poll goes on with the newcomer.
    instrument.ClearTraffic();
    other.ClearTraffic();
    session.PollOnce();
    EXPECT_TRUE(instrument.Traffic().empty());
    EXPECT_FALSE(Commands(other).empty());
    EXPECT_TRUE(panel.update_enabled);

    backend->Unplug(other_key);
    Unplug();
    Settle();
  }
}

// Before anything else the update start asks when the latest battery reading of this attachment
// was low, whether its tick went on to its end or not.
TEST_F(UpdateTest, LowBatteryAsksFirstAndNoLeavesEverythingAsItWas) {
  std::string mouse;
  sim::Instrument other;  // takes the asked instrument's place while the question is open
  other.SetCell(cellFirmwareValid, kFirmwareValid);
  std::string other_key;
  struct Case {
    const char* name;
    std::function<void()> before;  // after the instrument is attached
    bool answer;
    bool asked;
    bool starts;
    QStringList said = {};  // what the log gains when the start does not go on
  };
  const QStringList unplugged = {QStringLiteral("Пинцет QX-14 отключен")};
  const QStringList dropped = LogLines(kTextAnswerDroppedLines);
  const auto low_tick = [this] {
    instrument.SetLowBattery(true);
    session.PollOnce();
  };
  const std::vector<Case> cases = {
      {"low, No", low_tick, false, true, false},
      {"low, Yes", low_tick, true, true, true},
      {"charged", [this] { session.PollOnce(); }, false, false, true},
      {"low only in a tick that ended early",
       [this] {
         session.PollOnce();
         instrument.SetLowBattery(true);
         armed = ArmAt(instrument, IsQuery(cmdInfoByte, 0x01D0), [this] { instrument.faults.fail_reads = 3; });
         session.PollOnce();
         armed.Reset();
       },
       false, true, false},
      {"low, every tick ends at a version without a number",
       [this] {
         instrument.SetVersionText("D1.4 ");
         instrument.SetLowBattery(true);
         session.PollOnce();
         session.PollOnce();
         instrument.SetVersionText("D1.44");
       },
       false, true, false},
      {"charged in a tick that ended early after a low one",
       [this] {
         instrument.SetLowBattery(true);
         session.PollOnce();
         instrument.SetLowBattery(false);
         armed = ArmAt(instrument, IsQuery(cmdInfoByte, 0x01D0), [this] { instrument.faults.fail_reads = 3; });
         session.PollOnce();
         armed.Reset();
       },
       false, false, true},
      {"low, then another HID device plugged in",
       [this, &mouse] {
         instrument.SetLowBattery(true);
         session.PollOnce();
         mouse = backend->Plug(nullptr, testing::kMouseVendor, testing::kMouseProduct);
         Settle();
       },
       false, true, false},
      {"low, then re-plugged",
       [this] {
         instrument.SetLowBattery(true);
         session.PollOnce();
         Unplug();
         Attach();
       },
       false, false, true},
      // A Yes that comes after the instrument went away is not taken for what is attached now, and
      // the log says so.
      {"low, unplugged while asked, Yes",
       [this] {
         instrument.SetLowBattery(true);
         session.PollOnce();
         panel.on_question = [this] { Unplug(); };
       },
       true, true, false, unplugged + dropped},
      {"low, unplugged while asked, No",
       [this] {
         instrument.SetLowBattery(true);
         session.PollOnce();
         panel.on_question = [this] { Unplug(); };
       },
       false, true, false, unplugged},
      {"low, re-plugged while asked, Yes",
       [this] {
         instrument.SetLowBattery(true);
         session.PollOnce();
         panel.on_question = [this] {
           Unplug();
           Attach();
         };
       },
       true, true, false, unplugged + QStringList{QStringLiteral("Пинцет QX-14 подключен")} + dropped},
      {"low, another instrument in its place while asked, Yes",
       [this, &other, &other_key] {
         instrument.SetLowBattery(true);
         session.PollOnce();
         panel.on_question = [this, &other, &other_key] {
           Unplug();
           other_key = backend->Plug(&other);
           Settle();
           ASSERT_NE(session.CurrentDevice(), nullptr);
         };
       },
       true, true, false, unplugged + QStringList{QStringLiteral("Пинцет QX-14 подключен")} + dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(BackupFolder()).removeRecursively();
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    Attach();
    c.before();
    ASSERT_TRUE(panel.update_enabled);
    panel.questions.clear();
    panel.answer = c.answer;
    const QStringList log = panel.log;
    const QString status = panel.status;
    const int progress = panel.progress_pos;
    instrument.ClearTraffic();

    const RunOutcome outcome = session.StartUpdate();
    panel.on_question = nullptr;

    EXPECT_EQ(panel.questions, c.asked ? QStringList{kLowBatteryQuestion} : QStringList{});
    EXPECT_EQ(outcome, c.starts ? RunOutcome::Streaming : RunOutcome::NotAsked);
    if (c.starts) {
      EXPECT_TRUE(panel.Running(SessionTimer::Stream));
      EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    } else {
      EXPECT_TRUE(Idle());
      EXPECT_TRUE(Commands(instrument).empty());
      EXPECT_EQ(panel.log.mid(0, log.size()), log);
      EXPECT_EQ(panel.log.mid(log.size()), c.said);
      EXPECT_EQ(panel.status, status);
      EXPECT_EQ(panel.progress_pos, progress);
      EXPECT_TRUE(panel.update_enabled);
      EXPECT_TRUE(panel.options_enabled);
      EXPECT_FALSE(QFileInfo::exists(BackupFolder())) << "no backup";
      EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
      // Nothing went to the one attached meanwhile either: no backup, no mark.
      EXPECT_TRUE(Commands(other).empty());
      EXPECT_EQ(other.Cell(cellFirmwareValid), kFirmwareValid);
    }
    instrument.SetLowBattery(false);
    if (!mouse.empty()) backend->Unplug(std::exchange(mouse, std::string()));
    if (!other_key.empty()) {
      backend->Unplug(std::exchange(other_key, std::string()));
      Settle();
    }
    if (backend->IsPlugged(key)) Unplug();
    panel.timers = {true, false, false};
  }
}

TEST_F(UpdateTest, FailedCommitGoesUnnoticed) {
  StartUpdate();
  armed = ArmAt(instrument, Nth(IsCommand(cmdCommitPage), 1), [this] { instrument.faults.fail_reads = 3; });
  for (int i = 0; i < 17; ++i) session.StreamNextChunk();
  EXPECT_TRUE(panel.Running(SessionTimer::Stream));
  EXPECT_EQ(session.Run().StreamPos, 17 * 16);
  EXPECT_TRUE(panel.log.contains(QStringLiteral("Ошибка протокола 22")));
}

TEST_F(UpdateTest, FinishingTickWritesVersionChecksAndMarksValid) {
  StartUpdate();
  Stream();
  ASSERT_TRUE(panel.Running(SessionTimer::Finish));
  EXPECT_EQ(SentFlash(instrument), ImageInTransmissionOrder().left(StreamEnd));
  instrument.ClearTraffic();
  panel.pauses.clear();
  session.FinishUpdate();

  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < 5; ++i) expected.push_back({cmdWriteCell, cellVersionText + i});
  expected.push_back({cmdWriteCell, cellPostUpdate});
  expected.push_back({cmdImageCrc, -1});
  expected.push_back({cmdWriteCell, cellFirmwareValid});
  expected.push_back({cmdReadCell, cellFirmwareValid});
  std::vector<std::pair<int, int>> sent;
  for (const Report& r : Commands(instrument)) sent.push_back({r[18], r[18] == cmdImageCrc ? -1 : Arg(r)});
  EXPECT_EQ(sent, expected);
  // Each cell write pauses 5 ms; the version writes 20 more, the checksum 10.
  EXPECT_EQ(panel.pauses, std::vector<int>({5, 20, 5, 20, 5, 20, 5, 20, 5, 20, 5, 10, 5}));
  EXPECT_EQ(instrument.VersionText(), "D1.45");
  EXPECT_EQ(instrument.Cell(cellPostUpdate), 0);
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(panel.log.back(), kSuccess);
  EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Succeeded);

  session.PollOnce();
  EXPECT_EQ(panel.status, QStringLiteral("Текущая версия прошивки D1.45"));
  EXPECT_TRUE(panel.update_enabled);
  EXPECT_TRUE(panel.options_enabled);
}

// Only a checksum that the instrument confirms marks the firmware valid.
TEST_F(UpdateTest, UnconfirmedChecksumLeavesTheFirmwareMarkedNotValid) {
  struct Case {
    const char* name;
    std::function<void()> arm;  // before streaming
    bool answered;
    int checksum_offset;        // what the instrument answers, relative to its real checksum
  };
  // The first case needs an instrument whose flash does not hold the image yet.
  const std::vector<Case> cases = {
      {"a page not stored", [this] { armed = ArmAt(instrument, Nth(IsCommand(cmdCommitPage), 100), [this] { instrument.faults.ignore_commits = 1; }); },
       true, 0},
      {"no answer", [this] { armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this] { instrument.faults.fail_reads = 3; }); },
       false, 0},
      {"raises", [this] { armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this] { instrument.faults.platform_errors = 1; }); },
       false, 0},
      {"wrong answer", [this] { instrument.faults.wrong_checksums = 1; },
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartUpdate();
    c.arm();
    RunToEnd();
    armed.Reset();

    const QString device = c.answered ? Hex6((instrument.ImageChecksum() + c.checksum_offset) & 0xFFFFFF)
                                      : QStringLiteral("нет ответа");
    ASSERT_GE(panel.log.size(), 3);
    EXPECT_EQ(panel.log[panel.log.size() - 3], QStringLiteral("Ошибка проверки CRC"));
    EXPECT_TRUE(EndsWithMessage(panel.log, QStringLiteral("CRC прибора ") + device + QStringLiteral(", ожидалась ") +
                                               Hex6(ExpectedImageChecksum)))
        << qPrintable(panel.log.join(" | "));
    EXPECT_FALSE(panel.log.contains(kSuccess));
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    EXPECT_EQ(CountCellWrites(instrument, cellFirmwareValid), 0);
    EXPECT_EQ(instrument.VersionText(), "D1.45");
    EXPECT_TRUE(Idle());

    session.PollOnce();
    EXPECT_EQ(panel.status, QStringLiteral("Перезагрузите прошивку D1.45"));
    EXPECT_TRUE(panel.update_enabled);

    // Another run mends it.
    session.StartUpdate();
    RunToEnd();
    EXPECT_EQ(panel.log.back(), kSuccess);
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
    EXPECT_EQ(SentFlash(instrument), ImageInTransmissionOrder().left(StreamEnd));
    Unplug();
  }
}

// The checksum matched, but the instrument did not confirm the valid mark: the write's transaction
// failed, or the cell does not read 1 back. One line says so instead of success.
TEST_F(UpdateTest, UnconfirmedValidMarkIsNoSuccess) {
  struct Case {
    const char* name;
    std::function<void()> arm;  // before streaming
    int mark_after;             // what the cell holds then
    bool read_back;             // the mark's cell was read after its write
  };
  // Arms `fault` right before the mark's write: after the checksum command and its status read.
  const auto before_mark = [this](std::function<void()> fault) {
    armed = ArmAt(instrument, IsCommand(cmdImageCrc), [this, fault] {
      armed = instrument.WatchTransfers([fault, left = 1](const sim::Transfer&) mutable {
        if (left > 0 && --left == 0) fault();
      });
    });
  };
  const std::vector<Case> cases = {
      {"write acknowledged but not stored", [this] { instrument.faults.ignore_valid_marks = 1; }, kFirmwareUpdating,
       true},
      {"write's echo wrong four times", [&] { before_mark([this] { instrument.faults.corrupt_echoes = 4; }); },
       kFirmwareValid, false},
      {"write's status never read", [&] { before_mark([this] { instrument.faults.fail_reads = 3; }); },
       kFirmwareValid, false},
      {"write raises", [&] { before_mark([this] { instrument.faults.platform_errors = 1; }); }, kFirmwareUpdating,
       false},
      {"read-back fails",
       [this] {
         armed = ArmAt(instrument, IsQuery(cmdReadCell, cellFirmwareValid), [this] { instrument.faults.fail_reads = 3; });
       },
       kFirmwareValid, true},
  };
  const QString not_marked = QStringLiteral("Прошивка не отмечена рабочей, повторите обновление");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartUpdate();
    panel.boxes.clear();
    c.arm();
    RunToEnd();
    armed.Reset();

    EXPECT_EQ(session.LastRunOutcome(), RunOutcome::NotMarkedValid);
    EXPECT_TRUE(EndsWithMessage(panel.log, not_marked)) << qPrintable(panel.log.join(" | "));
    EXPECT_EQ(CountMessage(panel.log, not_marked), 1);
    EXPECT_FALSE(panel.log.contains(kSuccess));
    EXPECT_FALSE(panel.log.contains(QStringLiteral("Ошибка проверки CRC"))) << "the checksum matched";
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), c.mark_after);
    EXPECT_EQ(Commands(instrument, cmdReadCell).size(), c.read_back ? 1u : 0u);
    EXPECT_TRUE(Idle());

    session.PollOnce();
    if (c.mark_after != kFirmwareValid) {
      EXPECT_EQ(panel.status, QStringLiteral("Перезагрузите прошивку D1.45"));
    }
    EXPECT_TRUE(panel.update_enabled);

    // Another run mends it.
    panel.boxes.clear();
    session.StartUpdate();
    RunToEnd();
    EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Succeeded);
    EXPECT_EQ(panel.log.back(), kSuccess);
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
    Unplug();
  }
}

// Halted, no timer runs: only a device change can end it. Unplugging the halted instrument, or a
// newcomer taking its place, always brings the poll back, on the instrument still plugged in.
TEST_F(UpdateTest, HaltedRunEndsWhenItsInstrumentIsNoLongerTheAttachedOne) {
  struct Case {
    const char* name;
    bool other_before;        // another instrument was plugged in before the run's one
    std::vector<char> steps;  // O: plug another instrument, M: plug a mouse, U: unplug the halted one
    bool halted_after_first;  // still halted after the first step
    QString line;             // the last line after the first step
    bool other_remains;       // the other instrument is attached at the end
  };
  const QString attached = QStringLiteral("Пинцет QX-14 подключен");
  const std::vector<Case> cases = {
      {"newcomer, then the halted one unplugged", false, {'O', 'U'}, false, kOtherInstrument, true},
      {"another HID device, then the halted one unplugged", false, {'M', 'U'}, true, attached, false},
      {"the other one was there before the run", true, {'U'}, false, attached, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Instrument other;
    other.id_bank_b[5] = 0x42;
    std::string other_key;
    std::string mouse;
    if (c.other_before) {
      // Plugged in later, the run's instrument is the attached one.
      other_key = backend->Plug(&other);
      Settle();
    }
    StartUpdate();
    instrument.faults.wrong_chunk_sums = 1;
    Stream();
    ASSERT_TRUE(Halted());
    instrument.ClearTraffic();
    other.ClearTraffic();

    for (size_t i = 0; i < c.steps.size(); ++i) {
      switch (c.steps[i]) {
        case 'O':
          other_key = backend->Plug(&other);
          break;
        case 'M':
          mouse = backend->Plug(nullptr, testing::kMouseVendor, testing::kMouseProduct);
          break;
        case 'U':
          backend->Unplug(key);
          break;
      }
      Settle();
      if (i == 0) {
        EXPECT_EQ(Halted(), c.halted_after_first);
        EXPECT_TRUE(EndsWithMessage(panel.log, c.line)) << qPrintable(panel.log.join(" | "));
      }
    }

    EXPECT_TRUE(Idle());
    EXPECT_EQ(CountMessage(panel.log, kOtherInstrument), c.line == kOtherInstrument ? 1 : 0);
    EXPECT_FALSE(panel.log.contains(kSuccess));
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    EXPECT_TRUE(instrument.Traffic().empty()) << "nothing more to the halted instrument";
    // The poll runs on the instrument that is left, if any.
    ASSERT_EQ(session.CurrentDevice() != nullptr, c.other_remains);
    session.PollOnce();
    EXPECT_EQ(Commands(other).empty(), !c.other_remains);
    EXPECT_EQ(panel.update_enabled, c.other_remains);
    EXPECT_EQ(panel.status, c.other_remains ? QStringLiteral("Текущая версия прошивки D1.44")
                                            : QStringLiteral("Подключите устройство "));

    if (!mouse.empty()) backend->Unplug(mouse);
    if (!other_key.empty()) backend->Unplug(other_key);
    Settle();
  }
}

TEST_F(UpdateTest, UpdateStartRefusesWhenTheBackupCannotBeSaved) {
  Attach();
  session.PollOnce();
  QDir().mkpath(GetSpecialFolder());
  {
    QFile blocker(BackupFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  instrument.ClearTraffic();
  session.StartUpdate();

  const QString text = QStringLiteral("Не удалось сохранить настройки прибора, обновление отменено");
  // The reason follows the refusal: which path, and the file error.
  const QString reason_prefix = QStringLiteral("Не удалось записать ") + QDir::toNativeSeparators(BackupFolder()) + ": ";
  const QString joined = panel.log.join(u' ');
  const qsizetype at = joined.lastIndexOf(text + u' ' + reason_prefix);
  ASSERT_GE(at, 0) << qPrintable(panel.log.join(" | "));
  EXPECT_EQ(CountMessage(panel.log, text), 1);
  EXPECT_GT(joined.size(), at + text.size() + 1 + reason_prefix.size());
  ASSERT_EQ(panel.boxes.size(), 1u);
  EXPECT_EQ(panel.boxes[0].text, text);
  EXPECT_TRUE(panel.boxes[0].caption.isEmpty());
  EXPECT_TRUE(Idle());
  EXPECT_NE(panel.status, QStringLiteral("Обновление прошивки"));
  EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);

  session.PollOnce();
  EXPECT_TRUE(panel.update_enabled);
  EXPECT_TRUE(panel.options_enabled);
  QFile::remove(BackupFolder());
}

// Streaming under the old "valid" mark could leave half an image marked valid.
TEST_F(UpdateTest, UpdateStartRefusesWhenTheMarkIsNotTaken) {
  struct Case {
    const char* name;
    bool write_lost;  // else the write lands and its read-back fails
  };
  for (const Case& c : {Case{"write lost", true}, Case{"read-back fails", false}}) {
    SCOPED_TRACE(c.name);
    Attach();
    session.PollOnce();
    panel.boxes.clear();
    instrument.ClearTraffic();
    if (c.write_lost) {
      ArmAfterTransfers(3 * 2048, [this] { instrument.faults.platform_errors = 1; });  // after the backup
    } else {
      // The backup reads the cell first; the second read is the read-back.
      armed = ArmAt(instrument, Nth(IsQuery(cmdReadCell, cellFirmwareValid), 2), [this] { instrument.faults.fail_reads = 3; });
    }
    session.StartUpdate();
    armed.Reset();

    const QString text = QStringLiteral("Прибор не подтвердил начало обновления, обновление отменено");
    EXPECT_TRUE(EndsWithMessage(panel.log, text)) << qPrintable(panel.log.join(" | "));
    ASSERT_EQ(panel.boxes.size(), 1u);
    EXPECT_EQ(panel.boxes[0].text, text);
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(Commands(instrument, cmdLoadChunk).empty());
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), c.write_lost ? kFirmwareValid : kFirmwareUpdating);
    Unplug();
  }
}

// A window stand-in that notes, each time it is told the "not valid" mark comes, how many cell
// writes the instrument had received by then.
class MarkWatchingPanel : public testing::FakePanel {
 public:
  explicit MarkWatchingPanel(const sim::Instrument& instrument) : instrument_(instrument) {}
  void MarkingNotValid() override { writes_at_marking.push_back(Commands(instrument_, cmdWriteCell).size()); }
  std::vector<size_t> writes_at_marking;

 private:
  const sim::Instrument& instrument_;
};

// Stopped by its front end before its first write, the start leaves the instrument untouched and
// the tool in idle, says nothing itself, and a later start runs as usual. Between two cell reads of
// its backup the stop comes at once: no read after it, and no file.
TEST_F(UpdateTest, FrontEndStopsTheStartBeforeItsFirstWrite) {
  struct Case {
    const char* name;
    int reads_before_stop;  // -1: the request turns true once the backup has returned
    int files;              // backups left in the folder
  };
  for (const Case& c : {Case{"at the first cell read", 0, 0}, Case{"during the backup, within line 41", 16 * 40 + 5, 0},
                        Case{"after the last cell read", 2048, 0}, Case{"once the backup is saved", -1, 1}}) {
    SCOPED_TRACE(c.name);
    testing::RemoveBackupFolder();
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);  // the case before began a run
    // A session of its own on this window, attached through an attacher of its own; the
    // fixture's attacher gets the controller back before these go.
    MarkWatchingPanel window(instrument);
    InstrumentSession own(window, window, window);
    const auto lent = LendTo(own);
    int asked_while_backing_up = 0;
    own.stop_requested = [&] {
      if (c.reads_before_stop < 0) return !own.BackingUp();
      return own.BackingUp() && asked_while_backing_up++ >= c.reads_before_stop;
    };
    key = backend->Plug(&instrument);
    Settle();
    ASSERT_NE(own.CurrentDevice(), nullptr);
    own.PollOnce();
    ASSERT_TRUE(window.update_enabled);
    instrument.ClearTraffic();
    EXPECT_EQ(own.StartUpdate(), RunOutcome::Cancelled);

    EXPECT_EQ(own.LastRunOutcome(), RunOutcome::Cancelled);
    EXPECT_EQ(own.LastBackup().stopped, c.files == 0);
    EXPECT_EQ(own.LastBackup().saved, c.files == 1);
    EXPECT_TRUE(window.Running(SessionTimer::Poll));
    EXPECT_FALSE(window.Running(SessionTimer::Stream));
    EXPECT_FALSE(window.Running(SessionTimer::Finish));
    EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
    EXPECT_EQ(Commands(instrument, cmdReadCell).size(), c.reads_before_stop < 0 ? 2048u : size_t(c.reads_before_stop));
    EXPECT_TRUE(window.boxes.empty());
    EXPECT_TRUE(window.writes_at_marking.empty()) << "a stopped start does not come to its mark";
    EXPECT_NE(window.status, QStringLiteral("Обновление прошивки"));
    // The start's line, and the backup's three when it was saved: no refusal.
    ASSERT_EQ(window.log.size(), c.files == 1 ? 4 : 1) << window.log.join(u'|').toStdString();
    EXPECT_EQ(window.log[0], QStringLiteral("Пинцет QX-14 подключен"));
    EXPECT_EQ(QDir(BackupFolder()).entryList(QDir::Files | QDir::Hidden).size(), c.files);

    own.stop_requested = nullptr;
    own.PollOnce();
    ASSERT_TRUE(window.update_enabled);
    own.StartUpdate();
    EXPECT_EQ(own.LastRunOutcome(), RunOutcome::Streaming);
    EXPECT_TRUE(window.Running(SessionTimer::Stream));
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    EXPECT_EQ(window.writes_at_marking, std::vector<size_t>{0}) << "told once, right before the first write";
    Unplug();
  }
}

TEST_F(UpdateTest, StandInImageNeverReachesAPhysicalInstrument) {
  if (!kImageIsStandIn) GTEST_SKIP() << "this build carries a real image";
  Attach();
  session.PollOnce();
  // The same simulated instrument, presented as hardware.
  HidPresentDevice info = backend->Scan().front();
  HidDevice physical(controller.get(), info, backend->Connect(info), /*physical=*/true);
  session.Link().CurrentDevice = &physical;
  const QStringList log = panel.log;
  instrument.ClearTraffic();
  session.StartUpdate();

  const QString text = QStringLiteral("В этой сборке нет образа прошивки прибора, обновление отменено");
  EXPECT_TRUE(instrument.Traffic().empty());
  EXPECT_EQ(panel.log.mid(0, log.size()), log);
  EXPECT_EQ(panel.log.mid(log.size()).join(u' '), text);
  ASSERT_EQ(panel.boxes.size(), 1u);
  EXPECT_EQ(panel.boxes[0].text, text);
  EXPECT_TRUE(Idle());
  session.Link().CurrentDevice = nullptr;
}

TEST_F(UpdateTest, NoInstrumentNoUpdateNoReadOut) {
  Attach();
  session.PollOnce();
  Unplug();
  ASSERT_TRUE(panel.update_enabled) << "B1 stays enabled until the next poll";
  const QStringList log = panel.log;
  instrument.ClearTraffic();
  EXPECT_EQ(session.StartUpdate(), RunOutcome::NoInstrument);
  const std::optional<ChecksumReadout> readout = session.ReadImageChecksum();
  EXPECT_TRUE(instrument.Traffic().empty());
  EXPECT_EQ(panel.log, log);
  EXPECT_TRUE(panel.boxes.empty());
  EXPECT_TRUE(Idle());
  EXPECT_FALSE(readout.has_value()) << "nothing for the window to show";
}

// The read-out gives the answer's three bytes as one number, whatever it says; after a platform
// error it gives nothing, so the window keeps showing the previous one.
TEST_F(UpdateTest, ReadOutGivesTheChecksum) {
  Attach();
  std::optional<ChecksumReadout> readout = session.ReadImageChecksum();
  ASSERT_TRUE(readout.has_value());
  EXPECT_EQ(readout->value, instrument.ImageChecksum());
  ASSERT_FALSE(panel.pauses.empty()) << "no pause after the read-out";
  EXPECT_EQ(panel.pauses.back(), 10);
  instrument.faults.wrong_checksums = 1;
  readout = session.ReadImageChecksum();
  ASSERT_TRUE(readout.has_value());
  EXPECT_EQ(readout->value, (instrument.ImageChecksum() + 1) & 0xFFFFFF);
  instrument.faults.platform_errors = 1;
  readout = session.ReadImageChecksum();
  EXPECT_FALSE(readout.has_value());
}

// Between two chunks of a run the instrument's loader takes chunks and commits only: the read-out
// sends nothing while a run streams or finishes, and reads again once the run has ended.
TEST_F(UpdateTest, ReadOutSendsNothingWhileARunStreamsOrFinishes) {
  StartUpdate();
  struct Case {
    const char* when;
    int sent;  // bytes streamed before the read-out
  } cases[] = {
      {"before the first chunk", 0},
      {"mid-page", 5 * 16},
      {"right after a page commit", 256},
      {"finishing", StreamEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    while (session.Run().StreamPos < c.sent) session.StreamNextChunk();
    // The tick after the last chunk hands over to the finishing tick.
    if (c.sent == StreamEnd) session.StreamNextChunk();
    ASSERT_TRUE(panel.Running(c.sent == StreamEnd ? SessionTimer::Finish : SessionTimer::Stream));
    instrument.ClearTraffic();
    EXPECT_FALSE(session.ReadImageChecksum().has_value());
    EXPECT_TRUE(instrument.Traffic().empty());
  }
  session.FinishUpdate();
  ASSERT_TRUE(Idle());
  instrument.ClearTraffic();
  const std::optional<ChecksumReadout> readout = session.ReadImageChecksum();
  ASSERT_TRUE(readout.has_value());
  EXPECT_EQ(readout->value, instrument.ImageChecksum());
  EXPECT_EQ(Commands(instrument, cmdImageCrc).size(), 1u);
}

// A box opened inside a handler runs a nested event loop; the ticks and clicks it delivers must
// not begin an update step.
TEST_F(UpdateTest, NothingBeginsWhileTheUpdateStartShowsABox) {
  Attach();
  session.PollOnce();
  // The mark follows the backup's last read (its command, status and answer transfers).
  armed = ArmAt(instrument, IsQuery(cmdReadCell, 2047), [this] {
    armed = instrument.WatchTransfers([this, left = 2](const sim::Transfer&) mutable {
      if (--left == 0) instrument.faults.corrupt_echoes = 4;
    });
  });
  size_t traffic_at_box = 0;
  size_t traffic_after_nested = 0;
  panel.on_box = [&] {
    traffic_at_box = instrument.Traffic().size();
    session.StreamNextChunk();
    session.FinishUpdate();
    session.StartUpdate();
    session.StreamNextChunk();
    traffic_after_nested = instrument.Traffic().size();
  };
  session.StartUpdate();
  armed.Reset();
  panel.on_box = nullptr;

  ASSERT_EQ(panel.boxes.size(), 1u);
  EXPECT_EQ(panel.boxes[0].text, QStringLiteral("Ошибка записи"));
  EXPECT_EQ(traffic_after_nested, traffic_at_box);
  EXPECT_EQ(session.Run().StreamPos, 0);
  EXPECT_EQ(panel.status, QStringLiteral("Обновление прошивки"));
  RunToEnd();
  EXPECT_EQ(panel.log.back(), kSuccess);
  EXPECT_EQ(SentFlash(instrument), ImageInTransmissionOrder().left(StreamEnd));
}

TEST_F(UpdateTest, SecondFinishingTickNeverBegins) {
  StartUpdate();
  Stream();
  instrument.faults.corrupt_echoes = 4;  // the version text's first cell
  size_t traffic_at_box = 0;
  size_t traffic_after_nested = 0;
  panel.on_box = [&] {
    traffic_at_box = instrument.Traffic().size();
    session.FinishUpdate();
    session.StreamNextChunk();
    session.StartUpdate();
    traffic_after_nested = instrument.Traffic().size();
  };
  session.FinishUpdate();
  panel.on_box = nullptr;

  ASSERT_EQ(panel.boxes.size(), 1u);
  EXPECT_EQ(traffic_after_nested, traffic_at_box);
  EXPECT_EQ(panel.log.count(kSuccess), 1);
  EXPECT_EQ(CountCellWrites(instrument, cellPostUpdate), 1);
  EXPECT_EQ(CountCellWrites(instrument, cellFirmwareValid), 1);
  EXPECT_TRUE(Idle());
}

// The instrument is swapped while a box of a chunk's transaction is open: the run must not go on
// with the newcomer.
TEST_F(UpdateTest, RunNeverMovesToAnotherInstrument) {
  StartUpdate();
  for (int i = 0; i < 20; ++i) session.StreamNextChunk();
  sim::Instrument other;
  instrument.faults.corrupt_echoes = 4;  // the next chunk
  bool swapped = false;
  panel.on_box = [&] {
    if (swapped) return;
    swapped = true;
    Unplug();
    key = backend->Plug(&other);
    Settle();
    session.PollOnce();
  };
  session.StreamNextChunk();
  panel.on_box = nullptr;

  EXPECT_TRUE(swapped);
  EXPECT_FALSE(panel.Running(SessionTimer::Stream));
  EXPECT_TRUE(panel.Running(SessionTimer::Poll));
  EXPECT_EQ(panel.boxes.size(), 1u) << "no chunk-sum box for a chunk whose instrument went away";
  EXPECT_TRUE(Commands(other, cmdLoadChunk).empty());
  EXPECT_TRUE(Commands(other, cmdCommitPage).empty());
  backend->Unplug(key);
  Settle();
}

TEST_F(UpdateTest, RemovalMidStreamThenAFreshRunFromPositionZero) {
  StartUpdate();
  for (int i = 0; i < 100; ++i) session.StreamNextChunk();
  Unplug();
  EXPECT_TRUE(Idle());
  EXPECT_EQ(panel.progress_pos, 0);
  EXPECT_EQ(session.Run().StreamPos, 1600) << "kept until the next start";

  Attach();
  session.PollOnce();
  EXPECT_EQ(panel.status, QStringLiteral("Перезагрузите прошивку D1.44"));
  instrument.ClearTraffic();
  session.StartUpdate();
  RunToEnd();
  const std::vector<Report> chunks = Commands(instrument, cmdLoadChunk);
  ASSERT_EQ(chunks.size(), 3616u);
  EXPECT_EQ(chunks[0][1], 0);
  EXPECT_EQ(chunks[0][2], session.Image().SendBuffer[0]);
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
}

// Every run that started ends once in the view, with how it ended; a start that began no run tells
// it nothing. A front end that waits for the end (qx14ctl) would otherwise wait forever.
TEST_F(UpdateTest, EveryStartedRunEndsOnceInTheView) {
  using PlugOther = std::function<void()>;
  struct Case {
    const char* name;
    std::function<void(const PlugOther&)> run;  // from nothing attached to the end of the run
    std::vector<RunOutcome> ends;
  };
  const std::vector<Case> cases = {
      {"succeeded", [this](const PlugOther&) { StartUpdate(); RunToEnd(); }, {RunOutcome::Succeeded}},
      {"checksum differs",
       [this](const PlugOther&) {
         StartUpdate();
         instrument.faults.wrong_checksums = 1;
         RunToEnd();
       },
       {RunOutcome::ChecksumMismatch}},
      {"valid mark not stored",
       [this](const PlugOther&) {
         StartUpdate();
         instrument.faults.ignore_valid_marks = 1;
         RunToEnd();
       },
       {RunOutcome::NotMarkedValid}},
      {"chunk sum differs, then unplugged",
       [this](const PlugOther&) {
         StartUpdate();
         instrument.faults.wrong_chunk_sums = 1;
         Stream();
         Unplug();
       },
       {RunOutcome::Halted}},
      {"chunk raises",
       [this](const PlugOther&) {
         StartUpdate();
         for (int i = 0; i < 20; ++i) session.StreamNextChunk();
         instrument.faults.platform_errors = 1;
         Stream();
       },
       {RunOutcome::Halted}},
      {"unplugged between two chunks",
       [this](const PlugOther&) {
         StartUpdate();
         for (int i = 0; i < 20; ++i) session.StreamNextChunk();
         Unplug();
         Stream();
       },
       {RunOutcome::Detached}},
      {"unplugged in the chunk-sum box",
       [this](const PlugOther&) {
         StartUpdate();
         for (int i = 0; i < 20; ++i) session.StreamNextChunk();
         instrument.faults.wrong_chunk_sums = 1;
         panel.on_box = [this] { Unplug(); };
         Stream();
       },
       // The sum had already halted the run when the box opened.
       {RunOutcome::Halted}},
      {"unplugged in a version write's box",
       [this](const PlugOther&) {
         StartUpdate();
         Stream();
         instrument.faults.corrupt_echoes = 4;
         panel.on_box = [this] { Unplug(); };
         session.FinishUpdate();
       },
       {RunOutcome::Detached}},
      {"another instrument between two chunks",
       [this](const PlugOther& plug_other) {
         StartUpdate();
         for (int i = 0; i < 20; ++i) session.StreamNextChunk();
         plug_other();
         Stream();
       },
       {RunOutcome::Detached}},
      {"another instrument before the finishing tick",
       [this](const PlugOther& plug_other) {
         StartUpdate();
         Stream();
         plug_other();
         session.FinishUpdate();
       },
       {RunOutcome::Detached}},
      {"stopped between two chunks",
       [this](const PlugOther&) {
         StartUpdate();
         session.stop_requested = [] { return true; };
         Stream();
       },
       {RunOutcome::Stopped}},
      {"no instrument",
       [this](const PlugOther&) {
         Attach();
         session.PollOnce();
         Unplug();
         session.StartUpdate();
       },
       {}},
      {"stopped before the first write",
       [this](const PlugOther&) {
         Attach();
         session.PollOnce();
         session.stop_requested = [] { return true; };
         session.StartUpdate();
       },
       {}},
      {"mark not taken",
       [this](const PlugOther&) {
         Attach();
         session.PollOnce();
         armed = ArmAt(instrument, Nth(IsQuery(cmdReadCell, cellFirmwareValid), 2),
                       [this] { instrument.faults.fail_reads = 3; });
         session.StartUpdate();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoveBackupFolder();
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    panel.run_ends.clear();
    sim::Instrument other;
    std::string other_key;
    const PlugOther plug_other = [&] {
      other_key = backend->Plug(&other);
      Settle();
    };
    c.run(plug_other);
    panel.on_box = nullptr;
    session.stop_requested = nullptr;
    armed.Reset();

    EXPECT_EQ(panel.run_ends, c.ends);
    EXPECT_FALSE(session.UpdateRunning());

    // Whatever comes after the end tells the view nothing more.
    if (!other_key.empty()) backend->Unplug(other_key);
    if (backend->IsPlugged(key)) Unplug();
    Settle();
    session.PollOnce();
    EXPECT_EQ(panel.run_ends, c.ends);
    instrument.faults = sim::Faults{};
  }
}

// A front end's stop between two chunks ends the run right there: nothing more is sent, no page is
// committed after it, the instrument keeps its "not valid" mark, and nothing says it halted.
TEST_F(UpdateTest, StopBetweenTwoChunksEndsTheRunThere) {
  StartUpdate();
  panel.boxes.clear();
  int asked = 0;
  session.stop_requested = [&] { return ++asked > 20; };
  Stream();

  EXPECT_EQ(asked, 21) << "asked before every chunk";
  EXPECT_EQ(Commands(instrument, cmdLoadChunk).size(), 20u);
  EXPECT_EQ(Commands(instrument, cmdCommitPage).size(), 1u);
  EXPECT_EQ(session.Run().StreamPos, 20 * 16);
  EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Stopped);
  EXPECT_EQ(panel.run_ends, std::vector<RunOutcome>{RunOutcome::Stopped});
  EXPECT_FALSE(panel.Running(SessionTimer::Stream));
  EXPECT_FALSE(panel.Running(SessionTimer::Finish));
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
  EXPECT_TRUE(panel.boxes.empty());
  EXPECT_EQ(CountMessage(panel.log, kHalted), 0);
  EXPECT_FALSE(panel.log.contains(kSuccess));

  // Unplugging brings the poll back, as after a halt.
  session.stop_requested = nullptr;
  Unplug();
  EXPECT_TRUE(Idle());
}

}  // namespace
}  // namespace qx14::svctest

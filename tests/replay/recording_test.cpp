// The recording format, the recorder at the HID choke point, and the replay backend's verdicts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "device/hid_controller.h"
#include "device/linux/report_descriptor.h"
#include "device/recording.h"
#include "sim/sim_backend.h"
#include "tests/support/replay_backend.h"

namespace qx14::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Binary mode keeps carriage returns and zero bytes as they are. A file that cannot be opened
// reads as an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Parser ----

// A transfer line with `count` report bytes.
std::string LineOfBytes(std::size_t count) {
  std::string line = "SET";
  for (std::size_t i = 0; i < count; ++i) line += " 5a";
  return line + " ok\n";
}

// The name serves as the test's suffix, so it may hold only letters, digits and underscores.
// PrintTo shows it in place of the raw text, which can run to thousands of bytes.
struct BadLine {
  const char* name;
  std::string text;
  const char* error;
  friend void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }
};

class RecordingParserRefuses : public ::testing::TestWithParam<BadLine> {};

TEST_P(RecordingParserRefuses, NamesTheLine) {
  Recording r;
  std::string error;
  EXPECT_FALSE(ParseRecording(GetParam().text, &r, &error));
  // The whole message is compared, so a change of wording in the parser has to be made here too.
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RecordingParserRefuses,
    ::testing::Values(
        BadLine{"UnknownWord", "# c\nPUT 00 ok\n", "line 2: expected SET, GET or skip, found \"PUT\""},
        BadLine{"NoBytes", "SET ok\n", "line 1: no report bytes"},
        BadLine{"NoOutcome", "SET 00 01\n", "line 1: no outcome (ok, fail or error)"},
        BadLine{"BadByte", "SET 00 0g ok\n", "line 1: expected ok, fail or error after the bytes, found \"0g\""},
        BadLine{"TextAfterOk", "GET 00 ok now\n", "line 1: text after \"ok\""},
        BadLine{"ErrorWithoutReason", "GET 00 error:\n", "line 1: an error without its reason"},
        BadLine{"BadTime", "+1.2.3 SET 00 ok\n", "line 1: bad time \"+1.2.3\""},
        BadLine{"TimeWithoutFraction", "+1. SET 00 ok\n", "line 1: bad time \"+1.\""},
        BadLine{"SkipZero", "\nskip 0 fnv1a64=0000000000000000\n", "line 2: skip needs a count from 1"},
        BadLine{"SkipHuge", "skip 99999999999 fnv1a64=0000000000000000\n", "line 1: skip needs a count from 1"},
        BadLine{"SkipShortDigest", "skip 3 fnv1a64=00\n", "line 1: skip needs fnv1a64= and 16 hex digits"},
        BadLine{"SkipTrailing", "skip 3 fnv1a64=0000000000000000 x\n", "line 1: text after the skip digest"},
        BadLine{"LoneCarriageReturn", "SET 00\rok\n", "line 1: control character in the line"},
        BadLine{"OneByteOverTheLimit", LineOfBytes(kMaxRecordedBytes + 1), "line 1: more than 4096 report bytes"},
        // A reason needs its colon: "fail" alone ends the line.
        BadLine{"FailReasonWithoutColon", "GET 00 fail Broken pipe\n",
                "line 1: expected ok, fail or error after the bytes, found \"fail\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The text mixes forms that must all be accepted: a CRLF line end, a blank line, an indented line,
// lines with and without a time, and a digest in upper-case hex.
TEST(RecordingParser, ReadsEveryKindOfLine) {
  const std::string text =
      "# qx14 recording 1\r\n"
      "# backend: hardware\n"
      "\n"
      "+0.000100 SET 00 14 03 ok\n"
      "# action: poll\n"
      "GET 00 aa 00 fail\n"
      "  GET 00 bb 00 fail: GetFeature: Broken pipe\n"
      "+12.5 SET 00 01 error: ioctl (SFEATURE): No such device\n"
      "skip 7 fnv1a64=0123456789ABCDEF\n";
  Recording r;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, &r, &error)) << error;
  // Four transfers and one skip. Comments make no items, and the title line "# qx14 recording 1"
  // makes no header either, which leaves two headers.
  ASSERT_EQ(r.items.size(), 5u);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].key, "backend");
  EXPECT_EQ(r.headers[0].value, "hardware");
  EXPECT_EQ(r.headers[1].key, "action");
  EXPECT_EQ(r.headers[1].line, 5);
  // A header remembers the index of the item that follows it: "action" stands after items[0] and
  // before items[1].
  EXPECT_EQ(r.headers[1].before_item, 1u);
  EXPECT_EQ(r.items[0].line, 4);
  EXPECT_EQ(r.items[0].transfer.bytes, (std::vector<uint8_t>{0, 0x14, 3}));
  EXPECT_DOUBLE_EQ(r.items[0].transfer.seconds, 0.0001);
  EXPECT_EQ(r.items[1].transfer.result, TransferResult::Fail);
  // A failure may come without a reason; an error may not, as the refused cases show.
  EXPECT_EQ(r.items[1].transfer.reason, "");
  // Just the first colon separates the outcome from its reason, so colons inside the reason
  // survive.
  EXPECT_EQ(r.items[2].transfer.reason, "GetFeature: Broken pipe");
  EXPECT_EQ(r.items[3].transfer.result, TransferResult::Error);
  EXPECT_EQ(r.items[3].transfer.reason, "ioctl (SFEATURE): No such device");
  EXPECT_EQ(r.items[4].kind, RecordingItem::Skip);
  EXPECT_EQ(r.items[4].skip_count, 7u);
  EXPECT_EQ(r.items[4].skip_digest, 0x0123456789abcdefull);
}

// The counterpart of OneByteOverTheLimit: exactly kMaxRecordedBytes bytes still pass, so the two
// tests pin the limit from both sides.
TEST(RecordingParser, ReadsAReportOfTheLimitsLength) {
  Recording r;
  std::string error;
  ASSERT_TRUE(ParseRecording(LineOfBytes(kMaxRecordedBytes), &r, &error)) << error;
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].transfer.bytes, std::vector<uint8_t>(kMaxRecordedBytes, 0x5a));
}

TEST(RecordingParser, FormatReadsBack) {
  for (TransferResult result : {TransferResult::Ok, TransferResult::Fail, TransferResult::Error}) {
    RecordedTransfer t;
    t.direction = TransferDirection::Get;
    t.bytes = {0x00, 0xff, 0x7e};
    t.result = result;
    // An ok line cannot carry a reason, since the parser refuses text after "ok". The line break
    // in the other reason would split the record in two, so it must come back as a space: "why
    // not".
    t.reason = result == TransferResult::Ok ? "" : "why\nnot";
    // 3.25 has an exact binary value and a short decimal one, so it can be written and read back
    // without rounding.
    t.seconds = 3.25;
    Recording r;
    std::string error;
    ASSERT_TRUE(ParseRecording(FormatTransfer(t), &r, &error)) << error;
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].transfer.bytes, t.bytes);
    EXPECT_EQ(r.items[0].transfer.result, result);
    EXPECT_EQ(r.items[0].transfer.reason, result == TransferResult::Ok ? "" : "why not");
    EXPECT_DOUBLE_EQ(r.items[0].transfer.seconds, 3.25);
  }
}

// ---- The file recorder ----

TEST(FileRecorder, EachLineIsInTheFileAtOnceAndAppended) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("traffic.rec").toStdString();
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the recorder opens it.
  std::ofstream(path) << "# earlier\n";
  std::string error;
  auto recorder = FileRecorder::Open(path, &error);
  ASSERT_NE(recorder, nullptr) << error;
  const uint8_t report[] = {0, 0x14, 0x03};
  recorder->Note("action: poll");
  recorder->Note("action: option C2");  // replaced before any transfer: not written
  // The reason passed with Ok must not reach the file: "ok ignored" would make the parse below
  // fail.
  recorder->Record(TransferDirection::Set, report, 3, TransferResult::Ok, "ignored");
  recorder->Record(TransferDirection::Get, report, 3, TransferResult::Fail, "GetFeature: Broken pipe");
  // Still open: nothing is held back in a buffer that a crash would lose.
  Recording r;
  ASSERT_TRUE(ParseRecording(ReadText(path), &r, &error)) << error;
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].transfer.reason, "GetFeature: Broken pipe");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "option C2");
  // rfind from position 0 tests for a prefix. The comparison ends at the "+" of the first
  // transfer's time because the digits after it differ from run to run.
  EXPECT_EQ(ReadText(path).rfind("# earlier\n# action: option C2\n+", 0), 0u);
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

TEST(FileRecorder, UnopenableFileSaysWhy) {
  std::string error;
  // A missing directory makes the open fail for every user, root included.
  EXPECT_EQ(FileRecorder::Open("/nonexistent-dir/traffic.rec", &error), nullptr);
  EXPECT_EQ(error, "open /nonexistent-dir/traffic.rec: No such file or directory");
}

// ---- The controller's recorder at the choke point ----

TEST(TransferRecorderHook, RecordsWhatEveryTransferDid) {
  // Declared before the controller, so it is destroyed after it; the backend is handed a pointer
  // to this object.
  sim::Instrument instrument;
  auto owned = std::make_unique<sim::SimBackend>();
  // Ownership moves into the controller on the next line, so this plain pointer is the test's way
  // to reach the backend afterwards.
  sim::SimBackend* backend = owned.get();
  HidDeviceController controller(std::move(owned));
  backend->Plug(&instrument);
  // Runs the events posted so far before the device list is read.
  QCoreApplication::processEvents();
  ASSERT_EQ(controller.Devices().size(), 1u);
  HidDevice* device = controller.Devices()[0].get();

  MemoryRecorder recorder;
  controller.SetRecorder(&recorder);
  uint8_t report[19] = {0, 0x03, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21};
  EXPECT_TRUE(device->SetFeature(report, 19));
  uint8_t answer[19] = {};
  EXPECT_TRUE(device->GetFeature(answer, 19));
  instrument.faults.fail_reads = 1;
  EXPECT_FALSE(device->GetFeature(answer, 19));
  // The fault covers a single transfer: the SetFeature after the recorder is taken off succeeds
  // again.
  instrument.faults.platform_errors = 1;
  // The exception still reaches the caller, yet the transfer is recorded first, with the result
  // Error.
  EXPECT_THROW(device->SetFeature(report, 19), HidError);
  // The recorder was declared after the controller and is destroyed before it, so it must be taken
  // off or the controller would keep a pointer to a dead object.
  controller.SetRecorder(nullptr);
  EXPECT_TRUE(device->SetFeature(report, 19));  // not recorded: the recorder is off

  const auto& items = recorder.recording.items;
  ASSERT_EQ(items.size(), 4u);
  const auto& traffic = instrument.Traffic();
  // The instrument logs one entry more than the recorder: the transfer that threw is in both, the
  // last one came after the recorder was taken off.
  ASSERT_EQ(traffic.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The two enums are of different types, so each is reduced to "is it a Set" before they are
    // compared.
    EXPECT_EQ(items[i].transfer.direction == TransferDirection::Set, traffic[i].kind == sim::Transfer::Set) << i;
    if (i == 2) continue;  // a failed read: the buffer's bytes are the caller's, not the device's
    EXPECT_TRUE(std::equal(items[i].transfer.bytes.begin(), items[i].transfer.bytes.end(), traffic[i].bytes.begin())) << i;
  }
  EXPECT_EQ(items[0].transfer.result, TransferResult::Ok);
  EXPECT_EQ(items[1].transfer.result, TransferResult::Ok);
  EXPECT_EQ(items[2].transfer.result, TransferResult::Fail);
  EXPECT_EQ(items[2].transfer.reason, "GetFeature: refused by the simulated instrument");
  EXPECT_EQ(items[3].transfer.result, TransferResult::Error);
  EXPECT_FALSE(items[3].transfer.reason.empty());
}

// Each controller reports to its own recorder: another controller's traffic stays out of it.
TEST(TransferRecorderHook, RecordsOnlyItsOwnControllersTransfers) {
  sim::Instrument mine;
  sim::Instrument other;
  auto owned_mine = std::make_unique<sim::SimBackend>();
  auto owned_other = std::make_unique<sim::SimBackend>();
  sim::SimBackend* backend_mine = owned_mine.get();
  sim::SimBackend* backend_other = owned_other.get();
  HidDeviceController recorded(std::move(owned_mine));
  HidDeviceController unrecorded(std::move(owned_other));
  backend_mine->Plug(&mine);
  backend_other->Plug(&other);
  QCoreApplication::processEvents();
  ASSERT_EQ(recorded.Devices().size(), 1u);
  ASSERT_EQ(unrecorded.Devices().size(), 1u);

  MemoryRecorder recorder;
  recorded.SetRecorder(&recorder);
  EXPECT_EQ(recorded.Recorder(), &recorder);
  EXPECT_EQ(unrecorded.Recorder(), nullptr);
  uint8_t report[19] = {0, 0x03, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21};
  // The unrecorded controller transfers first, so the empty check that follows would show any leak
  // into the other's recorder.
  EXPECT_TRUE(unrecorded.Devices()[0]->SetFeature(report, 19));
  EXPECT_THAT(recorder.recording.items, IsEmpty());
  EXPECT_TRUE(recorded.Devices()[0]->SetFeature(report, 19));
  recorded.SetRecorder(nullptr);
  ASSERT_EQ(recorder.recording.items.size(), 1u);
  EXPECT_EQ(recorder.recording.items[0].transfer.direction, TransferDirection::Set);
  // Shows that the other controller's transfer did reach its instrument, so the recorder was not
  // empty merely for want of traffic.
  EXPECT_EQ(other.Traffic().size(), 1u);
}

TEST(TransferRecorderHook, TransferThatNeverReachesTheDeviceIsANote) {
  sim::Instrument instrument;
  auto owned = std::make_unique<sim::SimBackend>();
  sim::SimBackend* backend = owned.get();
  HidDeviceController controller(std::move(owned));
  const std::string key = backend->Plug(&instrument);
  QCoreApplication::processEvents();
  HidDevice* device = controller.Devices()[0].get();
  // Checked out while the instrument is still present; the read below is then made on a device
  // that has gone.
  ASSERT_TRUE(device->CheckOut());
  backend->Unplug(key);
  QCoreApplication::processEvents();

  MemoryRecorder recorder;
  controller.SetRecorder(&recorder);
  uint8_t report[19] = {};
  EXPECT_FALSE(device->GetFeature(report, 19));
  controller.SetRecorder(nullptr);
  // An item stands for a transfer that the device saw and that a replay would demand again. This
  // one was stopped earlier, so it appears as a header, with the direction in the key and the
  // reason in the value.
  EXPECT_THAT(recorder.recording.items, IsEmpty());
  ASSERT_EQ(recorder.recording.headers.size(), 1u);
  EXPECT_EQ(recorder.recording.headers[0].key, "GET not sent");
  EXPECT_EQ(recorder.recording.headers[0].value, "GetFeature: device unplugged");
}

// ---- The replay backend's verdicts ----

const char kSmall[] =
    "SET 00 01 02 ok\n"
    "GET 00 aa 00 ok\n"
    "SET 00 03 04 ok\n"
    "GET 00 bb 00 fail: GetFeature: Broken pipe\n";

// One call the test makes on the link. For a Get, the bytes are the caller's buffer before the
// answer is written into it.
struct Step {
  TransferDirection direction;
  std::vector<uint8_t> bytes;
};
const Step kSet1{TransferDirection::Set, {0, 1, 2}};
const Step kSet2{TransferDirection::Set, {0, 3, 4}};
const Step kGet{TransferDirection::Get, {0, 0, 0}};

struct Verdict {
  const char* name;
  std::vector<Step> steps;
  const char* failure;  // empty: none
};

class ReplayVerdict : public ::testing::TestWithParam<Verdict> {};

TEST_P(ReplayVerdict, NamesTheLine) {
  Recording r;
  std::string error;
  ASSERT_TRUE(ParseRecording(kSmall, &r, &error)) << error;
  // No simulated instrument is given: kSmall has no skip lines, and the recorded lines carry their
  // own answers.
  ReplayBackend backend("small.rec", r, nullptr);
  backend.Plug();
  auto link = backend.Connect(backend.Scan().at(0));
  // Each step is copied because GetFeature writes its answer into the bytes, and the parameter
  // itself is const.
  for (Step s : GetParam().steps) {
    // The length comes from the recorded reports, 3 bytes each. It must stay the same even after a
    // mismatch and, in the Extra case, after the last line.
    ASSERT_EQ(link->FeatureReportByteLength(), 3);
    if (s.direction == TransferDirection::Set)
      link->SetFeature(s.bytes.data(), static_cast<int>(s.bytes.size()));
    else
      link->GetFeature(s.bytes.data(), static_cast<int>(s.bytes.size()));
  }
  // Transfers that were never made can be noticed only here: the Missing case makes no wrong call.
  // After an earlier failure Finish adds nothing, so OtherDirection expects one message although
  // lines are left over.
  backend.Finish();
  if (*GetParam().failure == '\0') {
    EXPECT_THAT(backend.Failures(), IsEmpty());
  } else {
    // Just the first departure is reported. In Reordered the later steps no longer fit the
    // recording either, but they would only repeat the same cause.
    ASSERT_EQ(backend.Failures().size(), 1u) << ::testing::PrintToString(backend.Failures());
    EXPECT_EQ(backend.Failures()[0], GetParam().failure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayVerdict,
    ::testing::Values(
        Verdict{"AsRecorded", {kSet1, kGet, kSet2, kGet}, ""},
        Verdict{"Extra", {kSet1, kGet, kSet2, kGet, kSet1}, "small.rec:4: extra transfer after the last recorded line: SET 00 01 02"},
        Verdict{"Missing", {kSet1, kGet, kSet2}, "small.rec:4: missing transfer: expected GET 00 bb 00 (1 recorded transfers were not made)"},
        Verdict{"Reordered", {kSet2, kGet, kSet1, kGet},
                "small.rec:1: expected SET 00 01 02, got SET 00 03 04 (first difference at byte 1); that transfer is "
                "recorded later, at line 3: out of order"},
        Verdict{"OtherBytes", {kSet1, kGet, {TransferDirection::Set, {0, 3, 5}}, kGet},
                "small.rec:3: expected SET 00 03 04, got SET 00 03 05 (first difference at byte 2)"},
        Verdict{"OtherDirection", {kGet}, "small.rec:1: expected SET 00 01 02, got GET 00 00 00"},
        Verdict{"OtherLength", {{TransferDirection::Set, {0, 1}}}, "small.rec:1: expected SET 00 01 02, got SET 00 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayBackend, AnswersAsRecorded) {
  Recording r;
  std::string error;
  ASSERT_TRUE(ParseRecording(std::string(kSmall) + "GET 00 cc 00 error: ioctl (GFEATURE): No such device\n", &r, &error));
  ReplayBackend backend("small.rec", r, nullptr);
  backend.Plug();
  auto link = backend.Connect(backend.Scan().at(0));
  uint8_t set1[] = {0, 1, 2}, set2[] = {0, 3, 4}, get[3] = {};
  EXPECT_TRUE(link->SetFeature(set1, 3));
  EXPECT_TRUE(link->GetFeature(get, 3));
  EXPECT_EQ(get[1], 0xaa);
  EXPECT_TRUE(link->SetFeature(set2, 3));
  EXPECT_FALSE(link->GetFeature(get, 3));
  // A failed read fills the buffer too, with the bytes on its recorded line.
  EXPECT_EQ(get[1], 0xbb);
  EXPECT_EQ(link->LastError(), "GetFeature: Broken pipe");
  try {
    link->GetFeature(get, 3);
    // Reached only if the call returns; a plain try is used so that the exception's text can be
    // compared as well.
    ADD_FAILURE() << "no HidError";
  } catch (const HidError& e) {
    EXPECT_STREQ(e.what(), "ioctl (GFEATURE): No such device");
  }
  backend.Finish();
  // Failures and errors that happen as recorded are correct behaviour, so they do not count
  // against the replay.
  EXPECT_THAT(backend.Failures(), IsEmpty());
}

// A skip line: answered by the simulated instrument and checked against its digest.
TEST(ReplayBackend, SkipLinesAreCheckedByDigest) {
  // Byte 2 selects cell 7, the one that is set to different values below.
  const uint8_t read_cell[19] = {0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21};
  sim::Instrument recorded;
  recorded.SetCell(7, 0x5a);
  // The digest runs over the transfers in order: each step takes the previous digest and the text
  // of one transfer, starting from the FNV offset.
  uint64_t digest = kFnvOffset;
  uint8_t buf[19];
  std::copy(read_cell, read_cell + 19, buf);
  recorded.SetFeature(buf, 19);
  digest = Fnv1a64(digest, DigestText(TransferDirection::Set, buf, 19, TransferResult::Ok));
  recorded.GetFeature(buf, 19);
  // Taken after the call, when buf holds the answer, so the value of cell 7 enters the digest.
  digest = Fnv1a64(digest, DigestText(TransferDirection::Get, buf, 19, TransferResult::Ok));
  char line[64];
  // The parser wants exactly 16 hex digits, hence the zero padding. The line needs 33 characters
  // with its terminating zero, well within the 64.
  std::snprintf(line, sizeof line, "skip 2 fnv1a64=%016llx\n", static_cast<unsigned long long>(digest));

  // The first value is the recorded one and must match; the second changes the answer and with it
  // the digest.
  for (uint8_t cell : {uint8_t{0x5a}, uint8_t{0x5b}}) {
    Recording r;
    std::string error;
    ASSERT_TRUE(ParseRecording(std::string("# c\n") + line, &r, &error)) << error;
    sim::Instrument instrument;
    instrument.SetCell(7, cell);
    ReplayBackend backend("skip.rec", r, &instrument);
    backend.Plug();
    auto link = backend.Connect(backend.Scan().at(0));
    std::copy(read_cell, read_cell + 19, buf);
    EXPECT_TRUE(link->SetFeature(buf, 19));
    // The digest can be compared only when the second and last transfer of the skip is done. With
    // 0x5b the SetFeature therefore still succeeds and it is this read that fails.
    EXPECT_EQ(link->GetFeature(buf, 19), cell == 0x5a);
    backend.Finish();
    if (cell == 0x5a) {
      EXPECT_THAT(backend.Failures(), IsEmpty());
    } else {
      ASSERT_EQ(backend.Failures().size(), 1u);
      EXPECT_THAT(backend.Failures()[0], HasSubstr("skip.rec:2: the 2 transfers of this skip line differ"));
    }
  }
}

// ---- Inputs the fuzzers found or start from: none may crash a parser ----

TEST(FuzzInputs, ParsersSurviveCorpusAndRegressions) {
  // Counts the inputs so that a wrong or empty directory fails the test instead of passing with
  // nothing checked.
  int files = 0;
  for (const char* root : {QX14_FUZZ_CORPUS_DIR, QX14_FUZZ_REGRESSIONS_DIR}) {
    for (const char* target : {"recording", "report_descriptor"}) {
      const fs::path dir = fs::path(root) / target;
      // A root need not have a directory for each target.
      if (!fs::is_directory(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string data = ReadText(e.path());
        ++files;
        if (std::string(target) == "recording") {
          Recording r;
          std::string error;
          if (!ParseRecording(data, &r, &error)) {
            // An accepted recording needs no further check here; a refused one must name its line,
            // as in the fuzz target.
            EXPECT_EQ(error.rfind("line ", 0), 0u) << e.path();
          }
        } else {
          const FeatureReportLayout l =
              ParseFeatureReports(reinterpret_cast<const uint8_t*>(data.data()), data.size());
          // The rule the fuzz target traps on: an accepted descriptor has a length from 0 to
          // kMaxReportBytes + 1, a refused one gives a reason.
          EXPECT_TRUE(l.ok ? l.feature_report_byte_length >= 0 && l.feature_report_byte_length <= kMaxReportBytes + 1
                           : !l.error.empty())
              << e.path();
        }
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace qx14::testing

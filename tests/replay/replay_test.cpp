// Recorded traffic replayed through the real window: every recording in the recordings folder
// (the golden ones made against the simulated instrument, and any recorded from a real one) is
// served as the instrument while the window repeats the actions its "# action:" lines name. A
// transfer that is extra, missing, out of order or carries other bytes fails with its line.
//
// QX14_REGENERATE_GOLDEN=1 writes the golden recordings anew from the simulated instrument;
// QX14_REPLAY_DIR=<folder> replays the recordings of that folder instead of the checked-in ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/hid_controller.h"
#include "device/recording.h"
#include "platform/port.h"
#include "service/backup.h"
#include "service/options.h"
#include "service/poll.h"
#include "service/update.h"
#include "sim/sim_backend.h"
#include "tests/support/pause_box_recorder.h"
#include "tests/support/replay_backend.h"
#include "ui/tmform.h"

namespace qx14::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const fs::path kRecordings = QX14_RECORDINGS_DIR;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// QX14_REPLAY_DIR replays the recordings of another folder instead.
fs::path ReplayFolder() {
  const QByteArray other = qgetenv("QX14_REPLAY_DIR");
  return other.isEmpty() ? kRecordings : fs::path(other.toStdString());
}

std::vector<std::string> RecordingFiles(const fs::path& folder = kRecordings) {
  std::vector<std::string> names;
  if (fs::is_directory(folder)) {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file() && e.path().extension() == ".rec") names.push_back(e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The window on a given backend, its pauses and boxes recorded instead of made. Each rig's window
// has a session of its own, so its report buffers start from zeros as a recording does (they keep
// bytes between commands).
class WindowRig {
 public:
  explicit WindowRig(std::unique_ptr<HidBackend> backend) {
    form = std::make_unique<TMForm>(std::move(backend));
    form->RouteDesktop(&desktop);
    form->show();
    QCoreApplication::processEvents();
  }

  // One action as a recording names it; false for an action it does not know.
  bool Drive(const std::string& action) {
    if (action == "poll") {
      form->Timer1Timer();
    } else if (action.rfind("option C", 0) == 0 && action.size() == 9 && action[8] >= '1' && action[8] <= '4') {
      QCheckBox* boxes4[] = {form->C1, form->C2, form->C3, form->C4};
      boxes4[action[8] - '1']->click();
    } else if (action == "backup") {
      if (TransferRecorder* r = form->HID->Recorder()) r->Note("action: backup");
      form->Session().SaveSettingsBackup();
    } else if (action == "update") {
      form->B1->click();
      while (form->Timer2->isActive()) form->Timer2Timer();
      if (form->Timer3->isActive()) form->Timer3Timer();
    } else if (action == "checksum") {
      form->Button1->click();
    } else {
      return false;
    }
    return true;
  }

  QString LastLog() const { return form->LB->count() ? form->LB->item(form->LB->count() - 1)->text() : QString(); }
  QStringList Boxes() const { return desktop.BoxTexts(); }

  PauseBoxRecorder desktop;  // outlives the window
  std::unique_ptr<TMForm> form;
};

struct ReplayOutcome {
  std::vector<std::string> failures;
  QString status;
  QString last_log;
};

// Serves `recording` and drives its actions; every failure names `name` and a line.
ReplayOutcome Replay(const std::string& name, const Recording& recording) {
  sim::Instrument instrument;
  auto owned = std::make_unique<ReplayBackend>(name, recording, &instrument);
  ReplayBackend* backend = owned.get();
  WindowRig rig(std::move(owned));
  backend->Plug();
  QCoreApplication::processEvents();
  ReplayOutcome out;
  for (const RecordingHeader& h : recording.headers) {
    if (h.key != "action" || !backend->Failures().empty()) continue;
    if (backend->Cursor() != h.before_item) {
      out.failures.push_back(name + ":" + std::to_string(h.line) + ": action \"" + h.value +
                             "\" begins with the replay at line " + std::to_string(backend->LineAtCursor()));
      break;
    }
    if (!rig.Drive(h.value)) {
      out.failures.push_back(name + ":" + std::to_string(h.line) + ": unknown action \"" + h.value + "\"");
      break;
    }
  }
  backend->Finish();
  out.failures.insert(out.failures.begin(), backend->Failures().begin(), backend->Failures().end());
  out.status = rig.form->Label1->text();
  out.last_log = rig.LastLog();
  return out;
}

const RecordingHeader* Header(const Recording& r, const std::string& key) {
  for (const RecordingHeader& h : r.headers) {
    if (h.key == key) return &h;
  }
  return nullptr;
}

// ---- The recordings in the folder ----

class RecordingReplay : public ::testing::TestWithParam<std::string> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RecordingReplay);  // an empty folder fails AllPresent

TEST_P(RecordingReplay, ReplaysThroughTheWindow) {
  const std::string text = ReadText(ReplayFolder() / GetParam());
  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, &recording, &error)) << GetParam() << ": " << error;
  ASSERT_NE(Header(recording, "action"), nullptr) << GetParam() << ": no \"# action:\" line, nothing to drive";
  const ReplayOutcome out = Replay(GetParam(), recording);
  EXPECT_THAT(out.failures, IsEmpty());
  // The goldens also fix what the window shows at the end.
  if (const RecordingHeader* h = Header(recording, "end-status")) {
    EXPECT_EQ(out.status.toStdString(), h->value);
  }
  if (const RecordingHeader* h = Header(recording, "end-log")) {
    EXPECT_EQ(out.last_log.toStdString(), h->value);
  }
  // A last line that holds a path of this run (a backup's "Файл: ...") is fixed up to the path.
  if (const RecordingHeader* h = Header(recording, "end-log-prefix")) {
    EXPECT_THAT(out.last_log.toStdString(), ::testing::StartsWith(h->value));
  }
}

INSTANTIATE_TEST_SUITE_P(Folder, RecordingReplay, ::testing::ValuesIn(RecordingFiles(ReplayFolder())),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param.substr(0, info.param.size() - 4);
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// ---- The goldens ----

struct Golden {
  const char* file;
  std::vector<std::string> actions;
};
const Golden kGoldens[] = {
    {"poll.rec", {"poll"}},
    {"option.rec", {"poll", "option C2"}},
    {"backup.rec", {"poll", "backup"}},
    {"update.rec", {"poll", "update"}},
};
constexpr int kKeepAtRunEnds = 40;  // a page is 17 transactions: the first and last pages stay whole

TEST(GoldenRecordings, AllPresent) {
  if (qEnvironmentVariableIsSet("QX14_REGENERATE_GOLDEN")) {
    for (const Golden& g : kGoldens) {
      sim::Instrument instrument;
      auto owned = std::make_unique<sim::SimBackend>();
      sim::SimBackend* backend = owned.get();
      MemoryRecorder recorder;
      WindowRig rig(std::move(owned));
      rig.form->HID->SetRecorder(&recorder);
      backend->Plug(&instrument);
      QCoreApplication::processEvents();
      for (const std::string& a : g.actions) ASSERT_TRUE(rig.Drive(a)) << a;
      rig.form->HID->SetRecorder(nullptr);
      ASSERT_THAT(rig.Boxes(), IsEmpty()) << g.file;
      Recording& r = recorder.recording;
      r.headers.insert(r.headers.begin(), {{0, "tool", "replay_test (golden)", 0}, {0, "backend", "simulated", 0}});
      r.headers.push_back({0, "end-status", rig.form->Label1->text().toStdString(), r.items.size()});
      const QString last = rig.LastLog();
      const QString file_line = QStringLiteral("Файл: ");
      if (last.startsWith(file_line)) {
        r.headers.push_back({0, "end-log-prefix", file_line.toStdString(), r.items.size()});
      } else {
        r.headers.push_back({0, "end-log", last.toStdString(), r.items.size()});
      }
      std::ofstream(kRecordings / g.file, std::ios::binary)
          << kRecordingFormatLine << "\n" << CompactRecording(r, kKeepAtRunEnds);
    }
  }
  const std::vector<std::string> files = RecordingFiles();
  for (const Golden& g : kGoldens) EXPECT_NE(std::find(files.begin(), files.end(), g.file), files.end()) << g.file;
}

// A golden with one byte changed fails on that line, and only there.
TEST(GoldenRecordings, ChangedByteFailsWithItsLine) {
  std::string text = ReadText(kRecordings / "option.rec");
  ASSERT_FALSE(text.empty());
  // The option write: the last SET that writes a cell (command code 0x14 in byte 18).
  std::istringstream in(text);
  std::string line;
  int n = 0, target = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind("SET ", 0) == 0 && line.size() > 4 + 18 * 3 + 2 && line.compare(4 + 18 * 3, 2, "14") == 0) target = n;
  }
  ASSERT_GT(target, 0);
  // Byte 3 holds the value written.
  std::size_t at = 0;
  for (int i = 1; i < target; ++i) at = text.find('\n', at) + 1;
  const std::size_t value = at + 4 + 3 * 3;
  text[value + 1] = text[value + 1] == '0' ? '1' : '0';

  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, &recording, &error)) << error;
  const ReplayOutcome out = Replay("option-changed.rec", recording);
  ASSERT_EQ(out.failures.size(), 1u) << ::testing::PrintToString(out.failures);
  EXPECT_THAT(out.failures[0], HasSubstr("option-changed.rec:" + std::to_string(target) + ": expected SET"));
  EXPECT_THAT(out.failures[0], HasSubstr("first difference at byte 3"));
}

// A changed digest of a skipped span fails on the skip line.
TEST(GoldenRecordings, ChangedDigestFailsWithItsLine) {
  std::string text = ReadText(kRecordings / "backup.rec");
  const std::size_t skip = text.find("\nskip ");
  ASSERT_NE(skip, std::string::npos);
  const int line = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(skip), '\n')) + 2;
  const std::size_t digit = text.find('=', skip) + 1;
  text[digit] = text[digit] == '0' ? '1' : '0';
  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, &recording, &error)) << error;
  const ReplayOutcome out = Replay("backup-changed.rec", recording);
  ASSERT_EQ(out.failures.size(), 1u) << ::testing::PrintToString(out.failures);
  EXPECT_THAT(out.failures[0], HasSubstr("backup-changed.rec:" + std::to_string(line) + ": the "));
}

}  // namespace
}  // namespace qx14::testing

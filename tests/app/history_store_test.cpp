// The history of updates and restores in SQLite: every field comes back as it went in, a run that
// never ended reads "unfinished", 32 writers at once all land, and a database that cannot record
// (no folder, locked, corrupt, full, a newer schema) costs a warning and nothing else.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history_store.h"
#include "tests/support/test_home.h"

// POSIX leaves the declaration of environ to the program. The posix_spawn calls below pass it on,
// so the helper processes run with this process's environment.
extern char** environ;

namespace qx14 {
namespace {

// An absent or unreadable file reads as an empty string: the failed stream's iterator equals the
// end iterator at once. The corrupt-database test leans on this when it reads a "-wal" that may
// not be there.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is closed when it goes out of scope, so the bytes have left its buffer by the time a
// store opens the path.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat looks at the name itself, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. An absent
// path gives 0, which matches none of the modes the tests expect, so it shows as a failure.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> Names(const std::string& folder, const std::string& prefix) {
  // A folder that cannot be opened gives an empty list, the same as one without a match.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      // rfind with position 0 can match only at the start, so it tests for a prefix without
      // searching the rest of the name. An empty prefix matches every name, "." and ".." included.
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order. After sorting, a name comes before the longer names that begin with
  // it, so "x.corrupt-1" precedes "x.corrupt-1-wal"; the corrupt-database test takes the first
  // name as the stem of the others.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs SQL on the database with a connection of the test's own; false with the reason printed.
bool Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // SQLite usually hands back a connection even when the open fails, which is why the close below
  // runs in both cases. It also accepts a null one.
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  char* error = nullptr;
  if (ok) ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  // Only sqlite3_exec fills `error`; when the open itself failed it is still null and the reason
  // comes from the connection. So the message has to be built before the free and the close.
  if (!ok) ADD_FAILURE() << file << ": " << sql << ": " << (error ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
  sqlite3_close(db);
  return ok;
}

// The backup path is derived from the identity, so entries of different instruments differ there
// too. Fields not set here, such as `stand_in` and `simulated`, keep the defaults of HistoryStart.
HistoryStart UpdateStart(const std::string& identity, const std::string& started, const std::string& device) {
  HistoryStart s;
  s.kind = HistoryKind::Update;
  s.started = started;
  s.program = HistoryProgram::Qx14flash;
  s.program_version = "1.0.0";
  s.image_version = "D1.45";
  s.device = device;
  s.identity = identity;
  s.version_before = "D1.44";
  s.backup = "/home/u/Documents/qx14/" + identity + ".hex";
  return s;
}

// Reason, checksum, pages and cells keep their defaults; a test that needs them builds its own
// HistoryFinish.
HistoryFinish Finish(HistoryOutcome outcome, const std::string& ended = "2025-03-01T14:06:00Z") {
  HistoryFinish f;
  f.ended = ended;
  f.outcome = outcome;
  return f;
}

// Identities as a complete poll builds them: a letter, 34 hex digits, the version text.
std::string Identity(char letter, const std::string& hex_head) {
  // The head may have at most 34 characters: the subtraction is unsigned, and a longer head would
  // wrap to a huge count. Identity('A', "01") gives "A", "01", 32 zeros and "D1.44", 40 characters
  // in all. Since zeros fill the rest, the heads "1" and "10" give the same identity.
  std::string hex = hex_head + std::string(34 - hex_head.size(), '0');
  return std::string(1, letter) + hex + "D1.44";
}

// Gives each test an empty folder of its own and gathers the warnings of the stores made through
// its helpers in one list. Two stores of one test therefore share `warnings_`, and a count of 1
// there speaks for both.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter outlives the fixture objects, so tests run in one process get history-1,
    // history-2 and so on. mkdir fails on a folder that already exists, so a test cannot start on
    // another's leftovers.
    static int n = 0;
    root_ = qx14::testing::PrivateHome() + "/history-" + std::to_string(++n);
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    file_ = root_ + "/history.sqlite";
  }

  std::unique_ptr<HistoryStore> Store(const std::string& file, HistoryStore::Options options = {}) {
    HistoryLocation location;
    location.file = file;
    return StoreAt(location, options);
  }
  std::unique_ptr<HistoryStore> StoreAt(const HistoryLocation& location, HistoryStore::Options options = {}) {
    // The callback keeps a pointer to the fixture, so a store must not outlive the test. The tests
    // hold their stores in local variables.
    return std::make_unique<HistoryStore>(
        location, [this](const std::string& line) { warnings_.push_back(line); }, options);
  }
  std::unique_ptr<HistoryStore> Store() { return Store(file_); }

  // For reads that must succeed. A failed read is reported with its reason, but the test goes on,
  // so callers check the size before they index the result.
  std::vector<HistoryEntry> All(const HistoryStore& store, HistoryQuery query = {}) {
    std::vector<HistoryEntry> entries;
    std::string error;
    EXPECT_TRUE(store.Entries(query, &entries, &error)) << error;
    return entries;
  }

  std::string root_;
  std::string file_;
  std::vector<std::string> warnings_;
};

// --- What an entry holds ---------------------------------------------------------------------

void ExpectStart(const HistoryStart& got, const HistoryStart& want) {
  // Compared field by field so that a failure names the field. A field added to HistoryStart needs
  // a line here, or its loss in the database goes unnoticed.
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.started, want.started);
  EXPECT_EQ(got.program, want.program);
  EXPECT_EQ(got.program_version, want.program_version);
  EXPECT_EQ(got.image_version, want.image_version);
  EXPECT_EQ(got.stand_in, want.stand_in);
  EXPECT_EQ(got.device, want.device);
  EXPECT_EQ(got.simulated, want.simulated);
  EXPECT_EQ(got.identity, want.identity);
  EXPECT_EQ(got.version_before, want.version_before);
  EXPECT_EQ(got.backup, want.backup);
}

// Covers both ways into the store: RunBegins followed by RunEnds for a run that writes, and
// RecordEnded alone for one recorded at its end. Both entries are read back from one database, so
// values that strayed from one to the other would show as well.
TEST_F(HistoryTest, EveryFieldComesBackAsItWentIn) {
  // Each field a value no other field has, so that two fields swapped show; quotes and SQL in the
  // texts, and bytes as an instrument may send them.
  HistoryStart update;
  update.kind = HistoryKind::Update;
  update.started = "2025-03-01T14:05:09Z";
  update.program = HistoryProgram::Qx14ctl;
  update.program_version = "1.0.0";
  update.image_version = "D1.45";
  // `stand_in` and `simulated` are opposite here, and both are reversed in the restore below, so
  // swapping the two flags cannot pass.
  update.stand_in = true;
  update.device = "/dev/hidraw3";
  update.simulated = false;
  update.identity = Identity('A', "0123456789ABCDEF0123456789ABCDEF01");
  // The explicit length keeps all five bytes: D, 1, NUL, 0xFF and the quote. Without it the string
  // would end at the NUL, and the test would no longer show that the text is stored by length and
  // need not be valid UTF-8.
  update.version_before = std::string("D1\0\xff'", 5);
  update.backup = "/home/u/Documents/qx14/it's; DROP TABLE runs;--_1405_010325.hex";
  HistoryFinish update_end;
  update_end.ended = "2025-03-01T14:05:47Z";
  update_end.outcome = HistoryOutcome::UpdateChecksumMismatch;
  update_end.reason = "update: checksum 0x123456, expected 0x654321 \"quoted\" 100% _";
  update_end.checksum = 0xABCDEF;
  update_end.pages = 226;

  HistoryStart restore;
  restore.kind = HistoryKind::Restore;
  restore.started = "2025-03-02T08:00:00Z";
  restore.program = HistoryProgram::Qx14flash;
  restore.program_version = "1.1.0";
  restore.image_version = "S0.01";
  restore.stand_in = false;
  restore.device = "sim-2";
  restore.simulated = true;
  restore.identity = Identity('B', "FEDCBA");
  // Text outside ASCII, here and in the backup path, must come back byte for byte.
  restore.version_before = "облом2";
  restore.backup = "/home/u/Documents/qx14/Прибор.hex";
  HistoryFinish restore_end;
  restore_end.ended = "2025-03-02T08:00:31Z";
  restore_end.outcome = HistoryOutcome::RestorePartlyRestored;
  restore_end.reason = "restore: cell 947 read back 0, wrote 1";
  restore_end.cells_restored = 2045;
  // Starts with 0 so that a cell number of zero is seen to survive and is not taken for an empty
  // list.
  restore_end.cells_not_taken = {0, 947, 2047};

  auto store = Store();
  const std::optional<int64_t> id = store->RunBegins(update);
  // Fatal, because `*id` is dereferenced further down.
  ASSERT_TRUE(id);
  store->RunEnds(id, update_end);
  store->RecordEnded(restore, restore_end);
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();

  const std::vector<HistoryEntry> entries = All(*store);
  ASSERT_EQ(entries.size(), 2u);
  // The restore was started a day after the update.
  const HistoryEntry& r = entries[0];  // newest first
  const HistoryEntry& u = entries[1];
  {
    SCOPED_TRACE("update, begun and ended");
    EXPECT_EQ(u.id, *id);
    ExpectStart(u.start, update);
    // `wrote` is passed in by neither call. It follows from the way in: true for a run that went
    // through RunBegins, false for one given to RecordEnded.
    EXPECT_TRUE(u.wrote);
    EXPECT_EQ(u.ended, update_end.ended);
    // The single outcome of the finish is read back as two texts, a broad outcome and a detail.
    // UpdateChecksumMismatch becomes "not-valid" and "checksum-mismatch".
    EXPECT_EQ(u.outcome, "not-valid");
    EXPECT_EQ(u.detail, "checksum-mismatch");
    EXPECT_EQ(u.reason, update_end.reason);
    EXPECT_EQ(u.checksum, std::optional<uint32_t>(0xABCDEF));
    EXPECT_EQ(u.pages, 226);
    EXPECT_EQ(u.cells_restored, 0);
    EXPECT_TRUE(u.cells_not_taken.empty());
  }
  {
    SCOPED_TRACE("restore, recorded at its end");
    ExpectStart(r.start, restore);
    EXPECT_FALSE(r.wrote);
    EXPECT_EQ(r.ended, restore_end.ended);
    EXPECT_EQ(r.outcome, "not-taken");
    EXPECT_EQ(r.detail, "partly-restored");
    EXPECT_EQ(r.reason, restore_end.reason);
    // The restore set no checksum, and that must read as absent, not as a checksum of 0.
    EXPECT_EQ(r.checksum, std::nullopt);
    EXPECT_EQ(r.pages, 0);
    EXPECT_EQ(r.cells_restored, 2045);
    EXPECT_EQ(r.cells_not_taken, (std::vector<int>{0, 947, 2047}));
  }
}

TEST_F(HistoryTest, ARunBegunAndNotEndedReadsUnfinishedAndOthersSeeItAtOnce) {
  auto store = Store();
  const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
  const std::optional<int64_t> id = store->RunBegins(start);
  ASSERT_TRUE(id);

  // Another program sees it while this one still runs.
  auto reader = Store();
  // `store` is still open and its run has not ended, so the pending entry must already be
  // committed and readable over a second connection.
  std::vector<HistoryEntry> entries = All(*reader);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, kHistoryUnfinished);
  EXPECT_EQ(entries[0].detail, "");
  EXPECT_EQ(entries[0].ended, "");
  EXPECT_TRUE(entries[0].wrote);
  ExpectStart(entries[0].start, start);

  store->RunEnds(id, Finish(HistoryOutcome::UpdateVerified));
  // The same reader asks again and must see the end: it may not hold on to the state of its first
  // read.
  entries = All(*reader);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, "ok");
  EXPECT_EQ(entries[0].detail, "verified");
  EXPECT_EQ(entries[0].ended, "2025-03-01T14:06:00Z");
}

TEST_F(HistoryTest, AWriterKilledAfterItsPendingEntryLeavesItUnfinished) {
  // A failed spawn leaves the pid at -1, and the ASSERT after the lambda then stops the test.
  // Passed on to waitpid, -1 would mean "any child".
  const pid_t pid = [&] {
    const char* argv[] = {QX14_HISTORY_HELPER, "begin-and-die", file_.c_str(),
                          "A0000000000000000000000000000000000D1.44", nullptr};
    pid_t child = -1;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the value to
    // compare with.
    EXPECT_EQ(::posix_spawn(&child, QX14_HISTORY_HELPER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return child;
  }();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The helper exits with 1 when RunBegins gives no id, so death by SIGKILL also proves that the
  // pending entry was accepted. No destructor ran in it, so nothing was tidied up at its end.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  auto store = Store();
  const std::vector<HistoryEntry> entries = All(*store);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, kHistoryUnfinished);
  EXPECT_EQ(entries[0].start.identity, "A0000000000000000000000000000000000D1.44");
}

TEST_F(HistoryTest, ThirtyTwoWritersAtOnceAllLand) {
  constexpr int kWriters = 32;
  // The pipe is the starting gate. Each helper reads its standard input until it ends, and a pipe
  // ends only when the last copy of its write end is closed.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  std::vector<std::string> logs;
  for (int i = 0; i < kWriters; ++i) {
    // The numbers run from 100 to 131, all of three digits, so the zeros that Identity appends
    // cannot make two writers equal. With plain 1 and 10 they would.
    const std::string identity = Identity('A', std::to_string(100 + i));
    logs.push_back(root_ + "/writer-" + std::to_string(i) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, go[0], STDIN_FILENO);
    // The child inherits the write end too. If it kept that copy, its own standard input would
    // never end and it would wait for ever.
    posix_spawn_file_actions_addclose(&actions, go[1]);
    // Each writer's warnings go to a log of its own, which is printed if that writer fails.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {QX14_HISTORY_HELPER, "write", file_.c_str(), identity.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, QX14_HISTORY_HELPER, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // all of them go now
  // The writers are waited for before their number is checked, so a spawn that failed does not
  // leave the started ones behind as zombies.
  for (size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    // Exit code 0 means that the helper got an id and saw no warning, so a writer that gave up
    // waiting for a lock fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << i << ": " << ReadBytes(logs[i]);
  }
  ASSERT_EQ(pids.size(), static_cast<size_t>(kWriters));

  auto store = Store();
  const std::vector<HistoryEntry> entries = All(*store);
  // A writer leaves one run begun and ended and one only recorded at its end, so 32 writers make
  // 64 entries.
  EXPECT_EQ(entries.size(), 2u * kWriters);
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    HistoryQuery query;
    query.identity_prefix = Identity('A', std::to_string(100 + i));
    const std::vector<HistoryEntry> own = All(*store, query);
    ASSERT_EQ(own.size(), 2u);
    int verified = 0, refused = 0;
    for (const HistoryEntry& e : own) {
      // Each comparison adds 0 or 1. With exactly two entries, one of each kind shows that neither
      // was doubled in place of the other.
      verified += e.outcome == "ok" && e.wrote;
      refused += e.outcome == "refused" && !e.wrote;
    }
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(refused, 1);
  }
  EXPECT_TRUE(warnings_.empty());
}

// --- Where it lives ----------------------------------------------------------------------------

class HistoryEnvironment : public HistoryTest {
 protected:
  void SetUp() override {
    // The base must run first: it makes the folder that HOME is pointed at below.
    HistoryTest::SetUp();
    for (const char* name : {"QX14_HISTORY", "XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      // Copied into a string, because the pointer from getenv may go stale once the variable is
      // changed. No value stands for "was unset", which differs from "was empty".
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    ::unsetenv("QX14_HISTORY");
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  // The environment belongs to the whole process, so without this the following tests would
  // inherit a home in this test's folder. A variable that was unset is unset again and not left
  // empty.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // The names point at string literals, which live as long as the program, so keeping bare
  // pointers is enough.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(HistoryEnvironment, TheDatabaseIsFoundFromTheEnvironment) {
  struct Case {
    const char* what;
    const char* history;  // QX14_HISTORY; nullptr: unset
    const char* data;     // XDG_DATA_HOME under root unless relative; nullptr: unset
    bool off;
    std::string file;
    // True where the database goes into the history's own qx14flash folder. A path named by
    // QX14_HISTORY lies in somebody else's folder, and with "off" there is no folder at all.
    bool own_folder;
  } cases[] = {
      {"by default in the home's data folder", nullptr, nullptr, false,
       root_ + "/.local/share/qx14flash/history.sqlite", true},
      {"empty QX14_HISTORY is the default", "", nullptr, false, root_ + "/.local/share/qx14flash/history.sqlite", true},
      {"XDG_DATA_HOME", nullptr, "/data", false, root_ + "/data/qx14flash/history.sqlite", true},
      {"a relative XDG_DATA_HOME is no data folder", nullptr, "data", false,
       root_ + "/.local/share/qx14flash/history.sqlite", true},
      {"another database", "/elsewhere/h.sqlite", "/data", false, "/elsewhere/h.sqlite", false},
      {"off", "off", "/data", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty string is a non-null pointer, so that case really sets the variable to an empty
    // value. Each case sets or clears both variables, so nothing carries over from the one before.
    if (c.history) {
      ::setenv("QX14_HISTORY", c.history, 1);
    } else {
      ::unsetenv("QX14_HISTORY");
    }
    // A relative value is set exactly as written; putting the root before it, as for the absolute
    // ones, would turn it into a valid folder and lose the case.
    if (!c.data) {
      ::unsetenv("XDG_DATA_HOME");
    } else if (c.data[0] == '/') {
      ::setenv("XDG_DATA_HOME", (root_ + c.data).c_str(), 1);
    } else {
      ::setenv("XDG_DATA_HOME", c.data, 1);
    }
    const HistoryLocation location = HistoryLocationFromEnvironment();
    EXPECT_EQ(location.off, c.off);
    EXPECT_EQ(location.file, c.file);
    EXPECT_EQ(location.own_folder, c.own_folder);
    EXPECT_EQ(location.error, "");
  }
}

TEST_F(HistoryEnvironment, OffRecordsNothingAndMakesNoFile) {
  ::setenv("QX14_HISTORY", "off", 1);
  std::unique_ptr<UpdateHistory> history = MakeHistory([this](const std::string& line) { warnings_.push_back(line); });
  // The type is checked because a store that merely failed to record would also return no id
  // below.
  ASSERT_NE(dynamic_cast<NoHistory*>(history.get()), nullptr);
  const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
  EXPECT_EQ(history->RunBegins(start), std::nullopt);
  // No id was ever given out here. The call must still be harmless, as a caller does not know
  // whether the history is on.
  history->RunEnds(1, Finish(HistoryOutcome::UpdateVerified));
  history->RecordEnded(start, Finish(HistoryOutcome::UpdateRefusedStandIn));
  EXPECT_TRUE(warnings_.empty());
  EXPECT_FALSE(Exists(root_ + "/.local"));
  // The empty prefix lists everything, so the two standard entries alone mean that nothing was
  // created anywhere in the home.
  EXPECT_EQ(Names(root_, ""), (std::vector<std::string>{".", ".."}));

  // The default, in the same home, does record.
  ::unsetenv("QX14_HISTORY");
  history = MakeHistory([this](const std::string& line) { warnings_.push_back(line); });
  ASSERT_EQ(dynamic_cast<NoHistory*>(history.get()), nullptr);
  EXPECT_TRUE(history->RunBegins(start));
  EXPECT_TRUE(Exists(root_ + "/.local/share/qx14flash/history.sqlite"));
}

TEST_F(HistoryEnvironment, QX14_HISTORYNamesAnotherDatabase) {
  const std::string other = root_ + "/elsewhere.sqlite";
  ::setenv("QX14_HISTORY", other.c_str(), 1);
  std::unique_ptr<UpdateHistory> history = MakeHistory([this](const std::string& line) { warnings_.push_back(line); });
  const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
  history->RecordEnded(start, Finish(HistoryOutcome::UpdateRefusedStandIn));
  EXPECT_TRUE(warnings_.empty());
  EXPECT_FALSE(Exists(root_ + "/.local"));
  // The temporary store lives until the end of the statement, and the entries are returned by
  // value, so they outlast it.
  const std::vector<HistoryEntry> entries = All(*Store(other));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start.identity, start.identity);
}

TEST_F(HistoryEnvironment, TheFolderIsMadeForTheUserAloneAndTheFilesAre0600) {
  // Whatever the umask lets through, the history's folder and files are the user's alone.
  const mode_t old_umask = ::umask(0);
  auto store = StoreAt(DefaultHistoryLocation());
  // The umask is put back before the ASSERT that follows, since a fatal failure returns at once
  // and would leave the whole process with a umask of 0.
  const std::optional<int64_t> id =
      store->RunBegins(UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3"));
  ::umask(old_umask);
  ASSERT_TRUE(id) << (warnings_.empty() ? "" : warnings_.front());
  const std::string folder = root_ + "/.local/share/qx14flash";
  // None of the three levels existed, so the mode is checked on each one the store had to make,
  // not on the last alone.
  EXPECT_EQ(ModeOf(root_ + "/.local"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/.local/share"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  const std::vector<std::string> files = Names(folder, "history.sqlite");
  // The log has to be among the files, otherwise the loop would pass without having looked at its
  // mode.
  EXPECT_NE(std::find(files.begin(), files.end(), "history.sqlite-wal"), files.end());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModeOf(folder + "/" + name), 0600u);
  }

  // A folder that was left open to others is closed again.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // Ending the run is enough to bring the folder from 0755 back to 0700, so the mode is put right
  // on later calls too and not only when the folder is made.
  store->RunEnds(id, Finish(HistoryOutcome::UpdateVerified));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(HistoryEnvironment, AFileWhereTheFolderShouldBeCostsOneWarning) {
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  // With the data folder set to the root, this is exactly the path where the history's own folder
  // would go.
  const std::string in_the_way = root_ + "/qx14flash";
  WriteBytes(in_the_way, "not a folder");
  auto store = StoreAt(DefaultHistoryLocation());
  const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
  EXPECT_EQ(store->RunBegins(start), std::nullopt);
  store->RecordEnded(start, Finish(HistoryOutcome::UpdateBackupFailed));
  // Two calls failed, yet there is one warning: a store does not repeat itself for the same
  // trouble.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find(in_the_way), std::string::npos) << warnings_[0];
  // The obstacle belongs to the user, so it is neither replaced nor moved away.
  EXPECT_EQ(ReadBytes(in_the_way), "not a folder");
  // Reading finds no history there.
  EXPECT_TRUE(All(*store).empty());
}

TEST_F(HistoryTest, NoDatabaseYetReadsAsNoneAndMakesNothing) {
  HistoryLocation location;
  location.file = root_ + "/data/qx14flash/history.sqlite";
  // With its own folder the store may create the missing levels, but only to record. Neither of
  // the two reads below may do so.
  location.own_folder = true;
  auto store = StoreAt(location);
  EXPECT_TRUE(All(*store).empty());
  std::optional<HistoryEntry> latest;
  std::string error;
  // Finding nothing counts as success: the call returns true and leaves `latest` empty. False is
  // kept for a database that could not be read.
  EXPECT_TRUE(store->LatestWrittenUpdate(Identity('A', "01"), &latest, &error)) << error;
  EXPECT_FALSE(latest.has_value());
  EXPECT_FALSE(Exists(root_ + "/data"));
}

// --- It never stands in a run's way ----------------------------------------------------------

TEST_F(HistoryTest, ACorruptDatabaseIsMovedAsideWithItsLogAndANewOneBegun) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> spoil;
    bool has_log;
  } cases[] = {
      {"not a database, its log beside it",
       [](const std::string& file) {
         // A single repeated byte cannot contain the header text that each SQLite file starts
         // with, so opening it reports "not a database".
         WriteBytes(file, std::string(4096, '\x5a'));
         WriteBytes(file + "-wal", "a log of the garbage");
       },
       true},
      {"its table's page damaged",
       [this](const std::string& file) {
         // Local to the lambda, so this store is gone before the test opens the spoilt file with
         // one of its own.
         auto store = Store(file);
         for (int i = 0; i < 40; ++i)
           store->RecordEnded(UpdateStart(Identity('C', std::to_string(i)), "2025-01-01T00:00:00Z", "sim-1"),
                              Finish(HistoryOutcome::UpdateRefusedLowBattery));
         // All in the file and the log empty; still in WAL mode, so that opening it writes nothing.
         ASSERT_TRUE(Sql(file, "PRAGMA wal_checkpoint(TRUNCATE)"));
         // Page 2 is the table's root, an interior page by now: every insert walks through it.
         std::string bytes = ReadBytes(file);
         // More than three pages of 4096 bytes ensures that page 2 is there in full and that the
         // table has spread beyond it.
         ASSERT_GT(bytes.size(), 3 * 4096u);
         // SQLite counts pages from 1, so page 2 is bytes 4096 to 8191. Page 1, with the header
         // and the schema, stays intact: the file still opens as a database and the damage shows
         // only when the table is used.
         std::fill(bytes.begin() + 4096, bytes.begin() + 2 * 4096, '\xa5');
         WriteBytes(file, bytes);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list belongs to the test and not to the case, and the count of 1 below is meant per
    // case.
    warnings_.clear();
    const std::string folder = root_ + "/" + std::to_string(++n);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/history.sqlite";
    c.spoil(file);
    // Taken before a store touches the files, as the measure for "moved unchanged". Where there is
    // no log, `spoilt_log` is empty.
    const std::string spoilt = ReadBytes(file);
    const std::string spoilt_log = ReadBytes(file + "-wal");

    auto store = Store(file);
    const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
    const std::optional<int64_t> id = store->RunBegins(start);
    // The call that finds the damage also begins the new database and records in it, so the run in
    // progress is not lost.
    EXPECT_TRUE(id);
    store->RunEnds(id, Finish(HistoryOutcome::UpdateVerified));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("moved aside to " + file + ".corrupt-"), std::string::npos) << warnings_[0];

    // The old files side by side under one new name, as they were (SQLite's -shm beside them);
    // nothing deleted.
    const std::vector<std::string> aside = Names(folder, "history.sqlite.corrupt-");
    ASSERT_FALSE(aside.empty());
    // The names are sorted, so the first is the shortest: the database itself, to which the others
    // add a suffix.
    const std::string stem = folder + "/" + aside[0];
    EXPECT_EQ(ReadBytes(stem), spoilt);
    // All names share one stem, so the files were moved once and as a set.
    for (const std::string& name : aside) EXPECT_EQ(name.rfind(aside[0], 0), 0u) << name;
    if (c.has_log) {
      EXPECT_NE(std::find(aside.begin(), aside.end(), aside[0] + "-wal"), aside.end());
      EXPECT_EQ(ReadBytes(stem + "-wal"), spoilt_log);
    }
    // The new database may have a log of its own under this name, so its contents decide and not
    // its mere existence. An old log left here would sit beside a database it does not belong to.
    EXPECT_FALSE(Exists(file + "-wal") && ReadBytes(file + "-wal") == spoilt_log);
    // The new one holds the run, whole.
    const std::vector<HistoryEntry> entries = All(*store);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, "ok");
    ExpectStart(entries[0].start, start);
  }
}

TEST_F(HistoryTest, ACorruptDatabaseIsNotMovedWhileAnotherProgramHasItOpen) {
  WriteBytes(file_, std::string(4096, '\x5a'));
  // Another program's call holds the lock beside it, as every call does while it has it open.
  const int other = ::open((file_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // An flock lock belongs to the open file description, so the store meets it as it would meet
  // another process's, although both are in this one. The lock is shared, so it stands only in the
  // way of someone who needs the file alone.
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  HistoryStore::Options options;
  options.busy_timeout_ms = 20;
  auto store = Store(file_, options);
  const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
  EXPECT_EQ(store->RunBegins(start), std::nullopt);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("not moved aside"), std::string::npos) << warnings_[0];
  EXPECT_EQ(ReadBytes(file_), std::string(4096, '\x5a'));
  EXPECT_TRUE(Names(root_, "history.sqlite.corrupt").empty());

  // Once it has gone, the next call moves it.
  ::close(other);
  // The same store object succeeds now: one failed call does not switch it off for the rest of the
  // run.
  EXPECT_TRUE(store->RunBegins(start));
  const std::vector<std::string> aside = Names(root_, "history.sqlite.corrupt");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadBytes(root_ + "/" + aside[0]), std::string(4096, '\x5a'));
}

TEST_F(HistoryTest, ADatabaseMovedAsideDuringARunGetsTheWholeEntryAtItsEnd) {
  auto store = Store();
  const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
  const std::optional<int64_t> id = store->RunBegins(start);
  ASSERT_TRUE(id);
  // Meanwhile the database went, and another program's run began in a new one under the same id.
  ASSERT_EQ(::rename(file_.c_str(), (root_ + "/old.sqlite").c_str()), 0);
  ::rename((file_ + "-wal").c_str(), (root_ + "/old.sqlite-wal").c_str());
  ::unlink((file_ + "-shm").c_str());
  auto other = Store();
  const HistoryStart others = UpdateStart(Identity('B', "02"), "2025-03-01T14:05:30Z", "sim-1");
  // The case depends on this equality. A new database counts its ids from the start again, so an
  // end written by id alone would land in the other program's run.
  ASSERT_EQ(other->RunBegins(others), id);

  // Only the id and the finish are passed, yet the whole entry is expected below, so the store
  // must have kept the start it was given in RunBegins.
  store->RunEnds(id, Finish(HistoryOutcome::UpdateVerified));
  const std::vector<HistoryEntry> entries = All(*store);
  ASSERT_EQ(entries.size(), 2u);
  // The other run started at 14:05:30, this one at 14:05:09, so the other comes first.
  EXPECT_EQ(entries[0].start.identity, others.identity);
  EXPECT_EQ(entries[0].outcome, kHistoryUnfinished);  // not completed by this run's end
  EXPECT_EQ(entries[1].start.identity, start.identity);
  EXPECT_EQ(entries[1].outcome, "ok");
  // The entry was written anew at the end but still counts as a run that wrote, unlike one passed
  // to RecordEnded.
  EXPECT_TRUE(entries[1].wrote);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(HistoryTest, AFullDatabaseCostsOneWarningAndKeepsWhatItHeld) {
  struct Case {
    const char* what;
    bool made_before;  // the database exists with an entry; else the schema itself does not fit
  } cases[] = {{"full with entries", true}, {"no room for the schema", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    warnings_.clear();
    const std::string file = root_ + "/full-" + std::to_string(++n) + ".sqlite";
    const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
    // Made by a store without the page limit and closed at once, so the limit below meets a
    // finished database.
    if (c.made_before) Store(file)->RecordEnded(start, Finish(HistoryOutcome::UpdateRefusedStandIn));

    // No more pages than it has: a long backup path needs pages of its own.
    HistoryStore::Options options;
    // SQLite does not lower this limit below the size a database already has. For the existing
    // one, 1 therefore means "no growth"; for a new one it means a single page.
    options.max_page_count = 1;
    auto store = Store(file, options);
    HistoryStart big = start;
    // 64 KiB fill 16 pages of 4096 bytes, far more than free space inside the existing pages could
    // take.
    big.backup = "/" + std::string(64 * 1024, 'b') + ".hex";
    EXPECT_EQ(store->RunBegins(big), std::nullopt);
    store->RecordEnded(big, Finish(HistoryOutcome::UpdateRefusedNotConfirmed));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("full"), std::string::npos) << warnings_[0];
    // A full database is not a corrupt one. Moving it aside would hide good entries from the user.
    EXPECT_TRUE(Names(root_, "full-" + std::to_string(n) + ".sqlite.corrupt").empty());

    // Read through a new store without the limit. The earlier entry must be intact and no part of
    // the failed ones may show.
    const std::vector<HistoryEntry> entries = All(*Store(file));
    ASSERT_EQ(entries.size(), c.made_before ? 1u : 0u);
    if (c.made_before) {
      EXPECT_EQ(entries[0].detail, "stand-in");
    }
  }
}

TEST_F(HistoryTest, ADatabaseLockedPastTheTimeoutCostsOneWarningAndIsLeftAlone) {
  Store()->RecordEnded(UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "sim-1"),
                       Finish(HistoryOutcome::UpdateRefusedStandIn));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without a change of its own, so any other writer
  // finds the database busy until the rollback.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  HistoryStore::Options options;
  // The holder keeps its lock for the whole call, so waiting cannot help; a short timeout just
  // keeps the test quick.
  options.busy_timeout_ms = 20;
  auto store = Store(file_, options);
  const HistoryStart start = UpdateStart(Identity('A', "02"), "2025-03-01T14:06:09Z", "sim-1");
  EXPECT_EQ(store->RunBegins(start), std::nullopt);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("locked"), std::string::npos) << warnings_[0];
  // Being locked must not be mistaken for being corrupt, or a busy database would be moved away
  // under its user.
  EXPECT_TRUE(Names(root_, "history.sqlite.corrupt").empty());

  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(store->RunBegins(start));
  // The entry from the beginning and the run just begun. The refused attempt left nothing behind.
  EXPECT_EQ(All(*store).size(), 2u);
}

TEST_F(HistoryTest, ADatabaseOfANewerSchemaIsLeftUntouched) {
  ASSERT_TRUE(Sql(file_,
                  "CREATE TABLE runs (id INTEGER PRIMARY KEY, what TEXT); INSERT INTO runs (what) "
                  "VALUES ('from a newer program'); PRAGMA user_version = 2;"));
  const std::string before = ReadBytes(file_);
  auto store = Store();
  const HistoryStart start = UpdateStart(Identity('A', "01"), "2025-03-01T14:05:09Z", "/dev/hidraw3");
  EXPECT_EQ(store->RunBegins(start), std::nullopt);
  // The row inserted above has id 1, so an end that skipped the version check would be aimed at an
  // existing entry.
  store->RunEnds(1, Finish(HistoryOutcome::UpdateVerified));
  store->RecordEnded(start, Finish(HistoryOutcome::UpdateCancelled));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("schema version 2 is newer"), std::string::npos) << warnings_[0];
  EXPECT_EQ(ReadBytes(file_), before);
  // Even opening it in WAL mode would change the file or leave a log beside it, so the version has
  // to be looked at before anything is set up.
  EXPECT_FALSE(Exists(file_ + "-wal"));

  // Reading it says why it cannot.
  std::vector<HistoryEntry> entries;
  std::string error;
  // A reader gets the reason through `error`, while the recording calls above had only the warning
  // to tell it.
  EXPECT_FALSE(store->Entries({}, &entries, &error));
  EXPECT_NE(error.find("schema version 2 is newer"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(file_), before);
}

TEST_F(HistoryTest, ACorruptDatabaseIsReadAsAnErrorAndLeftAsItIs) {
  WriteBytes(file_, std::string(4096, '\x5a'));
  auto store = Store();
  std::vector<HistoryEntry> entries;
  std::string error;
  // The same garbage that makes RunBegins move the file aside must only be reported here: reading
  // changes nothing on disk.
  EXPECT_FALSE(store->Entries({}, &entries, &error));
  EXPECT_NE(error.find("not a database"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(file_), std::string(4096, '\x5a'));
  EXPECT_TRUE(Names(root_, "history.sqlite.corrupt").empty());
}

// --- Reading it --------------------------------------------------------------------------------

TEST_F(HistoryTest, EntriesComeNewestFirstFilteredByDeviceAndIdentityPrefix) {
  auto store = Store();
  const std::string a1 = Identity('A', "11");
  const std::string a2 = Identity('A', "12");
  const std::string b = Identity('B', "11");
  // "AB_%\" and 35 zeros make 40 characters, as long as the other identities.
  const std::string odd = "AB_%\\" + std::string(35, '0');  // wildcards of LIKE in an identity
  struct Row {
    std::string identity;
    std::string started;
    std::string device;
  } rows[] = {
      {a1, "2025-03-01T10:00:00Z", "/dev/hidraw3"}, {a2, "2025-03-01T12:00:00Z", "/dev/hidraw4"},
      {b, "2025-03-01T11:00:00Z", "/dev/hidraw3"},  {a1, "2025-03-01T12:00:00Z", "/dev/hidraw3"},
      {odd, "2025-03-01T09:00:00Z", "sim-1"},
  };
  // The database is new and the rows are written in order, so their ids are 1 to 5 and the
  // expected lists can use row numbers.
  for (const Row& r : rows)
    store->RecordEnded(UpdateStart(r.identity, r.started, r.device), Finish(HistoryOutcome::UpdateRefusedStandIn));

  // Each entry by its row's number; the same start: the later written first.
  const auto rows_of = [&](const HistoryQuery& q) {
    std::vector<int> got;
    for (const HistoryEntry& e : All(*store, q)) got.push_back(static_cast<int>(e.id));
    return got;
  };
  // The full order is 4, 2, 3, 1, 5: rows 2 and 4 both started at 12:00 and 4 was written later,
  // then come 11:00, 10:00 and 09:00. "A_" must find nothing, because the second character of the
  // identities in A is "1" or "B"; read as a LIKE pattern it would match all four of their
  // entries.
  struct Case {
    const char* what;
    // In the order device, identity prefix, limit. An empty text sets no filter and a limit of 0
    // means no limit.
    HistoryQuery query;
    std::vector<int> ids;
  } cases[] = {
      {"all, newest first", {}, {4, 2, 3, 1, 5}},
      {"one device", {"/dev/hidraw3", "", 0}, {4, 3, 1}},
      {"no such device", {"/dev/hidraw9", "", 0}, {}},
      {"a device is matched whole", {"/dev/hidraw", "", 0}, {}},
      {"an identity prefix", {"", "A1", 0}, {4, 2, 1}},
      {"a longer prefix", {"", "A12", 0}, {2}},
      {"either case of its letters", {"", "a1", 0}, {4, 2, 1}},
      {"the whole identity", {"", a1, 0}, {4, 1}},
      {"_ is no wildcard", {"", "A_", 0}, {}},
      {"% is no wildcard", {"", "%", 0}, {}},
      {"\\ is no escape", {"", "AB_%\\", 0}, {5}},
      {"device and identity", {"/dev/hidraw3", "A", 0}, {4, 1}},
      {"a limit", {"", "", 2}, {4, 2}},
      {"a limit with a filter", {"/dev/hidraw3", "", 1}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rows_of(c.query), c.ids);
  }
}

TEST_F(HistoryTest, TheLatestUpdateThatWroteToAnInstrumentGivesItsBackup) {
  auto store = Store();
  const std::string a = Identity('A', "01");
  const std::string b = Identity('B', "02");
  // Records a run that wrote. Without an `end` it stays unfinished, as if the program had been
  // killed.
  const auto begun = [&](const std::string& identity, const std::string& started, const std::string& backup,
                         std::optional<HistoryOutcome> end) {
    HistoryStart s = UpdateStart(identity, started, "/dev/hidraw3");
    s.backup = backup;
    const std::optional<int64_t> id = store->RunBegins(s);
    if (end) store->RunEnds(id, Finish(*end));
  };
  // Records a run that never wrote, since RecordEnded is its only call.
  const auto ended = [&](HistoryKind kind, const std::string& identity, const std::string& started,
                         const std::string& backup, HistoryOutcome end) {
    HistoryStart s = UpdateStart(identity, started, "/dev/hidraw3");
    s.kind = kind;
    s.backup = backup;
    store->RecordEnded(s, Finish(end));
  };
  begun(a, "2025-03-01T10:00:00Z", "/b/a-1.hex", HistoryOutcome::UpdateVerified);
  begun(a, "2025-03-02T10:00:00Z", "/b/a-2.hex", std::nullopt);  // killed mid-stream
  begun(b, "2025-03-03T10:00:00Z", "/b/b-1.hex", HistoryOutcome::UpdateHalted);
  // Later, but none of them wrote to A as an update.
  ended(HistoryKind::Update, a, "2025-03-04T10:00:00Z", "/b/a-3.hex", HistoryOutcome::UpdateCancelled);
  // Set apart twice: it is a restore, and it is recorded only at its end.
  ended(HistoryKind::Restore, a, "2025-03-05T10:00:00Z", "/b/a-4.hex", HistoryOutcome::RestoreRestored);
  ended(HistoryKind::Update, a, "2025-03-06T10:00:00Z", "", HistoryOutcome::UpdateBackupFailed);
  begun(Identity('C', "03"), "2025-03-07T10:00:00Z", "", HistoryOutcome::UpdateVerified);

  // A gets its second backup: that run was killed, but it had begun to write, and none of the
  // later entries for A did. C did write, but has no backup to offer, so nothing is found, as for
  // the unknown D. The last case shows that the identity must match whole here, whereas a
  // HistoryQuery takes a prefix.
  struct Case {
    std::string identity;
    std::optional<std::string> backup;
  } cases[] = {{a, "/b/a-2.hex"},
               {b, "/b/b-1.hex"},
               {Identity('C', "03"), std::nullopt},
               {Identity('D', "04"), std::nullopt},
               {a.substr(0, 10), std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    std::optional<HistoryEntry> latest;
    std::string error;
    ASSERT_TRUE(store->LatestWrittenUpdate(c.identity, &latest, &error)) << error;
    // Fatal, because both optionals are dereferenced below on the strength of `latest` alone.
    ASSERT_EQ(latest.has_value(), c.backup.has_value());
    if (latest) {
      EXPECT_EQ(latest->start.backup, *c.backup);
      EXPECT_EQ(latest->start.identity, c.identity);
    }
  }
  EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace qx14

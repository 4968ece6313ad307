#include "app/history_store.h"

#include <fcntl.h>
// Debian's libsqlite3 through its C API, not Qt SQL: no driver plugin to ship, or to find in the
// VM test's guest, and the WAL mode, the busy timeout, user_version, synchronous, the open flags
// (no symbolic link followed) and the page limit that tests fill a database with are set here
// directly.
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "app/instance_guard.h"
#include "platform/logging.h"

namespace qx14 {
namespace {

constexpr char kFolderName[] = "qx14flash";
constexpr char kFileName[] = "history.sqlite";

// Pragmas take no bound parameters: each one here is a constant of the program's own.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  started TEXT NOT NULL,
  program TEXT NOT NULL,
  program_version TEXT NOT NULL,
  image_version TEXT NOT NULL,
  stand_in INTEGER NOT NULL,
  device TEXT NOT NULL,
  simulated INTEGER NOT NULL,
  identity TEXT NOT NULL,
  version_before TEXT NOT NULL,
  backup TEXT NOT NULL,
  wrote INTEGER NOT NULL,
  ended TEXT,
  outcome TEXT,
  detail TEXT,
  reason TEXT,
  checksum INTEGER,
  pages INTEGER,
  cells_restored INTEGER,
  cells_not_taken TEXT
);
CREATE INDEX IF NOT EXISTS runs_by_identity ON runs(identity, started);
PRAGMA user_version = 1;
)sql";
static_assert(kHistorySchemaVersion == 1, "kSchema sets user_version: change both");

constexpr char kInsert[] =
    "INSERT INTO runs (kind, started, program, program_version, image_version, stand_in, device, simulated, "
    "identity, version_before, backup, wrote, ended, outcome, detail, reason, checksum, pages, cells_restored, "
    "cells_not_taken) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20)";
constexpr int kFirstFinishColumn = 13;

constexpr char kComplete[] =
    "UPDATE runs SET ended = ?1, outcome = ?2, detail = ?3, reason = ?4, checksum = ?5, pages = ?6, "
    "cells_restored = ?7, cells_not_taken = ?8 WHERE id = ?9 AND ended IS NULL AND started = ?10 AND device = ?11 "
    "AND identity = ?12";

constexpr char kSelect[] =
    "SELECT id, kind, started, program, program_version, image_version, stand_in, device, simulated, identity, "
    "version_before, backup, wrote, ended, outcome, detail, reason, checksum, pages, cells_restored, cells_not_taken "
    "FROM runs ";

bool IsCorrupt(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string Reason(const char* call, const std::string& what) {
  return std::string(call) + " " + what + ": " + std::strerror(errno);
}

std::string UtcStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

// An flock on the file beside the database: every call holds it shared while it has the database
// open, the one that moves a corrupt database aside holds it alone.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Take(const std::string& path, int how, int wait_ms, bool nofollow, std::string* error) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0), 0600);
    if (fd_ < 0) {
      *error = Reason("open", path);
      return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      if (::flock(fd_, how | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        *error = Reason("flock", path);
        return false;
      }
      if (Clock::now() >= deadline) {
        *error = "lock " + path + " held by another program for " + std::to_string(wait_ms) + " ms";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  int fd_ = -1;
};

// The folder and those above it that are missing are made 0700, as the XDG base directories want
// them; the folder itself must then be ours, as the lock folder.
bool MakeFolder(const std::string& folder, std::string* error) {
  for (size_t pos = 1;; ++pos) {
    pos = folder.find('/', pos);
    const std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Reason("mkdir", part);
      return false;
    }
    if (pos == std::string::npos) break;
  }
  return UsableFolder(folder, ::geteuid(), true, error);
}

std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string JoinAddresses(const std::vector<int>& addresses) {
  std::string text;
  for (int a : addresses) text += (text.empty() ? "" : ",") + std::to_string(a);
  return text;
}

std::vector<int> SplitAddresses(const std::string& text) {
  std::vector<int> addresses;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    addresses.push_back(std::atoi(text.substr(pos, end - pos).c_str()));
    pos = end + 1;
  }
  return addresses;
}

// A LIKE pattern that matches what begins with `prefix`: its own % and _ match only themselves.
std::string PrefixPattern(const std::string& prefix) {
  std::string pattern;
  for (char ch : prefix) {
    if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
    pattern += ch;
  }
  return pattern + '%';
}

// Waits for a locked database up to its timeout. SQLite's own busy handler sleeps the longer the
// longer it waits, up to 100 ms at a time, so that among 32 writers a late one keeps losing the
// lock to those that came after it; short sleeps take the lock soon after it is free.
struct BusyWait {
  int timeout_ms = kHistoryBusyTimeoutMs;
  std::chrono::steady_clock::time_point since;
};

int WaitWhileBusy(void* arg, int count) {
  auto* wait = static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait->since = now;
  if (now - wait->since >= std::chrono::milliseconds(wait->timeout_ms)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return 1;
}

}  // namespace

// One open database, and why its latest call failed.
struct HistoryConnection {
  sqlite3* db = nullptr;
  int code = SQLITE_OK;
  std::string what;
  BusyWait busy;

  HistoryConnection() = default;
  HistoryConnection(const HistoryConnection&) = delete;
  HistoryConnection& operator=(const HistoryConnection&) = delete;
  ~HistoryConnection() {
    if (db) sqlite3_close_v2(db);
  }

  bool Fail(const std::string& call) {
    code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
    what = call + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    return false;
  }
  // `name` says which in a failure; the SQL itself when there is none.
  bool Exec(const char* sql, const char* name = nullptr) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    return Fail(name ? name : sql);
  }
  void WaitWhenBusy(int timeout_ms) {
    busy.timeout_ms = timeout_ms;
    sqlite3_busy_handler(db, WaitWhileBusy, &busy);
  }
  void RollBack() {
    if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // The single integer a pragma answers.
  bool Integer(const char* sql, int64_t* value);
  // The single text a pragma answers.
  bool Text(const char* sql, std::string* value);
};

namespace {

// A prepared statement: every value bound, never written into the SQL.
class Statement {
 public:
  // `name` says which statement failed.
  Statement(HistoryConnection& c, const char* name, const std::string& sql) : c_(c), name_(name) {
    if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) {
      c.Fail(name_);
      failed_ = true;
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(s_); }

  void Bind(int i, const std::string& text) {
    Check(sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void Bind(int i, const char* text) { Bind(i, std::string(text)); }
  void Bind(int i, int64_t value) { Check(sqlite3_bind_int64(s_, i, value)); }
  void Bind(int i, int value) { Bind(i, static_cast<int64_t>(value)); }
  void Bind(int i, bool value) { Bind(i, static_cast<int64_t>(value ? 1 : 0)); }
  void BindNull(int i) { Check(sqlite3_bind_null(s_, i)); }

  // SQLITE_ROW, SQLITE_DONE, or an error (its reason in the connection).
  int Step() {
    if (failed_) return SQLITE_ERROR;
    const int rc = sqlite3_step(s_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      c_.Fail(name_);
      failed_ = true;
    }
    return rc;
  }
  bool Done() { return Step() == SQLITE_DONE; }

  int64_t Int(int column) const { return sqlite3_column_int64(s_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s_, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s_, column))) : std::string();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK && !failed_) {
      c_.Fail("bind");
      failed_ = true;
    }
  }

  HistoryConnection& c_;
  const char* name_;
  sqlite3_stmt* s_ = nullptr;
  bool failed_ = false;
};

void BindStart(Statement& s, const HistoryStart& start, bool wrote) {
  s.Bind(1, KindWord(start.kind));
  s.Bind(2, start.started);
  s.Bind(3, ProgramWord(start.program));
  s.Bind(4, start.program_version);
  s.Bind(5, start.image_version);
  s.Bind(6, start.stand_in);
  s.Bind(7, start.device);
  s.Bind(8, start.simulated);
  s.Bind(9, start.identity);
  s.Bind(10, start.version_before);
  s.Bind(11, start.backup);
  s.Bind(12, wrote);
}

// ended, outcome, detail, reason, checksum, pages, cells_restored, cells_not_taken from `first` on.
void BindFinish(Statement& s, int first, const HistoryFinish* finish) {
  if (!finish) {
    for (int i = first; i < first + 8; ++i) s.BindNull(i);
    return;
  }
  const HistoryWords& words = WordsOf(finish->outcome);
  s.Bind(first, finish->ended);
  s.Bind(first + 1, words.word);
  s.Bind(first + 2, words.detail);
  s.Bind(first + 3, finish->reason);
  if (finish->checksum) {
    s.Bind(first + 4, static_cast<int64_t>(*finish->checksum));
  } else {
    s.BindNull(first + 4);
  }
  s.Bind(first + 5, finish->pages);
  s.Bind(first + 6, finish->cells_restored);
  s.Bind(first + 7, JoinAddresses(finish->cells_not_taken));
}

HistoryEntry EntryOfRow(const Statement& s) {
  HistoryEntry e;
  e.id = s.Int(0);
  e.start.kind = KindOfWord(s.Text(1)).value_or(HistoryKind::Update);
  e.start.started = s.Text(2);
  e.start.program = ProgramOfWord(s.Text(3)).value_or(HistoryProgram::Qx14flash);
  e.start.program_version = s.Text(4);
  e.start.image_version = s.Text(5);
  e.start.stand_in = s.Int(6) != 0;
  e.start.device = s.Text(7);
  e.start.simulated = s.Int(8) != 0;
  e.start.identity = s.Text(9);
  e.start.version_before = s.Text(10);
  e.start.backup = s.Text(11);
  e.wrote = s.Int(12) != 0;
  if (s.IsNull(13)) {
    e.outcome = kHistoryUnfinished;
  } else {
    e.ended = s.Text(13);
    e.outcome = s.Text(14);
    e.detail = s.Text(15);
  }
  e.reason = s.Text(16);
  if (!s.IsNull(17)) e.checksum = static_cast<uint32_t>(s.Int(17));
  e.pages = static_cast<int>(s.Int(18));
  e.cells_restored = static_cast<int>(s.Int(19));
  e.cells_not_taken = SplitAddresses(s.Text(20));
  return e;
}

}  // namespace

bool HistoryConnection::Integer(const char* sql, int64_t* value) {
  Statement s(*this, sql, sql);
  if (s.Step() != SQLITE_ROW) return false;
  *value = s.Int(0);
  return true;
}

bool HistoryConnection::Text(const char* sql, std::string* value) {
  Statement s(*this, sql, sql);
  if (s.Step() != SQLITE_ROW) return false;
  *value = s.Text(0);
  return true;
}

HistoryLocation DefaultHistoryLocation() {
  HistoryLocation location;
  location.own_folder = true;
  std::string data;
  if (const char* env = std::getenv("XDG_DATA_HOME"); env && env[0] == '/') {
    data = env;
  } else if (const std::string home = UserHome(); !home.empty()) {
    data = home + "/.local/share";
  } else {
    location.error = "no home folder for the history";
    return location;
  }
  location.file = data + "/" + kFolderName + "/" + kFileName;
  return location;
}

HistoryLocation HistoryLocationFromEnvironment() {
  const char* env = std::getenv("QX14_HISTORY");
  if (!env || !*env) return DefaultHistoryLocation();
  HistoryLocation location;
  if (std::strcmp(env, "off") == 0) {
    location.off = true;
  } else {
    location.file = env;
  }
  return location;
}

HistoryStore::HistoryStore(HistoryLocation location, Warning warning)
    : HistoryStore(std::move(location), std::move(warning), Options()) {}

HistoryStore::HistoryStore(HistoryLocation location, Warning warning, Options options)
    : location_(std::move(location)), warning_(std::move(warning)), options_(options) {}

void HistoryStore::Warn(const std::string& line) {
  if (!warned_.insert(line).second) return;
  if (warning_) {
    warning_(line);
  } else {
    qCWarning(lcApp, "%s", line.c_str());
  }
}

namespace {

// How one attempt at a write went.
struct Attempt {
  bool written = false;
  bool set_up = false;  // the database is new or not in WAL mode: to be set up alone
  bool ready = false;   // set up alone: the write comes next, with the others
  bool corrupt = false;
  std::string why;
  dev_t dev = 0;  // the database that was found corrupt
  ino_t ino = 0;
};

}  // namespace

bool HistoryStore::Write(bool durable, const Body& body) {
  if (location_.off) return false;
  const std::string& file = location_.file;
  if (!location_.error.empty()) {
    Warn("history: nothing recorded: " + location_.error);
    return false;
  }
  // Alone: holding the lock file alone, so that no other program of ours has the database open,
  // and only to set it up: SQLite does not wait for others to switch a database to WAL mode.
  const auto once = [&](bool alone) {
    Attempt a;
    if (location_.own_folder && !MakeFolder(FolderOf(file), &a.why)) return a;
    FileLock lock;
    if (!lock.Take(file + ".lock", alone ? LOCK_EX : LOCK_SH, options_.busy_timeout_ms, location_.own_folder, &a.why))
      return a;

    // Made here, so that it is 0600 whatever the umask; SQLite gives its -wal and -shm files the
    // database's mode.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (location_.own_folder ? O_NOFOLLOW : 0), 0600);
    if (fd < 0) {
      a.why = Reason("open", file);
      return a;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated) a.why = Reason("fstat", file);
    ::close(fd);
    if (!stated) return a;
    if (!S_ISREG(st.st_mode)) {
      a.why = file + " is no regular file";
      return a;
    }

    HistoryConnection c;
    const int flags = SQLITE_OPEN_READWRITE | (location_.own_folder ? SQLITE_OPEN_NOFOLLOW : 0);
    const auto failed = [&]() {
      a.why = c.what;
      a.corrupt = IsCorrupt(c.code);
      a.dev = st.st_dev;
      a.ino = st.st_ino;
      c.RollBack();
      return a;
    };
    if (sqlite3_open_v2(file.c_str(), &c.db, flags, nullptr) != SQLITE_OK) {
      c.Fail("sqlite3_open_v2");
      return failed();
    }
    sqlite3_extended_result_codes(c.db, 1);
    c.WaitWhenBusy(options_.busy_timeout_ms);
    // The entry before the first write must not wait for a checkpoint of the log: the connections
    // of the other calls make them, when they commit or close.
    if (durable) sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    // Read before anything else: a database of a newer schema is left exactly as it is.
    int64_t version = 0;
    if (!c.Integer("PRAGMA user_version", &version)) return failed();
    const auto newer = [&](int64_t v) {
      a.why = "its schema version " + std::to_string(v) + " is newer than this program's " +
              std::to_string(kHistorySchemaVersion) + ", left as it is";
      return a;
    };
    if (version > kHistorySchemaVersion) return newer(version);
    if (options_.max_page_count > 0) {
      const std::string limit = "PRAGMA max_page_count = " + std::to_string(options_.max_page_count);
      if (!c.Exec(limit.c_str())) return failed();
    }
    std::string mode;
    if (!c.Text("PRAGMA journal_mode", &mode)) return failed();
    if (!alone && (version < kHistorySchemaVersion || mode != "wal")) {
      a.set_up = true;
      return a;
    }
    if (alone) {
      if (mode != "wal" && !c.Text("PRAGMA journal_mode = WAL", &mode)) return failed();
      // A file system without the shared memory that WAL needs keeps the old mode.
      if (mode != "wal") {
        a.why = "it stays in journal mode " + mode + ", not WAL";
        return a;
      }
      if (version == 0 && !c.Exec(kSchema, "create the schema")) return failed();
      a.ready = true;
      return a;
    }
    // FULL: the entry of a run that writes is on the disk before the instrument's "not valid" mark.
    if (!c.Exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL")) return failed();
    if (durable && !c.Exec("PRAGMA wal_autocheckpoint = 0")) return failed();
    if (!c.Exec("BEGIN IMMEDIATE")) return failed();
    if (!body(c)) return failed();
    if (!c.Exec("COMMIT")) return failed();
    a.written = true;
    return a;
  };

  const auto attempt = [&]() {
    Attempt a = once(false);
    for (int i = 0; i < 3 && a.set_up; ++i) {
      a = once(true);
      if (!a.ready) break;
      a = once(false);
    }
    if (a.set_up) a.why = "it could not be set up";
    return a;
  };
  const std::string head = "history " + file + ": ";
  Attempt a = attempt();
  if (a.written) return true;
  if (!a.corrupt) {
    Warn(head + "nothing recorded: " + a.why);
    return false;
  }
  // Corrupt: moved aside with its -wal and -shm files (unless another program did so meanwhile),
  // and the write goes into a new one.
  std::string moved = head + a.why + " (corrupt): ";
  {
    FileLock lock;
    std::string why;
    if (!lock.Take(file + ".lock", LOCK_EX, options_.busy_timeout_ms, location_.own_folder, &why)) {
      Warn(moved + "not moved aside: " + why + "; nothing recorded");
      return false;
    }
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && st.st_dev == a.dev && st.st_ino == a.ino) {
      const std::string stem = file + ".corrupt-" + UtcStamp();
      std::string aside;
      for (int n = 1; n < 100 && aside.empty(); ++n) {
        const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        struct stat taken {};
        if (::lstat(name.c_str(), &taken) != 0 && ::lstat((name + "-wal").c_str(), &taken) != 0 &&
            ::lstat((name + "-shm").c_str(), &taken) != 0)
          aside = name;
      }
      if (aside.empty()) {
        Warn(moved + "not moved aside: no free name beside it; nothing recorded");
        return false;
      }
      // The log first: a new database must never meet the old one's log.
      for (const char* suffix : {"-wal", "-shm", ""}) {
        const std::string from = file + suffix;
        const std::string to = aside + suffix;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {
          Warn(moved + "not moved aside: " + Reason("rename", from) + "; nothing recorded");
          return false;
        }
      }
      moved += "moved aside to " + aside + ", a new one begun";
    } else {
      moved += "moved aside by another program, a new one begun";
    }
  }
  a = attempt();
  Warn(a.written ? moved : moved + "; nothing recorded: " + a.why);
  return a.written;
}

std::optional<int64_t> HistoryStore::RunBegins(const HistoryStart& start) {
  std::optional<int64_t> id;
  const bool written = Write(true, [&](HistoryConnection& c) {
    Statement s(c, "insert", kInsert);
    BindStart(s, start, true);
    BindFinish(s, kFirstFinishColumn, nullptr);
    if (!s.Done()) return false;
    id = sqlite3_last_insert_rowid(c.db);
    return true;
  });
  if (!written) return std::nullopt;
  begun_[*id] = start;
  return id;
}

void HistoryStore::RunEnds(std::optional<int64_t> id, const HistoryFinish& finish) {
  // Only an entry this store began, once.
  const auto begun = id ? begun_.find(*id) : begun_.end();
  if (begun == begun_.end()) return;
  const HistoryStart start = begun->second;
  begun_.erase(begun);
  Write(false, [&](HistoryConnection& c) {
    {
      // Its id alone could be another run's in a database begun anew meanwhile.
      Statement s(c, "complete", kComplete);
      BindFinish(s, 1, &finish);
      s.Bind(9, *id);
      s.Bind(10, start.started);
      s.Bind(11, start.device);
      s.Bind(12, start.identity);
      if (!s.Done()) return false;
    }
    if (sqlite3_changes(c.db) > 0) return true;
    // Its entry is gone with a database moved aside: the whole entry goes into this one.
    Statement s(c, "insert", kInsert);
    BindStart(s, start, true);
    BindFinish(s, kFirstFinishColumn, &finish);
    return s.Done();
  });
}

void HistoryStore::RecordEnded(const HistoryStart& start, const HistoryFinish& finish) {
  Write(false, [&](HistoryConnection& c) {
    Statement s(c, "insert", kInsert);
    BindStart(s, start, false);
    BindFinish(s, kFirstFinishColumn, &finish);
    return s.Done();
  });
}

bool HistoryStore::Read(const Body& body, std::string* error) const {
  if (location_.off) return true;
  if (!location_.error.empty()) {
    *error = location_.error;
    return false;
  }
  const std::string& file = location_.file;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;  // no history yet
    *error = Reason("stat", file);
    return false;
  }
  // Held where it can be: a history in a folder that is not ours to write is still read.
  FileLock lock;
  std::string ignored;
  lock.Take(file + ".lock", LOCK_SH, options_.busy_timeout_ms, location_.own_folder, &ignored);

  HistoryConnection c;
  const int flags = SQLITE_OPEN_READONLY | (location_.own_folder ? SQLITE_OPEN_NOFOLLOW : 0);
  const auto failed = [&]() {
    *error = "history " + file + ": " + c.what;
    return false;
  };
  if (sqlite3_open_v2(file.c_str(), &c.db, flags, nullptr) != SQLITE_OK) {
    c.Fail("sqlite3_open_v2");
    return failed();
  }
  sqlite3_extended_result_codes(c.db, 1);
  c.WaitWhenBusy(options_.busy_timeout_ms);
  int64_t version = 0;
  if (!c.Integer("PRAGMA user_version", &version)) return failed();
  if (version > kHistorySchemaVersion) {
    *error = "history " + file + ": its schema version " + std::to_string(version) + " is newer than this program's " +
             std::to_string(kHistorySchemaVersion);
    return false;
  }
  if (version == 0) return true;  // made, nothing recorded yet
  return body(c) || failed();
}

bool HistoryStore::Entries(const HistoryQuery& query, std::vector<HistoryEntry>* entries, std::string* error) const {
  entries->clear();
  return Read(
      [&](HistoryConnection& c) {
        Statement s(c, "select entries",
                    std::string(kSelect) +
                        "WHERE (?1 = '' OR device = ?1) AND (?2 = '' OR identity LIKE ?3 ESCAPE '\\') "
                        "ORDER BY started DESC, id DESC LIMIT ?4");
        s.Bind(1, query.device);
        s.Bind(2, query.identity_prefix);
        s.Bind(3, PrefixPattern(query.identity_prefix));
        s.Bind(4, static_cast<int64_t>(query.limit > 0 ? query.limit : -1));
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) entries->push_back(EntryOfRow(s));
        return rc == SQLITE_DONE;
      },
      error);
}

bool HistoryStore::LatestWrittenUpdate(const std::string& identity, std::optional<HistoryEntry>* entry,
                                       std::string* error) const {
  entry->reset();
  return Read(
      [&](HistoryConnection& c) {
        Statement s(c, "select the latest update",
                    std::string(kSelect) +
                        "WHERE kind = ?1 AND wrote = 1 AND identity = ?2 AND backup <> '' "
                        "ORDER BY started DESC, id DESC LIMIT 1");
        s.Bind(1, KindWord(HistoryKind::Update));
        s.Bind(2, identity);
        const int rc = s.Step();
        if (rc == SQLITE_ROW) *entry = EntryOfRow(s);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
      },
      error);
}

std::unique_ptr<UpdateHistory> MakeHistory(HistoryStore::Warning warning) {
  HistoryLocation location = HistoryLocationFromEnvironment();
  if (location.off) return std::make_unique<NoHistory>();
  return std::make_unique<HistoryStore>(std::move(location), std::move(warning));
}

}  // namespace qx14

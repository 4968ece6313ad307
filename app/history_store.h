#pragma once
// The history of updates and restores in an SQLite database, shared by the window, qx14ctl and
// every child of --all: $XDG_DATA_HOME/qx14flash/history.sqlite (~/.local/share/qx14flash/ by
// default), or the file QX14_HISTORY names; QX14_HISTORY=off records nothing.
//
// Every call opens the database, does its one transaction and closes it again, so no process
// holds it between two runs and one that found it corrupt can move it aside. The database is in
// WAL mode, so that writers wait for each other for up to the busy timeout and readers not at all.
// A call that cannot record (no folder, locked past the timeout, corrupt, full, a newer schema)
// returns and says so through the warning, each different line once per store; a corrupt database
// (SQLite's "corrupt" or "not a database") is first renamed aside with its -wal and -shm files and
// a new one begun. Nothing is ever deleted.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/update_history.h"

namespace qx14 {

// The schema this program writes (PRAGMA user_version). A database of a newer one is left alone.
inline constexpr int kHistorySchemaVersion = 1;
inline constexpr int kHistoryBusyTimeoutMs = 1000;

// Where the history goes.
struct HistoryLocation {
  bool off = false;         // QX14_HISTORY=off
  std::string file;         // the database
  bool own_folder = false;  // the default place: its folder is made 0700 and checked to be ours
  std::string error;        // no place for it (no home folder): why
};

// The default database: $XDG_DATA_HOME/qx14flash/history.sqlite when XDG_DATA_HOME is an absolute
// path, else <home>/.local/share/qx14flash/history.sqlite. Nothing is made.
HistoryLocation DefaultHistoryLocation();
// From QX14_HISTORY: "off", another database's path, or (unset or empty) the default.
HistoryLocation HistoryLocationFromEnvironment();

// A query of the history: newest first.
struct HistoryQuery {
  std::string device;           // only this device (node or sim-N); empty: every one
  std::string identity_prefix;  // only identities that begin so (ASCII letters of either case); empty: all
  int limit = 0;                // at most this many; 0: all
};

struct HistoryConnection;  // one open database, inside the store

class HistoryStore : public UpdateHistory {
 public:
  using Warning = std::function<void(const std::string& line)>;
  struct Options {
    int busy_timeout_ms = kHistoryBusyTimeoutMs;
    // A limit on the database's pages, set on every connection; 0: none. Tests fill a database
    // with it, as a full disk would.
    int max_page_count = 0;
  };

  // Without a warning the lines go to the qx14.app logging category.
  explicit HistoryStore(HistoryLocation location, Warning warning = {});
  HistoryStore(HistoryLocation location, Warning warning, Options options);

  std::optional<int64_t> RunBegins(const HistoryStart& start) override;
  // Completes only an entry that this store began and has not completed yet.
  void RunEnds(std::optional<int64_t> id, const HistoryFinish& finish) override;
  void RecordEnded(const HistoryStart& start, const HistoryFinish& finish) override;

  // The entries that match, newest first (by start, then by the order they were written). No
  // database yet reads as none and makes no file. False when the database cannot be read (corrupt,
  // a newer schema, ...; it is left as it is); `error` says why.
  bool Entries(const HistoryQuery& query, std::vector<HistoryEntry>* entries, std::string* error) const;
  // The latest update of the instrument with this identity that wrote to it (its entry was made
  // before the first write) and has a backup; none if there is no such update. False as Entries.
  bool LatestWrittenUpdate(const std::string& identity, std::optional<HistoryEntry>* entry, std::string* error) const;

  const HistoryLocation& Location() const { return location_; }

 private:
  using Body = std::function<bool(HistoryConnection& c)>;
  // Opens for writing, runs `body` in one immediate transaction and closes. A corrupt database is
  // moved aside and the write tried once more on a new one. False when nothing was written.
  bool Write(bool durable, const Body& body);
  bool Read(const Body& body, std::string* error) const;
  void Warn(const std::string& line);

  HistoryLocation location_;
  Warning warning_;
  Options options_;
  std::set<std::string> warned_;
  // The entries this store began and has not ended: a completion that finds its entry gone (the
  // database was moved aside meanwhile) writes the entry whole into the new one.
  std::map<int64_t, HistoryStart> begun_;
};

// The history the programs record into: HistoryLocationFromEnvironment(), or NoHistory for off.
std::unique_ptr<UpdateHistory> MakeHistory(HistoryStore::Warning warning = {});

}  // namespace qx14

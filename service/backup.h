#pragma once
// The settings backup: cells 0..2047 as 128 lines of hex text in <documents>/qx14.

#include <sys/types.h>
#include <QDate>
#include <QString>
#include <QStringList>
#include <QTime>
#include <array>
#include <functional>

namespace qx14 {

class Desktop;
class InstrumentLink;
class InstrumentSession;
class SessionView;

// The user's documents folder, created if missing; empty if there is none. There is none unless
// HOME is an absolute path other than "/" and the documents folder is an absolute path.
QString GetSpecialFolder();

// DeviceIdentity with every character outside [A-Za-z0-9._-] replaced by '_'.
QString SafeFileStem(const QString& identity);
// "<stem>_hhmm_ddmmyy.hex"; from the second try on "<stem>_hhmm_ddmmyy_<try>.hex".
QString BackupFileName(const QString& identity, const QTime& time, const QDate& date, int attempt = 1);

// What a settings backup did: the file it wrote, or why nothing was saved.
struct BackupResult {
  bool saved = false;
  // Stopped on the front end's request between two cell reads: nothing saved, no file left, and
  // nothing to say (the failure texts stay empty).
  bool stopped = false;
  QString path;     // the file written
  // Why nothing was saved: "Не удалось записать <path>: <reason>", or "Не удалось прочитать ячейку
  // <address>"; empty when saved.
  QString failure;
  // The same as the event log writes it: the text, then the path and the reason (or the address)
  // on lines of their own. Joined with blanks they give `failure`.
  QStringList failure_lines;
  // The journal's line of the failure, in English: the call, the path and the system's reason
  // ("backup: open /home/…/qx14/…: Permission denied"), or the backup's line, the command and the
  // device's reason ("backup: line 3 of 128, no file written: ReadCell (21) cell 40: …"). Empty
  // when saved or stopped.
  QString diagnostic;
};

inline const char kTextBackupSaved1[] = "Настройки прибора сохранены в";
inline const char kTextBackupSaved2[] = "папку \"Мои документы/qx14\"";
// Followed by the file's path: one line, which the log lets the user scroll along.
inline const char kTextBackupFile[] = "Файл: ";
// Its lines as kTextHaltedLines (service/update.h).
inline const char kTextBackupFailed[] = "Не удалось сохранить настройки прибора, обновление отменено";
inline constexpr std::array kTextBackupFailedLines{"Не удалось сохранить", "настройки прибора,", "обновление отменено"};
// A line of its own, followed by the line of the path with ":" and the line of the file error.
inline const char kTextBackupWriteFailed[] = "Не удалось записать";
// Two lines, the second followed by the cell's address.
inline constexpr std::array kTextBackupReadFailedLines{"Не удалось прочитать", "ячейку "};

// The file system calls of the backup, each one as its namesake (linkat with AT_FDCWD for both
// folders, rename_noreplace as renameat2 with RENAME_NOREPLACE). Tests put in their own to watch
// the order of the calls or to fail one of them.
struct BackupFileCalls {
  std::function<int(const char* path, mode_t mode)> mkdir;
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to, int flags)> linkat;
  std::function<int(const char* from, const char* to)> rename_noreplace;
  std::function<int(const char* path)> unlink;
  std::function<int(int fd)> close;
};
// The system's own calls.
BackupFileCalls SystemBackupFileCalls();

// The settings backup of the attached instrument, and what the latest one did. It names the file
// after the session's DeviceIdentity, makes it with the session's backup_files and asks the
// session's stop_requested between two cell reads. Owned by the instrument session, which
// forwards its backup operations here.
class SettingsBackup {
 public:
  // The backup of `session`, on its desktop, view and link.
  explicit SettingsBackup(InstrumentSession& session);
  SettingsBackup(const SettingsBackup&) = delete;
  SettingsBackup& operator=(const SettingsBackup&) = delete;

  // InstrumentSession::SaveSettingsBackup, SaveSettingsBackupTo, LastBackup, BackingUp.
  BackupResult Save();
  BackupResult SaveTo(const QString& output);
  const BackupResult& Last() const { return last_; }
  bool Running() const { return backing_up_; }

 private:
  BackupResult SaveInto(const QString& folder, const QString& fixed_path);

  InstrumentSession& session_;
  Desktop& desktop_;
  SessionView& view_;
  InstrumentLink& link_;
  BackupResult last_;
  bool backing_up_ = false;
};

}  // namespace qx14

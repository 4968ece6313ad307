#pragma once
// The settings backup: cells 0..2047 as 128 lines of hex text in <documents>/qx14.

#include <QDate>
#include <QString>
#include <QTime>

namespace qx14 {

// The user's documents folder, created if missing; empty if there is none.
QString GetSpecialFolder();

// DeviceIdentity with every character unsafe in a file name replaced by '_'.
QString SafeFileStem(const QString& identity);
// "<stem>_hhmm_ddmmyy.hex"; from the second try on "<stem>_hhmm_ddmmyy_<try>.hex".
QString BackupFileName(const QString& identity, const QTime& time, const QDate& date, int attempt = 1);

// Reads the cells, then writes them under the first of the names above that no file (or anything
// else) holds yet: an existing backup is never replaced, not even when another program takes the
// name meanwhile. False if nothing could be saved (the folder or the file could not be made or
// written); a file that could not be written whole is removed again.
bool SaveSettingsBackup();
// The same backup to `output`: an existing folder (named as above within it) or a file path.
bool SaveSettingsBackupTo(const QString& output);
// The file the latest successful backup wrote; empty before one.
QString LastBackupPath();
// Why the latest SaveSettingsBackup() failed: "Не удалось записать <path>: <reason>"; empty after
// one that succeeded.
QString BackupFailure();

inline const char kTextBackupSaved1[] = "Настройки прибора сохранены в";
inline const char kTextBackupSaved2[] = "папку \"Мои документы/qx14\"";
// Followed by the file's path.
inline const char kTextBackupFile[] = "Файл: ";
inline const char kTextBackupFailed[] = "Не удалось сохранить настройки прибора, обновление отменено";
// Followed by the path and the file error.
inline const char kTextBackupWriteFailed[] = "Не удалось записать ";

}  // namespace qx14

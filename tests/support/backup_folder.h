#pragma once
// Where the tool saves settings backups under the test's own home, and a clean start for it.

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

namespace qx14::testing {

inline QString BackupFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/qx14");
}

// Removes the folder with what it holds, or a file of that name that a test put in its place.
inline void RemoveBackupFolder() {
  QDir(BackupFolder()).removeRecursively();
  QFile::remove(BackupFolder());
}

}  // namespace qx14::testing

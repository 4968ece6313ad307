#include "service/backup.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "device/cells.h"
#include "device/commands.h"
#include "platform/logging.h"
#include "service/panel.h"
#include "service/poll.h"

namespace qx14 {

namespace {

constexpr int kCellsPerLine = 16;
constexpr int kLines = kSettingsCells / kCellsPerLine;  // 128

bool UnsafeInFileName(QChar c) {
  switch (c.unicode()) {
    case u'/':
    case u'\\':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      // NUL, control and format characters, unassigned codes.
      return !c.isPrint();
  }
}

QString g_failure;

// Keeps the reason of a failed backup for the event log and says it on the diagnostics channel.
bool Fail(const QString& path, const QString& reason) {
  g_failure = QString::fromUtf8(kTextBackupWriteFailed) + QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason;
  qCWarning(lcService, "backup: %s: %s", qPrintable(path), qPrintable(reason));
  return false;
}

void AppendHex2(QByteArray& line, uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  line.append(kDigits[value >> 4]);
  line.append(kDigits[value & 0x0F]);
}

QString g_last_path;

// Reads the cells into `path`, atomically.
bool WriteBackupFile(const QString& path) {
  QSaveFile file(path);
  // Unbuffered: a failed write shows at once, in the write's own result.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return Fail(file.fileName(), file.errorString());

  Panel* form = Form();
  // One value byte for all reads: a read that raised repeats the previous cell's value.
  uint8_t value = 0;
  for (int k = 0; k < kLines; ++k) {
    QByteArray line;
    line.reserve(kCellsPerLine * 2 + 2);
    for (int i = 0; i < kCellsPerLine; ++i) {
      ReadCell(static_cast<uint16_t>(k * kCellsPerLine + i), value);
      AppendHex2(line, value);
    }
    line.append("\r\n");
    // An uncommitted file is thrown away: an earlier backup of the same name stays.
    if (file.write(line) != line.size()) return Fail(file.fileName(), file.errorString());
    if (form) form->SetProgressPosition(k);
  }
  // Only a complete file replaces an earlier one of the same name; commit refuses after any
  // failed write.
  if (!file.commit()) return Fail(file.fileName(), file.errorString());
  g_last_path = path;

  LogLine(QString::fromUtf8(kTextBackupSaved1));
  LogLine(QString::fromUtf8(kTextBackupSaved2));
  return true;
}

QString CurrentBackupFileName() {
  // Time first, then the date, as two readings of the clock.
  const QTime time = QTime::currentTime();
  const QDate date = QDate::currentDate();
  return BackupFileName(DeviceIdentity, time, date);
}

}  // namespace

QString GetSpecialFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty()) return {};
  QDir().mkpath(folder);
  return folder;
}

QString SafeFileStem(const QString& identity) {
  QString stem = identity;
  for (QChar& c : stem) {
    if (UnsafeInFileName(c)) c = u'_';
  }
  // The identity comes from the instrument: never let it name the folder itself or its parent.
  if (stem == QLatin1String(".") || stem == QLatin1String("..")) stem.fill(u'_');
  return stem;
}

QString BackupFileName(const QString& identity, const QTime& time, const QDate& date) {
  return SafeFileStem(identity) + u'_' + time.toString(QStringLiteral("hhmm")) + u'_' +
         date.toString(QStringLiteral("ddMMyy")) + QStringLiteral(".hex");
}

QString BackupFailure() { return g_failure; }

bool SaveSettingsBackup() {
  g_failure.clear();
  // Without a documents folder there is no safe place: refuse rather than write elsewhere.
  const QString documents = GetSpecialFolder();
  if (documents.isEmpty()) return Fail(QStringLiteral("~/Documents"), QStringLiteral("no documents folder"));
  const QString folder = documents + QStringLiteral("/qx14");
  errno = 0;
  if (!QDir().mkpath(folder)) {
    return Fail(folder, errno != 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("cannot make the folder"));
  }

  return WriteBackupFile(folder + u'/' + CurrentBackupFileName());
}

bool SaveSettingsBackupTo(const QString& output) {
  g_failure.clear();
  if (output.isEmpty()) return Fail(output, QStringLiteral("no path"));
  const QFileInfo info(output);
  if (info.isDir()) return WriteBackupFile(QDir(output).filePath(CurrentBackupFileName()));
  return WriteBackupFile(info.absoluteFilePath());
}

QString LastBackupPath() { return g_last_path; }

}  // namespace qx14

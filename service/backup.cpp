#include "service/backup.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

// Names tried before giving up: "<name>.hex", then "_2" ... "_999".
constexpr int kMaxNameAttempts = 999;

bool WriteAllBytes(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= n;
  }
  return true;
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

QString BackupFileName(const QString& identity, const QTime& time, const QDate& date, int attempt) {
  QString name = SafeFileStem(identity) + u'_' + time.toString(QStringLiteral("hhmm")) + u'_' +
                 date.toString(QStringLiteral("ddMMyy"));
  if (attempt > 1) name += u'_' + QString::number(attempt);
  return name + QStringLiteral(".hex");
}

static QString g_last_path;

// Reads the cells, then writes them to a new file in `folder`: named by the rules, or
// `fixed_path` when the caller names the file.
static bool SaveInto(const QString& folder, const QString& fixed_path) {
  // Time first, then the date, as two readings of the clock.
  const QTime time = QTime::currentTime();
  const QDate date = QDate::currentDate();

  Panel* form = Form();
  // One value byte for all reads: a read that raised repeats the previous cell's value.
  uint8_t value = 0;
  QByteArray content;
  content.reserve(kLines * (kCellsPerLine * 2 + 2));
  for (int k = 0; k < kLines; ++k) {
    for (int i = 0; i < kCellsPerLine; ++i) {
      ReadCell(static_cast<uint16_t>(k * kCellsPerLine + i), value);
      AppendHex2(content, value);
    }
    content.append("\r\n");
    if (form) form->SetProgressPosition(k);
  }

  // The file is made only once its content is complete, under a name nothing holds yet (O_EXCL):
  // a backup already there, also one another program has just written, is never replaced.
  QString path;
  int fd = -1;
  for (int attempt = 1; attempt <= kMaxNameAttempts && fd < 0; ++attempt) {
    // A file named by the caller has one name only; it too is never replaced.
    if (!fixed_path.isEmpty() && attempt > 1) break;
    path = fixed_path.isEmpty() ? folder + u'/' + BackupFileName(DeviceIdentity, time, date, attempt) : fixed_path;
    fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return Fail(path, QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (fd < 0) return Fail(path, QStringLiteral("no free name"));

  bool written = WriteAllBytes(fd, content) && ::fsync(fd) == 0;
  const int write_errno = errno;
  written = ::close(fd) == 0 && written;
  if (!written) {
    const QString reason = QString::fromLocal8Bit(std::strerror(write_errno != 0 ? write_errno : errno));
    // Ours alone: the name was free when we took it.
    ::unlink(QFile::encodeName(path).constData());
    return Fail(path, reason);
  }

  g_last_path = path;
  LogLine(QString::fromUtf8(kTextBackupSaved1));
  LogLine(QString::fromUtf8(kTextBackupSaved2));
  // The folder named above is the Windows one; say where the file really is.
  LogLine(QString::fromUtf8(kTextBackupFile) + QDir::toNativeSeparators(path));
  return true;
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

  return SaveInto(folder, QString());
}

bool SaveSettingsBackupTo(const QString& output) {
  g_failure.clear();
  if (output.isEmpty()) return Fail(output, QStringLiteral("no path"));
  const QFileInfo info(output);
  if (info.isDir()) return SaveInto(info.absoluteFilePath(), QString());
  return SaveInto(info.absolutePath(), info.absoluteFilePath());
}

QString LastBackupPath() { return g_last_path; }

}  // namespace qx14

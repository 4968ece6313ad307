#include "service/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device/commands.h"
#include "device/instrument_link.h"
#include "platform/logging.h"
#include "platform/port.h"
#include "service/front_end.h"
#include "service/instrument_session.h"
#include "service/journal.h"
#include "service/scoped_flag.h"

namespace qx14 {

namespace {

constexpr int kCellsPerLine = 16;
constexpr int kLines = kSettingsCells / kCellsPerLine;  // 128

// Folders made for the backups: like the files (0644), the user's to change and everyone's to
// read. No umask can add group or other write to this.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

bool SafeInFileName(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'.' || u == u'_' ||
         u == u'-';
}

// Names tried before giving up: "<name>.hex", then "_2" ... "_999".
constexpr int kMaxNameAttempts = 999;
// Temporary names tried where the file system has no unnamed files.
constexpr int kMaxTemporaryAttempts = 100;

QString ErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Nothing saved, and why, as the event log's lines and whole, and as the journal's line.
BackupResult Failure(const QStringList& lines, const QString& diagnostic) {
  return {false, false, {}, lines.join(u' '), lines, diagnostic};
}

void AppendHex2(QByteArray& line, uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  line.append(kDigits[value >> 4]);
  line.append(kDigits[value & 0x0F]);
}

// errno, or EIO where a call failed without one.
int LastError() { return errno != 0 ? errno : EIO; }

int WriteAllBytes(const BackupFileCalls& files, int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    errno = 0;
    const ssize_t n = files.write(fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LastError();
    data += n;
    left -= n;
  }
  return 0;
}

// Makes `path` and the folders above it that are missing; errno, or 0 once it is a folder.
int MakeFolders(const BackupFileCalls& files, const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::stat(native.constData(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const QString parent = QFileInfo(path).path();
  if (parent != path) {
    if (const int error = MakeFolders(files, parent)) return error;
  }
  errno = 0;
  if (files.mkdir(native.constData(), kFolderMode) == 0) return 0;
  const int error = LastError();
  // Made meanwhile by someone else: as good, if it is a folder.
  if (error == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

// The documents folder as the desktop names it, or empty with the reason why there is none.
QString DocumentsFolder(QString& reason) {
  // Without a real home the documents folder resolves to "/Documents", or against whatever the
  // current folder is.
  const QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) {
    reason = QStringLiteral("no documents folder: HOME is not set");
    return {};
  }
  if (!home.startsWith(u'/')) {
    reason = QStringLiteral("no documents folder: HOME is not an absolute path");
    return {};
  }
  if (QDir::cleanPath(home) == QLatin1String("/")) {
    reason = QStringLiteral("no documents folder: HOME is the root folder");
    return {};
  }
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty()) {
    reason = QStringLiteral("no documents folder");
    return {};
  }
  // XDG_DOCUMENTS_DIR in user-dirs.dirs may name anything.
  if (!folder.startsWith(u'/')) {
    reason = QStringLiteral("the documents folder is not an absolute path: ") + folder;
    return {};
  }
  if (QDir::cleanPath(folder) == QLatin1String("/")) {
    reason = QStringLiteral("the documents folder is the root folder");
    return {};
  }
  return folder;
}

// A new file that no name points to yet: written and synced before it gets one, so a crash never
// leaves a part of a backup under a backup's name. O_TMPFILE where the file system has it (linked
// through /proc, which needs no privilege), else a hidden name of our own that goes again once the
// file has its real one.
// Opened before the cells are read, it goes again by itself on every way out that does not name
// it: a failed read, a stop on request, a failed file call.
class UnnamedFile {
 public:
  explicit UnnamedFile(const BackupFileCalls& files) : files_(files) {}
  ~UnnamedFile() { Discard(); }
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;

  // Drops a file that has no name of ours yet.
  void Discard() {
    if (fd >= 0) files_.close(fd);
    fd = -1;
    if (!temporary.isEmpty()) files_.unlink(temporary.constData());
    temporary.clear();
  }

  int fd = -1;
  QByteArray temporary;  // empty for O_TMPFILE

 private:
  const BackupFileCalls& files_;
};

int OpenUnnamed(const BackupFileCalls& files, const QString& folder, UnnamedFile& file) {
  const QByteArray dir = QFile::encodeName(folder);
  if (::access("/proc/self/fd", X_OK) == 0) {
    file.fd = files.open(dir.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    if (file.fd >= 0) return 0;
    qCDebug(lcService, "backup: no O_TMPFILE in %s (%s), a temporary name instead", dir.constData(), std::strerror(errno));
  }
  for (int attempt = 0; attempt < kMaxTemporaryAttempts; ++attempt) {
    const QByteArray name =
        dir + "/.qx14-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
    errno = 0;
    file.fd = files.open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (file.fd >= 0) {
      file.temporary = name;
      return 0;
    }
    if (errno != EEXIST) return LastError();
  }
  return EEXIST;
}

// Gives the file the name `path`; fails with EEXIST if anything holds it.
int GiveName(const BackupFileCalls& files, UnnamedFile& file, const QByteArray& path) {
  errno = 0;
  if (file.temporary.isEmpty()) {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.fd);
    return files.linkat(self.constData(), path.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : LastError();
  }
  if (files.linkat(file.temporary.constData(), path.constData(), 0) == 0) return 0;
  const int error = LastError();
  // No hard links here (FAT, exFAT): a rename that refuses a taken name is as safe.
  if (error != EPERM && error != EOPNOTSUPP) return error;
  errno = 0;
  if (files.rename_noreplace(file.temporary.constData(), path.constData()) != 0) return LastError();
  file.temporary.clear();
  return 0;
}

int SyncFolder(const BackupFileCalls& files, const QString& folder) {
  errno = 0;
  const int fd = files.open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return LastError();
  errno = 0;
  const int error = files.fsync(fd) == 0 ? 0 : LastError();
  files.close(fd);
  return error;
}

// The reason of a failed backup for the event log; said with the call that failed on the
// diagnostics channel.
BackupResult FailBackup(const QString& path, const QString& reason, const char* call = nullptr) {
  const QString diagnostic = Warn(QStringLiteral("backup: ") + (call ? QString::fromLatin1(call) + u' ' : QString()) +
                                  path + QStringLiteral(": ") + reason);
  return Failure({QString::fromUtf8(kTextBackupWriteFailed), QDir::toNativeSeparators(path) + u':', reason},
                 diagnostic);
}

}  // namespace

BackupFileCalls SystemBackupFileCalls() {
  BackupFileCalls calls;
  calls.mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); };
  calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  calls.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  calls.fsync = [](int fd) { return ::fsync(fd); };
  calls.linkat = [](const char* from, const char* to, int flags) { return ::linkat(AT_FDCWD, from, AT_FDCWD, to, flags); };
  calls.rename_noreplace = [](const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  };
  calls.unlink = [](const char* path) { return ::unlink(path); };
  calls.close = [](int fd) { return ::close(fd); };
  return calls;
}

QString GetSpecialFolder() {
  QString reason;
  const QString folder = DocumentsFolder(reason);
  if (folder.isEmpty()) return {};
  MakeFolders(SystemBackupFileCalls(), folder);
  return folder;
}

QString SafeFileStem(const QString& identity) {
  QString stem;
  stem.reserve(identity.size());
  for (qsizetype i = 0; i < identity.size(); ++i) {
    const QChar c = identity[i];
    // A character beyond the BMP takes two code units and becomes one '_'.
    if (c.isHighSurrogate() && i + 1 < identity.size() && identity[i + 1].isLowSurrogate()) ++i;
    // Only what no shell, file manager or other file system reads as anything but a name.
    stem += SafeInFileName(c) ? c : QChar(u'_');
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

SettingsBackup::SettingsBackup(InstrumentSession& session)
    : session_(session), desktop_(session.desktop()), view_(session.view()), link_(session.Link()) {}

// Writes the cells to a new file in `folder`: named by the rules, or `fixed_path` when the caller
// names the file. The file is opened before the first cell is read, so that a destination that
// cannot take it costs the instrument no read.
BackupResult SettingsBackup::SaveInto(const QString& folder, const QString& fixed_path) {
  ScopedFlag backing_up(backing_up_);
  // Time first, then the date, as two readings of the clock.
  const QTime time = QTime::currentTime();
  const QDate date = QDate::currentDate();
  const BackupFileCalls& files = session_.backup_files;

  const auto name = [&](int attempt) {
    return fixed_path.isEmpty() ? folder + u'/' + BackupFileName(session_.DeviceIdentity, time, date, attempt)
                                : fixed_path;
  };

  // A name the caller gave that is taken now is refused now; the link at the end still decides.
  if (!fixed_path.isEmpty()) {
    struct stat st {};
    const int taken = ::lstat(QFile::encodeName(fixed_path).constData(), &st) == 0 ? EEXIST : errno;
    if (taken != ENOENT) return FailBackup(fixed_path, ErrorText(taken), "lstat");
  }
  UnnamedFile file(files);
  if (const int error = OpenUnnamed(files, folder, file)) return FailBackup(name(1), ErrorText(error), "open");

  // Asked before every cell read and once after the last: a stop leaves no read behind it and no
  // file, whatever line the backup was at.
  const auto stop = [this] { return session_.stop_requested && session_.stop_requested(); };
  const BackupResult stopped{false, true, {}, {}, {}, {}};

  QByteArray content;
  content.reserve(kLines * (kCellsPerLine * 2 + 2));
  for (int k = 0; k < kLines; ++k) {
    for (int i = 0; i < kCellsPerLine; ++i) {
      if (stop()) return stopped;
      const auto address = static_cast<uint16_t>(k * kCellsPerLine + i);
      uint8_t value = 0;
      // A read that failed has no value that could go into the file.
      if (!link_.ReadCellConfirmed(address, value)) {
        const QString diagnostic =
            WarnFailed(link_, QStringLiteral("backup: line %1 of %2, no file written").arg(k + 1).arg(kLines));
        QStringList lines = LogLines(kTextBackupReadFailedLines);
        lines.back() += QString::number(address);
        return Failure(lines, diagnostic);
      }
      AppendHex2(content, value);
    }
    content.append("\r\n");
    view_.SetProgressPosition(k);
  }
  if (stop()) return stopped;

  if (const int error = WriteAllBytes(files, file.fd, content)) {
    file.Discard();
    return FailBackup(name(1), ErrorText(error), "write");
  }
  errno = 0;
  if (files.fsync(file.fd) != 0) {
    const int error = LastError();
    file.Discard();
    return FailBackup(name(1), ErrorText(error), "fsync");
  }

  // The first name nothing holds yet: linking fails on a taken one, so a backup already there,
  // also one another program has just written, is never replaced.
  QString path;
  bool named = false;
  for (int attempt = 1; attempt <= kMaxNameAttempts && !named; ++attempt) {
    // A file named by the caller has one name only; it too is never replaced.
    if (!fixed_path.isEmpty() && attempt > 1) break;
    path = name(attempt);
    const int error = GiveName(files, file, QFile::encodeName(path));
    if (error == 0) {
      named = true;
    } else if (error != EEXIST) {
      file.Discard();
      return FailBackup(path, ErrorText(error), "link");
    }
  }
  if (!named) {
    file.Discard();
    return FailBackup(path, fixed_path.isEmpty() ? QStringLiteral("no free name") : ErrorText(EEXIST), "link");
  }

  const QByteArray native = QFile::encodeName(path);
  errno = 0;
  const int closed = files.close(file.fd) == 0 ? 0 : LastError();
  file.fd = -1;
  // The temporary name goes before the folder is synced, so that the folder reaches the disk as
  // it stays.
  if (!file.temporary.isEmpty() && files.unlink(file.temporary.constData()) != 0) {
    qCWarning(lcService, "backup: unlink %s: %s", file.temporary.constData(), std::strerror(errno));
  }
  file.temporary.clear();
  const int error = closed != 0 ? closed : SyncFolder(files, folder);
  if (error != 0) {
    // Ours alone: the name was free when the link took it.
    files.unlink(native.constData());
    return FailBackup(path, ErrorText(error), closed != 0 ? "close" : "fsync of the folder");
  }

  desktop_.LogLine(QString::fromUtf8(kTextBackupSaved1));
  desktop_.LogLine(QString::fromUtf8(kTextBackupSaved2));
  // The folder named above is the Windows one; say where the file really is.
  desktop_.LogLine(QString::fromUtf8(kTextBackupFile) + QDir::toNativeSeparators(path));
  return {true, false, path, {}, {}, {}};
}

BackupResult SettingsBackup::Save() {
  // Without a documents folder there is no safe place: refuse rather than write elsewhere.
  QString reason;
  const QString documents = DocumentsFolder(reason);
  if (documents.isEmpty()) return last_ = FailBackup(QStringLiteral("~/Documents"), reason);
  const QString folder = documents + QStringLiteral("/qx14");
  if (const int error = MakeFolders(session_.backup_files, folder)) {
    return last_ = FailBackup(folder, ErrorText(error), "mkdir");
  }
  return last_ = SaveInto(folder, QString());
}

BackupResult SettingsBackup::SaveTo(const QString& output) {
  if (output.isEmpty()) return last_ = FailBackup(output, QStringLiteral("no path"));
  const QFileInfo info(output);
  // Without its trailing slash: the folder's path goes in front of the file's name.
  const QString absolute = QDir::cleanPath(info.absoluteFilePath());
  if (info.isDir()) return last_ = SaveInto(absolute, QString());
  // A trailing slash names a folder, which must exist.
  if (output.endsWith(u'/')) {
    struct stat st {};
    const int error = ::stat(QFile::encodeName(absolute).constData(), &st) != 0 ? errno
                      : S_ISDIR(st.st_mode)                                     ? 0
                                                                                : ENOTDIR;
    if (error != 0) return last_ = FailBackup(absolute, ErrorText(error), "stat");
    return last_ = SaveInto(absolute, QString());
  }
  return last_ = SaveInto(info.absolutePath(), absolute);
}

}  // namespace qx14

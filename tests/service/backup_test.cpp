// The settings backup file: name, content byte for byte, that an existing file is never replaced,
// that a failure (a cell read, the file system, no documents folder) leaves no file and starts no
// update, and that the file has its content on disk before it has its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include "device/commands.h"
#include "tests/service/service_fixture.h"
#include "tests/support/test_home.h"

namespace qx14::svctest {
namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

bool WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The names a save that starts now can choose: this minute's and the next one's.
QStringList NamesAroundNow(const QString& identity) {
  const QDateTime now = QDateTime::currentDateTime();
  const QDateTime next = now.addSecs(60);
  return {BackupFileName(identity, now.time(), now.date()), BackupFileName(identity, next.time(), next.date())};
}

// One file system call of the backup, described before it runs.
struct FileCall {
  QString what;       // "mkdir", "open unnamed", "open temporary", "open folder", "write", "fsync file",
                      // "fsync folder", "link", "rename", "unlink", "close"
  QStringList paths;  // the paths it names, as given
  qint64 size = -1;   // for "fsync file": the file's size then
};

// The system's calls with `hook` before each one: it returns 0 to let the call run, or an errno
// to fail it with instead.
BackupFileCalls Hooked(std::function<int(const FileCall&)> hook) {
  const BackupFileCalls real = SystemBackupFileCalls();
  auto gate = [hook](const FileCall& call) {
    const int error = hook(call);
    errno = error;
    return error == 0;
  };
  BackupFileCalls calls;
  calls.mkdir = [=](const char* path, mode_t mode) {
    return gate({"mkdir", {QFile::decodeName(path)}}) ? real.mkdir(path, mode) : -1;
  };
  calls.open = [=](const char* path, int flags, mode_t mode) {
    // O_TMPFILE holds the bit of O_DIRECTORY.
    const char* what = (flags & O_TMPFILE) == O_TMPFILE ? "open unnamed"
                       : (flags & O_DIRECTORY) != 0     ? "open folder"
                                                        : "open temporary";
    return gate({what, {QFile::decodeName(path)}}) ? real.open(path, flags, mode) : -1;
  };
  calls.write = [=](int fd, const void* data, size_t size) -> ssize_t {
    return gate({"write", {}}) ? real.write(fd, data, size) : -1;
  };
  calls.fsync = [=](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    const bool folder = S_ISDIR(st.st_mode);
    return gate({folder ? "fsync folder" : "fsync file", {}, folder ? -1 : st.st_size}) ? real.fsync(fd) : -1;
  };
  calls.linkat = [=](const char* from, const char* to, int flags) {
    return gate({"link", {QFile::decodeName(from), QFile::decodeName(to)}}) ? real.linkat(from, to, flags) : -1;
  };
  calls.rename_noreplace = [=](const char* from, const char* to) {
    return gate({"rename", {QFile::decodeName(from), QFile::decodeName(to)}}) ? real.rename_noreplace(from, to) : -1;
  };
  calls.unlink = [=](const char* path) { return gate({"unlink", {QFile::decodeName(path)}}) ? real.unlink(path) : -1; };
  // The descriptor goes either way, as close(2) leaves it on Linux.
  calls.close = [=](int fd) {
    const bool go_on = gate({"close", {}});
    const int saved = errno;
    const int result = real.close(fd);
    if (go_on) return result;
    errno = saved;
    return -1;
  };
  return calls;
}

// Runs `action` when it goes out of scope.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> action_;
};

// Puts other file system calls in for the session's backup while it lives.
class FileCallsSwap {
 public:
  FileCallsSwap(InstrumentSession& session, BackupFileCalls calls) : session_(session), saved_(session.backup_files) {
    session_.backup_files = std::move(calls);
  }
  ~FileCallsSwap() { session_.backup_files = saved_; }
  FileCallsSwap(const FileCallsSwap&) = delete;
  FileCallsSwap& operator=(const FileCallsSwap&) = delete;

 private:
  InstrumentSession& session_;
  BackupFileCalls saved_;
};

// Whether the file system of `folder` makes unnamed files; the tests of both ways need it.
bool UnnamedFilesWork(const QString& folder) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The entries of `folder` named like a backup.
QStringList HexFiles(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral("*.hex")}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

class BackupTest : public ServiceTest {
 protected:
  void SetUp() override {
    Attach();
    session.PollOnce();
    ASSERT_EQ(session.DeviceIdentity.size(), 40);
    panel.log.clear();
  }

  // What the file must hold for the instrument's cells as they are now.
  QByteArray ExpectedContent() const {
    QByteArray out;
    for (int line = 0; line < 128; ++line) {
      for (int i = 0; i < 16; ++i) out += QByteArray::number(instrument.Cell(static_cast<uint16_t>(line * 16 + i)), 16).rightJustified(2, '0').toUpper();
      out += "\r\n";
    }
    return out;
  }
};

TEST(BackupName, IsStemTimeDateAndHex) {
  struct Case {
    QString identity;
    QTime time;
    QDate date;
    QString name;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.45"), QTime(14, 32, 59), QDate(2024, 3, 15),
       QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.45_1432_150324.hex")},
      {QStringLiteral("X"), QTime(0, 5), QDate(2000, 1, 1), QStringLiteral("X_0005_010100.hex")},
      {QStringLiteral("X"), QTime(23, 59), QDate(2099, 12, 31), QStringLiteral("X_2359_311299.hex")},
      {QStringLiteral("\\0102/D1.45"), QTime(9, 7), QDate(2031, 7, 9), QStringLiteral("_0102_D1.45_0907_090731.hex")},
  };
  for (const Case& c : cases) EXPECT_EQ(BackupFileName(c.identity, c.time, c.date), c.name) << c.identity.toStdString();
  // Later tries add their number before ".hex".
  EXPECT_EQ(BackupFileName(QStringLiteral("X"), QTime(0, 5), QDate(2000, 1, 1), 2), QStringLiteral("X_0005_010100_2.hex"));
  EXPECT_EQ(BackupFileName(QStringLiteral("X"), QTime(0, 5), QDate(2000, 1, 1), 13), QStringLiteral("X_0005_010100_13.hex"));
}

TEST(BackupName, UnsafeCharactersBecomeUnderscores) {
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.45"), QStringLiteral("D0102030405060708090A0B0C0D0E0F1011D1.45")},
      {QStringLiteral("[0102FFD1.45"), QStringLiteral("_0102FFD1.45")},  // first answer 26
      {QStringLiteral("\\0102"), QStringLiteral("_0102")},               // first answer 27
      {QStringLiteral("D1/45"), QStringLiteral("D1_45")},
      {QString(QChar(u'\0')) + QStringLiteral("D1"), QStringLiteral("_D1")},
      {QStringLiteral("\x01\x1F\x7F"), QStringLiteral("___")},
      {QString(QChar(char16_t(0x85))) + QChar(char16_t(0x9F)), QStringLiteral("__")},
      {QStringLiteral(":*?\"<>|"), QStringLiteral("_______")},
      {QStringLiteral("."), QStringLiteral("_")},
      {QStringLiteral(".."), QStringLiteral("__")},
      {QStringLiteral("../D1.45"), QStringLiteral(".._D1.45")},
      {QString(QChar(char16_t(0xFF))) + QChar(char16_t(320)), QStringLiteral("__")},
      // What a shell, a script or a file manager would read as more than a name.
      {QStringLiteral("D1$(rm -rf ~);`id`"), QStringLiteral("D1__rm_-rf_____id_")},
      {QStringLiteral("a b\tc"), QStringLiteral("a_b_c")},
      {QStringLiteral("'\"!#%&+,=@^{}~"), QStringLiteral("______________")},
      {QStringLiteral("Д1.45"), QStringLiteral("_1.45")},
      // One character beyond the BMP is one '_', not one per UTF-16 unit.
      {QStringLiteral("D") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("1"), QStringLiteral("D_1")},
      {QString(QChar(char16_t(0xD800))) + QStringLiteral("1"), QStringLiteral("_1")},  // a lone half
      // Left as they are: letters, digits, '.', '_' and '-'.
      {QStringLiteral("az_AZ-09.x"), QStringLiteral("az_AZ-09.x")},
      {QStringLiteral("..."), QStringLiteral("...")},
  };
  for (const auto& [identity, stem] : cases) EXPECT_EQ(SafeFileStem(identity), stem) << identity.toStdString();
}

TEST_F(BackupTest, FileHoldsTheFirst2048CellsAsHexLines) {
  instrument.SetCell(5, 0xAB);
  instrument.SetCell(2047, 0x0C);
  instrument.ClearTraffic();
  const QDateTime before = QDateTime::currentDateTime();
  ASSERT_TRUE(session.SaveSettingsBackup().saved);
  const QDateTime after = QDateTime::currentDateTime();

  const QStringList files = Entries(BackupFolder());
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0] == BackupFileName(session.DeviceIdentity, before.time(), before.date()) ||
              files[0] == BackupFileName(session.DeviceIdentity, after.time(), after.date()))
      << files[0].toStdString();
  const QByteArray content = ReadAll(BackupFolder() + u'/' + files[0]);
  EXPECT_EQ(content, ExpectedContent());
  EXPECT_EQ(content.size(), 4352);
  EXPECT_EQ(content.count("\r\n"), 128);
  EXPECT_TRUE(content.endsWith("\r\n"));
  const QList<QByteArray> lines = content.split('\n');
  EXPECT_EQ(lines[0], QByteArray("0001020304AB060708090A0B0C0D0E0F\r"));
  EXPECT_EQ(lines[1], QByteArray("101112131415161718191A1B1C1D1E1F\r"));
  EXPECT_EQ(lines[127], QByteArray("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFE0C\r"));
  EXPECT_EQ(content.toUpper(), content);

  EXPECT_EQ(panel.log, QStringList({QStringLiteral("Настройки прибора сохранены в"),
                                    QStringLiteral("папку \"Мои документы/qx14\""),
                                    QStringLiteral("Файл: ") + QDir::toNativeSeparators(BackupFolder() + u'/' + files[0])}));
  EXPECT_EQ(panel.progress_pos, 127);
  // 2,048 reads in rising order and nothing else.
  const std::vector<Report> sent = Commands(instrument);
  ASSERT_EQ(sent.size(), 2048u);
  for (int a = 0; a < 2048; ++a) ASSERT_TRUE(IsQuery(cmdReadCell, static_cast<uint16_t>(a))(sent[a])) << a;
}

// A failed cell read has no value to write: the backup fails, leaves no file, and the update does
// not start. Faults strike the read of cell 37, at each of its three transfers.
struct ReadFault {
  const char* name;
  int after;  // transfers of the backup before the fault is armed
  std::function<void(sim::Faults&)> arm;
};

const std::vector<ReadFault>& ReadFaults() {
  // A healthy cell read is three transfers: the command, the status read and the answer read.
  static const std::vector<ReadFault> faults = {
      {"the command raises", 3 * 37, [](sim::Faults& f) { f.platform_errors = 1; }},
      {"no status read succeeds", 3 * 37 + 1, [](sim::Faults& f) { f.fail_reads = 3; }},
      {"busy beyond the budget", 3 * 37 + 1, [](sim::Faults& f) { f.busy_answers = 3; }},
      {"the answer read fails", 3 * 37 + 2, [](sim::Faults& f) { f.fail_reads = 1; }},
      {"the answer read raises", 3 * 37 + 2, [](sim::Faults& f) { f.platform_errors = 1; }},
      {"the instrument vanishes", 3 * 37, [](sim::Faults& f) { f.vanish_after = 0; }},
  };
  return faults;
}

TEST_F(BackupTest, AFailedCellReadFailsTheBackup) {
  for (const ReadFault& c : ReadFaults()) {
    SCOPED_TRACE(c.name);
    if (!backend->IsPlugged(key)) Attach();
    QDir(BackupFolder()).removeRecursively();
    instrument.ClearTraffic();
    panel.log.clear();
    int transfers = 0;
    armed = instrument.WatchTransfers([&](const sim::Transfer&) {
      if (++transfers == c.after) c.arm(instrument.faults);
    });

    EXPECT_FALSE(session.SaveSettingsBackup().saved);
    armed.Reset();
    instrument.faults = {};

    EXPECT_EQ(session.LastBackup().failure, QStringLiteral("Не удалось прочитать ячейку 37"));
    EXPECT_TRUE(Entries(BackupFolder()).isEmpty());
    // The transaction's own lines may be there, the saved ones not.
    EXPECT_FALSE(panel.log.contains(QString::fromUtf8(kTextBackupSaved1))) << panel.log.join(u'\n').toStdString();
    // Nothing is read past the failed cell.
    int highest = -1;
    for (const Report& r : Commands(instrument, cmdReadCell)) highest = std::max<int>(highest, Arg(r));
    EXPECT_LE(highest, 37);
  }
}

TEST_F(BackupTest, AFailedCellReadStopsTheUpdateBeforeTheMark) {
  for (const ReadFault& c : ReadFaults()) {
    SCOPED_TRACE(c.name);
    if (!backend->IsPlugged(key)) Attach();
    session.PollOnce();
    QDir(BackupFolder()).removeRecursively();
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    instrument.ClearTraffic();
    int transfers = 0;
    armed = instrument.WatchTransfers([&](const sim::Transfer&) {
      if (++transfers == c.after) c.arm(instrument.faults);
    });

    session.StartUpdate();
    armed.Reset();
    instrument.faults = {};

    EXPECT_EQ(session.LastRunOutcome(), RunOutcome::BackupFailed);
    EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
    EXPECT_FALSE(panel.Running(SessionTimer::Stream));
    ASSERT_GE(panel.log.size(), 5);
    EXPECT_EQ(panel.log.mid(panel.log.size() - 5),
              LogLines(kTextBackupFailedLines) +
                  QStringList({QStringLiteral("Не удалось прочитать"), QStringLiteral("ячейку 37")}));
    EXPECT_TRUE(Entries(BackupFolder()).isEmpty());
  }
}

// Two saves in one minute: the second takes "_2", and the first file stays as it was.
TEST_F(BackupTest, SameMinuteKeepsBothFilesInTheExistingFolder) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    QDir(BackupFolder()).removeRecursively();
    const QDateTime start = QDateTime::currentDateTime();
    instrument.SetCell(100, 0x11);
    ASSERT_TRUE(session.SaveSettingsBackup().saved);
    const QByteArray first = ExpectedContent();
    instrument.SetCell(100, 0x22);
    ASSERT_TRUE(session.SaveSettingsBackup().saved);
    if (QTime::currentTime().minute() != start.time().minute()) continue;  // the clock turned over: try again
    const QString name = BackupFileName(session.DeviceIdentity, start.time(), start.date());
    const QString second = BackupFileName(session.DeviceIdentity, start.time(), start.date(), 2);
    EXPECT_EQ(Entries(BackupFolder()), QStringList({name, second}));
    EXPECT_EQ(ReadAll(BackupFolder() + u'/' + name), first);
    EXPECT_EQ(ReadAll(BackupFolder() + u'/' + second), ExpectedContent());
    EXPECT_EQ(panel.log.back(), QStringLiteral("Файл: ") + QDir::toNativeSeparators(BackupFolder() + u'/' + second));
    return;
  }
  GTEST_SKIP() << "three minute changes in a row";
}

// Whatever holds a name (a file, a folder), it is left alone: the new file takes the first free one.
TEST_F(BackupTest, AnExistingNameIsNeverReplaced) {
  struct Case {
    const char* name;
    std::vector<int> taken;  // tries whose names are taken
    bool by_folder;
    int expected;            // the try that names the new file
  };
  const std::vector<Case> cases = {
      {"free", {}, false, 1},
      {"taken", {1}, false, 2},
      {"taken twice", {1, 2}, false, 3},
      {"a gap", {1, 3}, false, 2},
      {"a folder holds the name", {1}, true, 2},
  };
  const QString folder = BackupFolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    // The save may run in this minute or the next: both are taken alike.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList taken;
    for (const QDateTime& t : {now, now.addSecs(60)}) {
      for (int n : c.taken) {
        const QString path = folder + u'/' + BackupFileName(session.DeviceIdentity, t.time(), t.date(), n);
        if (c.by_folder) {
          ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
        } else {
          ASSERT_TRUE(WriteAll(path, "EARLIER"));
        }
        taken << QFileInfo(path).fileName();
      }
    }
    const QStringList before = Entries(folder);
    panel.log.clear();

    ASSERT_TRUE(session.SaveSettingsBackup().saved);

    QStringList added = Entries(folder);
    for (const QString& name : before) added.removeOne(name);
    ASSERT_EQ(added.size(), 1);
    EXPECT_TRUE(added[0] == BackupFileName(session.DeviceIdentity, now.time(), now.date(), c.expected) ||
                added[0] == BackupFileName(session.DeviceIdentity, now.addSecs(60).time(), now.addSecs(60).date(), c.expected))
        << added[0].toStdString();
    EXPECT_EQ(ReadAll(folder + u'/' + added[0]), ExpectedContent());
    for (const QString& name : taken) {
      if (c.by_folder) {
        EXPECT_TRUE(QFileInfo(folder + u'/' + name + QStringLiteral("/inside")).isDir()) << name.toStdString();
      } else {
        EXPECT_EQ(ReadAll(folder + u'/' + name), QByteArray("EARLIER")) << name.toStdString();
      }
    }
    ASSERT_EQ(panel.log.size(), 3);
    EXPECT_EQ(panel.log[2], QStringLiteral("Файл: ") + QDir::toNativeSeparators(folder + u'/' + added[0]));
  }
}

// Another program writes the same name while the cells are being read: its file stays.
TEST_F(BackupTest, ANameTakenDuringTheReadsIsNotReplaced) {
  ASSERT_TRUE(QDir().mkpath(BackupFolder()));
  QStringList names;
  armed = ArmAt(instrument, IsQuery(cmdReadCell, 1000), [&] {
    names = NamesAroundNow(session.DeviceIdentity);
    for (const QString& name : names) ASSERT_TRUE(WriteAll(BackupFolder() + u'/' + name, "OTHER PROGRAM"));
  });
  ASSERT_TRUE(session.SaveSettingsBackup().saved);
  armed.Reset();

  ASSERT_FALSE(names.isEmpty());
  for (const QString& name : names) EXPECT_EQ(ReadAll(BackupFolder() + u'/' + name), QByteArray("OTHER PROGRAM"));
  QStringList ours = Entries(BackupFolder());
  for (const QString& name : names) ours.removeAll(name);
  ASSERT_EQ(ours.size(), 1);
  EXPECT_TRUE(ours[0].endsWith(QStringLiteral("_2.hex"))) << ours[0].toStdString();
  EXPECT_EQ(ReadAll(BackupFolder() + u'/' + ours[0]), ExpectedContent());
}

TEST_F(BackupTest, IdentityCannotLeaveTheFolder) {
  session.DeviceIdentity = QStringLiteral("../../evil");
  const QString documents = GetSpecialFolder();
  ASSERT_TRUE(QDir().mkpath(BackupFolder()));
  const QStringList documents_before = Entries(documents);
  const QStringList home_before = Entries(QDir::homePath());
  ASSERT_TRUE(session.SaveSettingsBackup().saved);
  const QStringList files = Entries(BackupFolder());
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith(QStringLiteral(".._.._evil_"))) << files[0].toStdString();
  EXPECT_EQ(Entries(documents), documents_before);
  EXPECT_EQ(Entries(QDir::homePath()), home_before);
}

TEST_F(BackupTest, FailureWritesNoFileNoLineAndKeepsWhatWasThere) {
  struct Case {
    const char* name;
    std::function<void()> block;
  };
  const QString folder = BackupFolder();
  const QString documents = GetSpecialFolder();
  std::vector<Case> cases = {
      {"qx14 is a file", [&] { ASSERT_TRUE(WriteAll(folder, "not a folder")); }},
      {"documents is a file",
       [&] {
         ASSERT_TRUE(QDir(documents).removeRecursively());
         ASSERT_TRUE(WriteAll(documents, "not a folder"));
       }},
  };
  // No name can be taken (root writes anyway).
  if (::geteuid() != 0) {
    cases.push_back({"qx14 is read-only", [&] {
                       ASSERT_TRUE(QDir().mkpath(folder));
                       ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(folder).removeRecursively();
    c.block();
    const QStringList before = Entries(folder);
    panel.log.clear();

    EXPECT_FALSE(session.SaveSettingsBackup().saved);

    EXPECT_TRUE(panel.log.isEmpty());
    EXPECT_EQ(Entries(folder), before);
    EXPECT_EQ(ReadAll(folder).isEmpty(), !QFileInfo(folder).isFile());

    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::remove(folder);
    QFile::remove(documents);
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(documents));
  }
}

// The file system refuses to let the file grow: the earlier file of the same name survives whole.
TEST_F(BackupTest, WriteFailureKeepsTheEarlierFile) {
  ASSERT_TRUE(QDir().mkpath(BackupFolder()));
  const QStringList names = NamesAroundNow(session.DeviceIdentity);
  for (const QString& name : names) ASSERT_TRUE(WriteAll(BackupFolder() + u'/' + name, "EARLIER"));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved_ok = session.SaveSettingsBackup().saved;
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(saved_ok);
  EXPECT_TRUE(panel.log.isEmpty());
  QStringList expected = names;
  expected.removeDuplicates();
  expected.sort();
  EXPECT_EQ(Entries(BackupFolder()), expected);
  for (const QString& name : names) EXPECT_EQ(ReadAll(BackupFolder() + u'/' + name), QByteArray("EARLIER"));
}

// How the file gets its name: an unnamed file, or a temporary name linked or renamed.
enum class Naming { Unnamed, TemporaryLinked, TemporaryRenamed };

// Fails the calls that the file system of `naming` would not have; 0 for the others.
int Refused(Naming naming, const FileCall& call) {
  if (naming != Naming::Unnamed && call.what == QLatin1String("open unnamed")) return EOPNOTSUPP;
  if (naming == Naming::TemporaryRenamed && call.what == QLatin1String("link")) return EPERM;
  return 0;
}

// A test that needs unnamed files skips itself where the file system has none.
#define SKIP_WITHOUT_UNNAMED_FILES(naming)                                                       \
  if ((naming) == Naming::Unnamed && !UnnamedFilesWork(BackupFolder())) {                        \
    GTEST_SKIP() << "the file system of the test's home makes no O_TMPFILE files";              \
  }

// The content is on disk before the file has a name, the name before the instrument is written:
// a crash or a power cut in between leaves no part of a backup under a backup's name.
TEST_F(BackupTest, TheFileIsSyncedBeforeItsNameAndTheFolderBeforeTheUpdate) {
  struct Case {
    const char* name;
    Naming naming;
  };
  // The unnamed file last: where the file system has none, the test skips from there.
  for (const Case& c : {Case{"a temporary name, linked", Naming::TemporaryLinked},
                        Case{"a temporary name, renamed", Naming::TemporaryRenamed},
                        Case{"an unnamed file", Naming::Unnamed}}) {
    SCOPED_TRACE(c.name);
    if (!backend->IsPlugged(key)) Attach();
    session.PollOnce();
    QDir(BackupFolder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(BackupFolder()));
    SKIP_WITHOUT_UNNAMED_FILES(c.naming);
    const QString folder = BackupFolder();
    const QByteArray expected = ExpectedContent();
    QStringList events;
    QStringList partial;  // backup names seen with less than the whole content
    FileCallsSwap swap(session, Hooked([&](const FileCall& call) {
      for (const QString& name : HexFiles(folder)) {
        if (ReadAll(folder + u'/' + name) != expected) partial << name;
      }
      QString event = call.what;
      if (call.what == QLatin1String("fsync file")) event += u' ' + QString::number(call.size);
      if (call.what == QLatin1String("link") || call.what == QLatin1String("rename")) event += u' ' + QFileInfo(call.paths[1]).fileName();
      if (call.what == QLatin1String("unlink")) event += u' ' + QFileInfo(call.paths[0]).fileName();
      events << event;
      return Refused(c.naming, call);
    }));
    bool written = false;
    armed = instrument.WatchTransfers([&](const sim::Transfer& t) {
      if (!written && t.kind == sim::Transfer::Set && t.ok && t.bytes[18] == cmdWriteCell) {
        written = true;
        events << QStringLiteral("instrument write");
      }
    });

    session.StartUpdate();
    armed.Reset();

    ASSERT_EQ(session.LastRunOutcome(), RunOutcome::Streaming) << panel.log.join(u'\n').toStdString();
    const QString name = QFileInfo(session.LastBackup().path).fileName();
    EXPECT_EQ(Entries(folder), QStringList{name});  // and no temporary name left
    EXPECT_EQ(ReadAll(session.LastBackup().path), expected);
    EXPECT_TRUE(partial.isEmpty()) << partial.join(u' ').toStdString();

    const QString trace = events.join(QStringLiteral(", "));
    const QString naming = c.naming == Naming::TemporaryRenamed ? QStringLiteral("rename ") : QStringLiteral("link ");
    const int last_write = events.lastIndexOf(QStringLiteral("write"));
    const int file_synced = events.indexOf(QStringLiteral("fsync file 4352"));
    const int named = events.indexOf(naming + name);
    const int folder_synced = events.indexOf(QStringLiteral("fsync folder"));
    const int instrument_written = events.indexOf(QStringLiteral("instrument write"));
    EXPECT_GE(last_write, 0) << trace.toStdString();
    EXPECT_LT(last_write, file_synced) << trace.toStdString();
    EXPECT_LT(file_synced, named) << trace.toStdString();
    EXPECT_LT(named, folder_synced) << trace.toStdString();
    EXPECT_LT(folder_synced, instrument_written) << trace.toStdString();
    if (c.naming == Naming::TemporaryLinked) {
      // The temporary name goes before the folder reaches the disk.
      int unlinked = -1;
      for (int i = 0; i < events.size(); ++i) {
        if (events[i].startsWith(QLatin1String("unlink .")) && events[i].endsWith(QLatin1String(".tmp"))) unlinked = i;
      }
      EXPECT_LT(named, unlinked) << trace.toStdString();
      EXPECT_LT(unlinked, folder_synced) << trace.toStdString();
    }
    Unplug();
    panel.timers = {true, false, false};
  }
}

// Any file system call that fails makes a failed backup: no file, no temporary name, no update.
TEST_F(BackupTest, AFailingFileCallLeavesNoFileAndStartsNoUpdate) {
  struct Case {
    const char* name;
    Naming naming;
    const char* call;  // the first call whose description starts with this fails
    int error;
  };
  const std::vector<Case> cases = {
      {"no file can be made", Naming::TemporaryLinked, "open", ENOSPC},
      {"the write, temporary name", Naming::TemporaryLinked, "write", EFBIG},
      {"the file's fsync, temporary name", Naming::TemporaryLinked, "fsync file", EIO},
      {"the link, temporary name", Naming::TemporaryLinked, "link", EIO},
      {"the rename, temporary name", Naming::TemporaryRenamed, "rename", EXDEV},
      {"the file's close, temporary name", Naming::TemporaryLinked, "close", EIO},
      {"the folder's open, temporary name", Naming::TemporaryLinked, "open folder", EMFILE},
      {"the folder's fsync, temporary name", Naming::TemporaryLinked, "fsync folder", EIO},
      {"the folder's fsync, renamed", Naming::TemporaryRenamed, "fsync folder", EIO},
      // Last: where the file system has no unnamed files, the test skips from here.
      {"the write", Naming::Unnamed, "write", ENOSPC},
      {"the file's fsync", Naming::Unnamed, "fsync file", EIO},
      {"the link", Naming::Unnamed, "link", EIO},
      {"the file's close", Naming::Unnamed, "close", EIO},
      {"the folder's fsync", Naming::Unnamed, "fsync folder", EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!backend->IsPlugged(key)) Attach();
    session.PollOnce();
    QDir(BackupFolder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(BackupFolder()));
    SKIP_WITHOUT_UNNAMED_FILES(c.naming);
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    instrument.ClearTraffic();
    bool failed = false;
    FileCallsSwap swap(session, Hooked([&](const FileCall& call) {
      if (const int refused = Refused(c.naming, call)) return refused;
      if (failed || !call.what.startsWith(QLatin1String(c.call))) return 0;
      failed = true;
      return c.error;
    }));

    session.StartUpdate();

    EXPECT_TRUE(failed);
    EXPECT_EQ(session.LastRunOutcome(), RunOutcome::BackupFailed);
    EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
    EXPECT_EQ(Entries(BackupFolder()), QStringList());
    // The refusal's lines, then the reason's: the text, the path, the file error.
    ASSERT_GE(panel.log.size(), 6);
    EXPECT_EQ(panel.log.mid(panel.log.size() - 6, 3), LogLines(kTextBackupFailedLines));
    const QString reason = panel.log.mid(panel.log.size() - 3).join(u' ');
    EXPECT_TRUE(reason.startsWith(QStringLiteral("Не удалось записать ") + QDir::toNativeSeparators(BackupFolder() + u'/')))
        << reason.toStdString();
    EXPECT_TRUE(reason.endsWith(QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(c.error)))) << reason.toStdString();
    EXPECT_EQ(panel.log.back(), QString::fromLocal8Bit(std::strerror(c.error)))
        << "the file error on a line of its own";
  }
}

// The file is opened before the reads: when they stop at a failed cell it goes again, with no
// temporary name left behind and no descriptor left open.
TEST_F(BackupTest, AFailedReadDropsTheFileOpenedForIt) {
  // The unnamed file last: where the file system has none, the test skips from there.
  for (const Naming naming : {Naming::TemporaryLinked, Naming::Unnamed}) {
    SCOPED_TRACE(static_cast<int>(naming));
    if (!backend->IsPlugged(key)) Attach();
    QDir(BackupFolder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(BackupFolder()));
    SKIP_WITHOUT_UNNAMED_FILES(naming);
    QStringList opened;
    FileCallsSwap swap(session, Hooked([&](const FileCall& call) {
                         if (call.what.startsWith(QLatin1String("open"))) opened << call.what;
                         return Refused(naming, call);
                       }));
    const qsizetype descriptors = Entries(QStringLiteral("/proc/self/fd")).size();
    const ReadFault& fault = ReadFaults().front();
    int transfers = 0;
    armed = instrument.WatchTransfers([&](const sim::Transfer&) {
      if (++transfers == fault.after) fault.arm(instrument.faults);
    });

    EXPECT_FALSE(session.SaveSettingsBackup().saved);
    armed.Reset();
    instrument.faults = {};

    EXPECT_EQ(session.LastBackup().failure, QStringLiteral("Не удалось прочитать ячейку 37"));
    EXPECT_FALSE(opened.isEmpty());
    EXPECT_EQ(Entries(BackupFolder()), QStringList());
    EXPECT_EQ(Entries(QStringLiteral("/proc/self/fd")).size(), descriptors);
  }
}

// A stop on the front end's request, asked between two cell reads and after the last, ends the
// backup there: no read after it, nothing saved, nothing said, no file of any name left and no
// descriptor open; the next backup to the same place saves as usual.
TEST_F(BackupTest, AStopBetweenTwoCellReadsSavesNothingAndLeavesNoFile) {
  const QString out = QDir::homePath() + QStringLiteral("/out");
  struct Destination {
    const char* name;
    QString output;  // empty: <documents>/qx14
    QString folder;  // where the file would have gone
  };
  const std::vector<Destination> destinations = {
      {"documents", QString(), BackupFolder()},
      {"a folder", out + u'/', out},
      {"a file", out + QStringLiteral("/mine.hex"), out},
  };
  // The unnamed file last: where the file system has none, the test skips from there.
  for (const Naming naming : {Naming::TemporaryLinked, Naming::Unnamed}) {
    for (const Destination& d : destinations) {
      for (const int reads : {0, 37, 2047, 2048}) {
        SCOPED_TRACE(std::string(d.name) + ", " + std::to_string(reads) + " reads, naming " +
                     std::to_string(static_cast<int>(naming)));
        QDir(BackupFolder()).removeRecursively();
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(BackupFolder()));
        ASSERT_TRUE(QDir().mkpath(out));
        SKIP_WITHOUT_UNNAMED_FILES(naming);
        FileCallsSwap swap(session, Hooked([&](const FileCall& call) { return Refused(naming, call); }));
        const qsizetype descriptors = Entries(QStringLiteral("/proc/self/fd")).size();
        instrument.ClearTraffic();
        panel.log.clear();
        int asked = 0;
        session.stop_requested = [&] { return asked++ >= reads; };
        const auto save = [&] {
          return d.output.isEmpty() ? session.SaveSettingsBackup() : session.SaveSettingsBackupTo(d.output);
        };

        const BackupResult result = save();
        session.stop_requested = nullptr;

        EXPECT_TRUE(result.stopped);
        EXPECT_FALSE(result.saved);
        EXPECT_TRUE(result.path.isEmpty());
        EXPECT_TRUE(result.failure.isEmpty()) << result.failure.toStdString();
        EXPECT_TRUE(result.failure_lines.isEmpty());
        EXPECT_TRUE(session.LastBackup().stopped);
        EXPECT_EQ(asked, reads + 1) << "asked before every read and once after the last";
        EXPECT_EQ(Commands(instrument).size(), static_cast<size_t>(reads)) << "no read after the stop";
        EXPECT_TRUE(panel.log.isEmpty()) << panel.log.join(u'|').toStdString();
        EXPECT_EQ(Entries(d.folder), QStringList());
        EXPECT_EQ(Entries(QStringLiteral("/proc/self/fd")).size(), descriptors);

        const BackupResult again = save();
        EXPECT_TRUE(again.saved) << again.failure.toStdString();
        EXPECT_FALSE(again.stopped);
        EXPECT_EQ(ReadAll(again.path), ExpectedContent());
      }
    }
  }
  QDir(out).removeRecursively();
}

// Another program takes the name between the sync and the link: its file stays, ours takes "_2".
TEST_F(BackupTest, ANameTakenAtTheLinkGoesToTheNextFreeName) {
  for (const Naming naming : {Naming::TemporaryLinked, Naming::TemporaryRenamed, Naming::Unnamed}) {
    SCOPED_TRACE(static_cast<int>(naming));
    QDir(BackupFolder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(BackupFolder()));
    SKIP_WITHOUT_UNNAMED_FILES(naming);
    QString other;
    FileCallsSwap swap(session, Hooked([&](const FileCall& call) {
      const bool naming_call = call.what == QLatin1String("link") || call.what == QLatin1String("rename");
      if (naming_call && other.isEmpty() && !call.paths[1].endsWith(QLatin1String(".tmp"))) {
        other = call.paths[1];
        WriteAll(other, "OTHER PROGRAM");
      }
      return Refused(naming, call);
    }));

    ASSERT_TRUE(session.SaveSettingsBackup().saved) << session.LastBackup().failure.toStdString();

    ASSERT_FALSE(other.isEmpty());
    EXPECT_EQ(ReadAll(other), QByteArray("OTHER PROGRAM"));
    EXPECT_EQ(session.LastBackup().path, other.chopped(4) + QStringLiteral("_2.hex"));
    EXPECT_EQ(ReadAll(session.LastBackup().path), ExpectedContent());
    QStringList expected = {QFileInfo(other).fileName(), QFileInfo(session.LastBackup().path).fileName()};
    expected.sort();
    EXPECT_EQ(Entries(BackupFolder()), expected);
  }
}

// The process is killed in the middle of the backup: whatever it leaves, no backup name holds less
// than the whole content.
TEST_F(BackupTest, AKillMidwayLeavesNoPartOfABackupUnderItsName) {
  struct Case {
    const char* name;
    Naming naming;
    const char* at;      // killed when this call comes
    bool file_expected;  // the file had its name by then
  };
  const std::vector<Case> cases = {
      {"in the write, temporary name", Naming::TemporaryLinked, "write", false},
      {"at the file's fsync, temporary name", Naming::TemporaryLinked, "fsync file", false},
      {"at the folder's fsync, temporary name", Naming::TemporaryLinked, "fsync folder", true},
      // Last: where the file system has no unnamed files, the test skips from here.
      {"in the write", Naming::Unnamed, "write", false},
      {"at the file's fsync", Naming::Unnamed, "fsync file", false},
      {"at the folder's fsync", Naming::Unnamed, "fsync folder", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(BackupFolder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(BackupFolder()));
    SKIP_WITHOUT_UNNAMED_FILES(c.naming);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never returns into the test: it ends by the kill, or with a code that says how.
      session.backup_files = Hooked([&](const FileCall& call) {
        if (const int refused = Refused(c.naming, call)) return refused;
        if (call.what == QLatin1String(c.at)) ::raise(SIGKILL);
        return 0;
      });
      // The write gets half its bytes through before the kill.
      if (QLatin1String(c.at) == QLatin1String("write")) {
        session.backup_files.write = [](int fd, const void* data, size_t size) -> ssize_t {
          if (::write(fd, data, size / 2) >= 0) ::raise(SIGKILL);
          return -1;
        };
      }
      session.SaveSettingsBackup();
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const QStringList files = HexFiles(BackupFolder());
    if (c.file_expected) {
      ASSERT_EQ(files.size(), 1) << Entries(BackupFolder()).join(u' ').toStdString();
      EXPECT_EQ(ReadAll(BackupFolder() + u'/' + files[0]), ExpectedContent());
    } else {
      EXPECT_EQ(files, QStringList()) << Entries(BackupFolder()).join(u' ').toStdString();
    }
  }
}

// A file named by the caller that exists already stays as it is, and the reason says so.
TEST_F(BackupTest, AnExistingOutputFileIsKeptAndNamedAsTheReason) {
  const QString folder = QDir::homePath() + QStringLiteral("/out");
  const QString file = folder + QStringLiteral("/mine.hex");
  const QString target = folder + QStringLiteral("/target.hex");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a file", [&] { ASSERT_TRUE(WriteAll(file, "EARLIER")); }},
      {"a link to a file", [&] {
         ASSERT_TRUE(WriteAll(target, "EARLIER"));
         ASSERT_TRUE(QFile::link(target, file));
       }},
      {"a dangling link", [&] { ASSERT_TRUE(QFile::link(folder + QStringLiteral("/nowhere"), file)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    c.make();
    const QStringList before = Entries(folder);
    const QString link_target = QFileInfo(file).symLinkTarget();

    EXPECT_FALSE(session.SaveSettingsBackupTo(file).saved);

    EXPECT_EQ(session.LastBackup().failure, QStringLiteral("Не удалось записать ") + QDir::toNativeSeparators(file) + QStringLiteral(": ") +
                                   QString::fromLocal8Bit(std::strerror(EEXIST)));
    EXPECT_EQ(Entries(folder), before);
    EXPECT_EQ(QFileInfo(file).symLinkTarget(), link_target);
    if (QFileInfo(file).exists()) {
      EXPECT_EQ(ReadAll(file), QByteArray("EARLIER"));
    }
  }
  QDir(folder).removeRecursively();
}

// A destination that cannot take the file is found before the first cell is read: the instrument
// sees no read, an update writes nothing to it (no transfer at all), and the failure names the
// path as given, without a trailing slash.
TEST_F(BackupTest, ADestinationThatCannotTakeTheFileCostsNoRead) {
  const QString out = QDir::homePath() + QStringLiteral("/out");
  struct Case {
    const char* name;
    std::function<void()> make;  // the destination as it is before the backup
    QString output;              // the path given; empty: the update's backup into <documents>/qx14
    int open_error;              // the file's open fails with this; 0: as the file system answers
    QString path;                // what the failure names (a prefix where the name has the time in it)
    int error;                   // the reason
  };
  std::vector<Case> cases = {
      {"qx14 is a file",
       [&] { ASSERT_TRUE(WriteAll(BackupFolder(), "not a folder")); },
       {},
       0,
       BackupFolder(),
       ENOTDIR},
      {"the file cannot be made in qx14", [] {}, {}, ENOSPC, BackupFolder() + u'/', ENOSPC},
      {"a missing folder, with a trailing slash", [] {}, out + QStringLiteral("/missing/"), 0,
       out + QStringLiteral("/missing"), ENOENT},
      {"a file in a missing folder", [] {}, out + QStringLiteral("/missing/mine.hex"), 0,
       out + QStringLiteral("/missing/mine.hex"), ENOENT},
      {"a file, with a trailing slash", [&] { ASSERT_TRUE(WriteAll(out + QStringLiteral("/file"), "EARLIER")); },
       out + QStringLiteral("/file/"), 0, out + QStringLiteral("/file"), ENOTDIR},
      {"a file name that is taken", [&] { ASSERT_TRUE(WriteAll(out + QStringLiteral("/mine.hex"), "EARLIER")); },
       out + QStringLiteral("/mine.hex"), 0, out + QStringLiteral("/mine.hex"), EEXIST},
      {"a file name that a dangling link takes",
       [&] { ASSERT_TRUE(QFile::link(out + QStringLiteral("/nowhere"), out + QStringLiteral("/mine.hex"))); },
       out + QStringLiteral("/mine.hex"), 0, out + QStringLiteral("/mine.hex"), EEXIST},
  };
  // Root writes anyway.
  if (::geteuid() != 0) {
    cases.push_back({"qx14 is read-only",
                     [&] {
                       ASSERT_TRUE(QDir().mkpath(BackupFolder()));
                       ASSERT_TRUE(
                           QFile::setPermissions(BackupFolder(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
                     },
                     {},
                     0,
                     BackupFolder() + u'/',
                     EACCES});
    cases.push_back({"a read-only folder",
                     [&] {
                       ASSERT_TRUE(QDir().mkpath(out + QStringLiteral("/ro")));
                       ASSERT_TRUE(QFile::setPermissions(out + QStringLiteral("/ro"),
                                                         QFileDevice::ReadOwner | QFileDevice::ExeOwner));
                     },
                     out + QStringLiteral("/ro/"), 0, out + QStringLiteral("/ro/"), EACCES});
  }
  const auto writable = [](const QString& folder) {
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writable(BackupFolder());
    QFile::remove(BackupFolder());
    QDir(BackupFolder()).removeRecursively();
    writable(out + QStringLiteral("/ro"));
    QDir(out).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(out));
    c.make();
    const QStringList qx14_before = Entries(BackupFolder());
    const QStringList out_before = Entries(out);
    std::optional<FileCallsSwap> swap;
    if (c.open_error != 0) {
      swap.emplace(session, Hooked([&](const FileCall& call) {
                     const bool file_open =
                         call.what == QLatin1String("open unnamed") || call.what == QLatin1String("open temporary");
                     return file_open ? c.open_error : 0;
                   }));
    }
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    instrument.ClearTraffic();
    panel.log.clear();
    panel.progress_pos = -1;

    if (c.output.isEmpty()) {
      EXPECT_EQ(session.StartUpdate(), RunOutcome::BackupFailed);
      EXPECT_EQ(instrument.Traffic().size(), 0u) << "no transfer to the instrument";
      EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
      // The window's lines for a failed backup, as ever: the refusal, then the reason.
      ASSERT_EQ(panel.log.size(), 7) << panel.log.join(u'\n').toStdString();
      EXPECT_EQ(panel.log.mid(1, 3), LogLines(kTextBackupFailedLines));
      EXPECT_EQ(panel.log[4], QStringLiteral("Не удалось записать"));
      EXPECT_TRUE(panel.log[5].startsWith(QDir::toNativeSeparators(c.path))) << panel.log[5].toStdString();
      EXPECT_EQ(panel.log[6], QString::fromLocal8Bit(std::strerror(c.error)));
    } else {
      EXPECT_FALSE(session.SaveSettingsBackupTo(c.output).saved);
      EXPECT_TRUE(Commands(instrument, cmdReadCell).empty()) << "no cell read";
      EXPECT_TRUE(panel.log.isEmpty());
    }
    EXPECT_EQ(panel.progress_pos, -1) << "no line of the backup's progress";
    const QString failure = session.LastBackup().failure;
    const QString said = QStringLiteral("Не удалось записать ") + QDir::toNativeSeparators(c.path);
    EXPECT_TRUE(failure.startsWith(said)) << failure.toStdString();
    EXPECT_TRUE(failure.endsWith(QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(c.error))))
        << failure.toStdString();
    EXPECT_FALSE(failure.contains(QStringLiteral("//"))) << failure.toStdString();
    // qx14 itself is made when missing, as ever; nothing in it.
    EXPECT_EQ(Entries(BackupFolder()), qx14_before);
    EXPECT_EQ(Entries(out), out_before);
  }
  writable(BackupFolder());
  writable(out + QStringLiteral("/ro"));
  QDir(out).removeRecursively();
}

// A folder given with a trailing slash: the file's path has one slash between the two.
TEST_F(BackupTest, AFolderWithATrailingSlashGivesAPathWithoutADoubleSlash) {
  const QString out = QDir::homePath() + QStringLiteral("/out");
  ASSERT_TRUE(QDir().mkpath(out));
  for (const QString& given : {out + u'/', out + QStringLiteral("//"), out + QStringLiteral("/./")}) {
    SCOPED_TRACE(given.toStdString());
    panel.log.clear();
    const BackupResult result = session.SaveSettingsBackupTo(given);
    ASSERT_TRUE(result.saved) << result.failure.toStdString();
    EXPECT_EQ(QFileInfo(result.path).path(), out);
    EXPECT_FALSE(result.path.contains(QStringLiteral("//"))) << result.path.toStdString();
    EXPECT_EQ(ReadAll(result.path), ExpectedContent());
    ASSERT_EQ(panel.log.size(), 3);
    EXPECT_EQ(panel.log[2], QStringLiteral("Файл: ") + QDir::toNativeSeparators(result.path));
  }
  QDir(out).removeRecursively();
}

// The folders the backup makes get the mode its files get, whatever the umask lets through.
TEST_F(BackupTest, FoldersAreMadeWithoutGroupOrOtherWrite) {
  struct Case {
    mode_t umask;
    mode_t folder;
    mode_t file;
  };
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  for (const Case& c : {Case{0000, 0755, 0644}, Case{0002, 0755, 0644}, Case{0022, 0755, 0644}, Case{0077, 0700, 0600}}) {
    SCOPED_TRACE(c.umask);
    ASSERT_TRUE(QDir(documents).removeRecursively());
    const mode_t saved = ::umask(c.umask);
    const bool saved_ok = session.SaveSettingsBackup().saved;
    ::umask(saved);
    ASSERT_TRUE(saved_ok) << session.LastBackup().failure.toStdString();

    const auto mode = [](const QString& path) {
      struct stat st {};
      EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(documents), c.folder);
    EXPECT_EQ(mode(BackupFolder()), c.folder);
    EXPECT_EQ(mode(session.LastBackup().path), c.file);
  }
}

// Without a real documents folder there is no backup: not in "/Documents", not relative to the
// current folder. Every file system call outside the test's own home is refused and noted, so
// that even a wrong answer writes nothing there.
TEST_F(BackupTest, NoBackupWithoutARealDocumentsFolder) {
  const QString home = QString::fromStdString(qx14::testing::PrivateHome());
  ASSERT_FALSE(home.isEmpty());
  const QString user_dirs = home + QStringLiteral("/.config/user-dirs.dirs");
  const QString scratch = home + QStringLiteral("/current");
  struct Case {
    const char* name;
    std::optional<QByteArray> home;  // unset without one
    QByteArray documents;            // the line of user-dirs.dirs; none if empty
    QString reason;                  // what the failure says; empty for a good backup
    QString folder;                  // where a good backup goes
  };
  const QByteArray own_home = QFile::encodeName(home);
  // "$HOME/../..": as many steps up as the test's home lies below the root.
  const QByteArray up_to_root = "$HOME" + QByteArray("/..").repeated(home.count(u'/'));
  const QString root = QStringLiteral("the documents folder is the root folder");
  const std::vector<Case> cases = {
      {"HOME unset", std::nullopt, {}, QStringLiteral("HOME is not set"), {}},
      {"HOME empty", QByteArray(""), {}, QStringLiteral("HOME is not set"), {}},
      {"HOME is /", QByteArray("/"), {}, QStringLiteral("HOME is the root folder"), {}},
      {"HOME is //", QByteArray("//"), {}, QStringLiteral("HOME is the root folder"), {}},
      {"HOME relative", QByteArray("home"), {}, QStringLiteral("HOME is not an absolute path"), {}},
      {"documents empty", own_home, "XDG_DOCUMENTS_DIR=\"\"", QStringLiteral("not an absolute path"), {}},
      {"documents relative", own_home, "XDG_DOCUMENTS_DIR=\"docs\"", QStringLiteral("not an absolute path: docs"), {}},
      {"documents is /", own_home, "XDG_DOCUMENTS_DIR=\"/\"", QStringLiteral("the documents folder is the root folder"), {}},
      // Qt gives these uncleaned (but for one trailing slash): each is the root folder all the same.
      {"documents is $HOME/../..", own_home, "XDG_DOCUMENTS_DIR=\"" + up_to_root + '"', root, {}},
      {"documents is //", own_home, "XDG_DOCUMENTS_DIR=\"//\"", root, {}},
      {"documents is ///, given as //", own_home, "XDG_DOCUMENTS_DIR=\"///\"", root, {}},
      {"documents is /./", own_home, "XDG_DOCUMENTS_DIR=\"/./\"", root, {}},
      {"documents named", own_home, "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"", {}, home + QStringLiteral("/Документы/qx14")},
      {"the test's home", own_home, {}, {}, home + QStringLiteral("/Documents/qx14")},
  };

  QStringList outside;  // calls that named a path outside the test's home
  FileCallsSwap swap(session, Hooked([&](const FileCall& call) {
    for (const QString& path : call.paths) {
      // The unnamed file is linked by its descriptor.
      if (path.startsWith(QLatin1String("/proc/self/fd/"))) continue;
      const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
      if (absolute != home && !absolute.startsWith(home + u'/')) {
        outside << call.what + u' ' + path;
        return EROFS;
      }
    }
    return 0;
  }));
  // Relative paths resolve in a folder of the test's own.
  ASSERT_TRUE(QDir().mkpath(scratch));
  const QString previous_current = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(scratch));
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous_handler =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg) warnings << QString::fromUtf8(context.category) + QStringLiteral(": ") + text;
      });
  // Whichever way the test ends, the next one finds the process as it was.
  const ScopeExit restore([&] {
    ::setenv("HOME", own_home.constData(), 1);
    qInstallMessageHandler(previous_handler);
    QDir::setCurrent(previous_current);
    QFile::remove(user_dirs);
    QDir(home + QStringLiteral("/Документы")).removeRecursively();
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!backend->IsPlugged(key)) Attach();
    session.PollOnce();
    QDir(home + QStringLiteral("/Documents")).removeRecursively();
    QDir(home + QStringLiteral("/Документы")).removeRecursively();
    QDir(scratch).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(scratch));
    ASSERT_TRUE(QDir::setCurrent(scratch));  // the folder is a new one
    QFile::remove(user_dirs);
    if (!c.documents.isEmpty()) {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(user_dirs).path()));
      ASSERT_TRUE(WriteAll(user_dirs, c.documents + '\n'));
    }
    instrument.ClearTraffic();
    outside.clear();
    warnings.clear();
    const QByteArray content = ExpectedContent();  // before the update marks the instrument
    if (c.home) {
      ::setenv("HOME", c.home->constData(), 1);
    } else {
      ::unsetenv("HOME");
    }

    session.StartUpdate();

    ::setenv("HOME", own_home.constData(), 1);
    EXPECT_EQ(outside, QStringList());
    if (c.reason.isEmpty()) {
      EXPECT_EQ(session.LastRunOutcome(), RunOutcome::Streaming) << panel.log.join(u'\n').toStdString();
      EXPECT_TRUE(session.LastBackup().path.startsWith(c.folder + u'/')) << session.LastBackup().path.toStdString();
      EXPECT_EQ(ReadAll(session.LastBackup().path), content);
    } else {
      EXPECT_EQ(session.LastRunOutcome(), RunOutcome::BackupFailed);
      EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
      // The refusal's lines, then the reason's: the text, the path, the reason itself.
      ASSERT_GE(panel.log.size(), 6);
      EXPECT_EQ(panel.log.mid(panel.log.size() - 6, 3), LogLines(kTextBackupFailedLines));
      const QString reason = panel.log.mid(panel.log.size() - 3).join(u' ');
      EXPECT_EQ(panel.log[panel.log.size() - 3], QStringLiteral("Не удалось записать"));
      EXPECT_TRUE(reason.contains(c.reason)) << reason.toStdString();
      // The same reason on standard error.
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const QString& w) {
        return w.startsWith(QLatin1String("qx14.service: backup: ")) && w.contains(c.reason);
      })) << warnings.join(u'\n').toStdString();
      EXPECT_EQ(Entries(scratch), QStringList());
      EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Documents/qx14")));
    }
    if (backend->IsPlugged(key)) Unplug();
    panel.timers = {true, false, false};
  }
}

TEST(BackupFolderTest, DocumentsFolderIsCreatedWhenMissing) {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  ASSERT_FALSE(documents.isEmpty());
  QDir(documents).removeRecursively();
  EXPECT_EQ(GetSpecialFolder(), documents);
  EXPECT_TRUE(QFileInfo(documents).isDir());
}

}  // namespace
}  // namespace qx14::svctest

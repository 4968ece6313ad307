// The settings backup file: name, content byte for byte, that an existing file is never replaced,
// and that a failure leaves no partial file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "device/commands.h"
#include "tests/service/service_fixture.h"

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

class BackupTest : public ServiceTest {
 protected:
  void SetUp() override {
    Attach();
    Timer1Timer();
    ASSERT_EQ(DeviceIdentity.size(), 40);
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
      {QStringLiteral("[0102FFD1.45"), QStringLiteral("[0102FFD1.45")},  // first answer 26
      {QStringLiteral("\\0102"), QStringLiteral("_0102")},               // first answer 27
      {QStringLiteral("D1/45"), QStringLiteral("D1_45")},
      {QString(QChar(u'\0')) + QStringLiteral("D1"), QStringLiteral("_D1")},
      {QStringLiteral("\x01\x1F\x7F"), QStringLiteral("___")},
      {QString(QChar(char16_t(0x85))) + QChar(char16_t(0x9F)), QStringLiteral("__")},
      {QStringLiteral(":*?\"<>|"), QStringLiteral("_______")},
      {QStringLiteral("."), QStringLiteral("_")},
      {QStringLiteral(".."), QStringLiteral("__")},
      {QStringLiteral("../D1.45"), QStringLiteral(".._D1.45")},
      {QString(QChar(char16_t(0xFF))) + QChar(char16_t(320)), QString(QChar(char16_t(0xFF))) + QChar(char16_t(320))},
  };
  for (const auto& [identity, stem] : cases) EXPECT_EQ(SafeFileStem(identity), stem) << identity.toStdString();
}

TEST_F(BackupTest, FileHoldsTheFirst2048CellsAsHexLines) {
  instrument.SetCell(5, 0xAB);
  instrument.SetCell(2047, 0x0C);
  instrument.ClearTraffic();
  const QDateTime before = QDateTime::currentDateTime();
  ASSERT_TRUE(SaveSettingsBackup());
  const QDateTime after = QDateTime::currentDateTime();

  const QStringList files = Entries(BackupFolder());
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0] == BackupFileName(DeviceIdentity, before.time(), before.date()) ||
              files[0] == BackupFileName(DeviceIdentity, after.time(), after.date()))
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

TEST_F(BackupTest, ReadThatRaisesRepeatsThePreviousCellsValue) {
  // A healthy cell read is three transfers: the command, the status read and the answer read.
  int transfers = 0;
  instrument.after_transfer = [this, &transfers] {
    if (++transfers == 3 * 37) instrument.faults.platform_errors = 1;  // the read of cell 37 raises
  };
  ASSERT_TRUE(SaveSettingsBackup());
  const QStringList files = Entries(BackupFolder());
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(ReadAll(BackupFolder() + u'/' + files[0]).split('\n')[2], QByteArray("202122232424262728292A2B2C2D2E2F\r"));
}

// Two saves in one minute: the second takes "_2", and the first file stays as it was.
TEST_F(BackupTest, SameMinuteKeepsBothFilesInTheExistingFolder) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    QDir(BackupFolder()).removeRecursively();
    const QDateTime start = QDateTime::currentDateTime();
    instrument.SetCell(100, 0x11);
    ASSERT_TRUE(SaveSettingsBackup());
    const QByteArray first = ExpectedContent();
    instrument.SetCell(100, 0x22);
    ASSERT_TRUE(SaveSettingsBackup());
    if (QTime::currentTime().minute() != start.time().minute()) continue;  // the clock turned over: try again
    const QString name = BackupFileName(DeviceIdentity, start.time(), start.date());
    const QString second = BackupFileName(DeviceIdentity, start.time(), start.date(), 2);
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
        const QString path = folder + u'/' + BackupFileName(DeviceIdentity, t.time(), t.date(), n);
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

    ASSERT_TRUE(SaveSettingsBackup());

    QStringList added = Entries(folder);
    for (const QString& name : before) added.removeOne(name);
    ASSERT_EQ(added.size(), 1);
    EXPECT_TRUE(added[0] == BackupFileName(DeviceIdentity, now.time(), now.date(), c.expected) ||
                added[0] == BackupFileName(DeviceIdentity, now.addSecs(60).time(), now.addSecs(60).date(), c.expected))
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
  ArmAt(instrument, IsQuery(cmdReadCell, 1000), [&] {
    names = NamesAroundNow(DeviceIdentity);
    for (const QString& name : names) ASSERT_TRUE(WriteAll(BackupFolder() + u'/' + name, "OTHER PROGRAM"));
  });
  ASSERT_TRUE(SaveSettingsBackup());
  instrument.after_transfer = nullptr;

  ASSERT_FALSE(names.isEmpty());
  for (const QString& name : names) EXPECT_EQ(ReadAll(BackupFolder() + u'/' + name), QByteArray("OTHER PROGRAM"));
  QStringList ours = Entries(BackupFolder());
  for (const QString& name : names) ours.removeAll(name);
  ASSERT_EQ(ours.size(), 1);
  EXPECT_TRUE(ours[0].endsWith(QStringLiteral("_2.hex"))) << ours[0].toStdString();
  EXPECT_EQ(ReadAll(BackupFolder() + u'/' + ours[0]), ExpectedContent());
}

TEST_F(BackupTest, IdentityCannotLeaveTheFolder) {
  DeviceIdentity = QStringLiteral("../../evil");
  const QString documents = GetSpecialFolder();
  ASSERT_TRUE(QDir().mkpath(BackupFolder()));
  const QStringList documents_before = Entries(documents);
  const QStringList home_before = Entries(QDir::homePath());
  ASSERT_TRUE(SaveSettingsBackup());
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

    EXPECT_FALSE(SaveSettingsBackup());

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
  const QStringList names = NamesAroundNow(DeviceIdentity);
  for (const QString& name : names) ASSERT_TRUE(WriteAll(BackupFolder() + u'/' + name, "EARLIER"));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved_ok = SaveSettingsBackup();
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

TEST(BackupFolderTest, DocumentsFolderIsCreatedWhenMissing) {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  ASSERT_FALSE(documents.isEmpty());
  QDir(documents).removeRecursively();
  EXPECT_EQ(GetSpecialFolder(), documents);
  EXPECT_TRUE(QFileInfo(documents).isDir());
}

}  // namespace
}  // namespace qx14::svctest

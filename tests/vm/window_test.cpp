// The real window on the Linux backend (udev enumeration and monitor, the report descriptor from
// sysfs, hidapi over hidraw) with the simulated instrument plugged in by this run's path (uhid, or
// a USB device under usbhid).

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/commands.h"
#include "device/linux/linux_backend.h"
#include "firmware/image_store.h"
#include "service/attach.h"
#include "service/backup.h"
#include "service/poll.h"
#include "service/update.h"
#include "sim/sim_instrument.h"
#include "tests/support/event_loop.h"
#include "tests/vm/guest_support.h"
#include "tests/vm/virtual_device.h"
#include "tests/vm/window_test.h"
#include "ui/tmform.h"

#ifndef QX14_VM_TEST_IMAGE
#define QX14_VM_TEST_IMAGE ""
#endif
#ifndef QX14_VM_TEST_IMAGE_CHECKSUM
#define QX14_VM_TEST_IMAGE_CHECKSUM ""
#endif

namespace qx14::vm {
namespace {

using testing::SpinFor;
using testing::SpinUntil;

constexpr uid_t kTestUser = 65534;

// Bounds that turn a hang into a failure. An update under software emulation takes a minute or
// more; the bound is generous so that only a stuck run trips it.
constexpr int kAttachTimeoutMs = 10000;
constexpr int kPollTimeoutMs = 10000;
constexpr int kUpdateTimeoutMs = 200000;

const QString kAttached = QStringLiteral("Пинцет QX-14 подключен");
const QString kDetached = QStringLiteral("Пинцет QX-14 отключен");
const QString kConnect = QStringLiteral("Подключите устройство ");
const QString kCurrent = QStringLiteral("Текущая версия прошивки ");
const QString kReload = QStringLiteral("Перезагрузите прошивку ");
const QString kSuccess = QString::fromUtf8(kTextSuccess);
// The hint as the window's log writes it, over several lines.
QStringList HintLines() {
  QStringList lines;
  for (const char* line : kAccessHintLines) lines << QString::fromUtf8(line);
  return lines;
}
const QStringList kHint = HintLines();
const QString kNoAccess = QStringLiteral("Нет доступа к прибору");
// The version the instrument carries before an update.
const char kOldVersion[] = "D1.39";


QStringList LogOf(const TMForm& form) {
  QStringList lines;
  for (int i = 0; i < form.LB->count(); ++i) lines << form.LB->item(i)->text();
  return lines;
}

std::string Describe(const TMForm& form, const QStringList& boxes) {
  return ("label \"" + form.Label1->text() + "\", B1 " + (form.B1->isEnabled() ? "on" : "off") + ", log [" +
          LogOf(form).join(QStringLiteral(" | ")) + "], boxes [" + boxes.join(QStringLiteral(" | ")) + "]")
      .toStdString();
}

// The test image in transmission order, as the build was configured with it.
std::vector<uint8_t> TestImage() {
  std::ifstream in(QX14_VM_TEST_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t TestImageChecksum() { return static_cast<uint32_t>(std::stoul(QX14_VM_TEST_IMAGE_CHECKSUM, nullptr, 16)); }

// The window's boxes are recorded instead of shown; its pauses stay real, for the instrument
// behind the kernel. Questions are answered No, as without a desktop.
class BoxRecorder : public Desktop {
 public:
  explicit BoxRecorder(QStringList& boxes) : boxes_(boxes) {}
  void LogLine(const QString&) override {}  // the window keeps its own log
  void MessageBox(const QString& text, const QString&, BoxIcon) override { boxes_ << text; }
  bool QuestionBox(const QString&) override { return false; }

 private:
  QStringList& boxes_;
};

QString BackupFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/qx14");
}

class LinuxWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    instrument.SetVersionText(kOldVersion);
    instrument.SetCell(cellFirmwareValid, kFirmwareValid);
    // The "vanish" fault pulls the plug from inside the transfer that triggers it.
    instrument.on_vanish = [this] { plug->Destroy(); };
  }

  void TearDown() override {
    form.reset();
    plug->Destroy();
    EXPECT_TRUE(WaitForHidraw(kInstrumentVendorId, kInstrumentProductId, false).empty()) << "the instrument did not go away";
  }

  void PlugIn() {
    std::string error;
    ASSERT_TRUE(plug->Create(&error)) << error;
    node = WaitForHidraw(kInstrumentVendorId, kInstrumentProductId, true);
    ASSERT_FALSE(node.empty()) << "no hidraw node for the instrument";
  }

  void OpenWindow() {
    form = std::make_unique<TMForm>(std::make_unique<LinuxBackend>());
    form->RouteDesktop(&box_recorder);
    form->show();
  }

  InstrumentSession& session() const { return form->Session(); }

  int Count(const QString& line) const { return static_cast<int>(LogOf(*form).count(line)); }
  std::string State() const { return Describe(*form, boxes); }

  bool WaitForLabel(const QString& text, int timeout_ms = kPollTimeoutMs) {
    return SpinUntil([&] { return form->Label1->text() == text; }, timeout_ms);
  }
  // A poll tick that got to the end: the version in the label, B1 and G6 enabled.
  bool WaitForCompletePoll(const QString& label) {
    return SpinUntil([&] { return form->Label1->text() == label && form->B1->isEnabled() && form->G6->isEnabled(); },
                     kPollTimeoutMs);
  }
  // Until the instrument has answered one more complete poll tick (34 commands) after now.
  bool WaitForNextPoll() {
    const int start = Commands();
    return SpinUntil([&] { return Commands() >= start + 34; }, kPollTimeoutMs);
  }
  int Commands() {
    auto lock = plug->Hold();
    return instrument.CommandsReceived();
  }

  sim::Instrument instrument;
  std::unique_ptr<VirtualDevice> plug = MakeVirtualDevice(CurrentPath(), PlugIdentity{}, InstrumentResponder(&instrument));
  std::string node;
  QStringList boxes;
  BoxRecorder box_recorder{boxes};  // outlives the window
  std::unique_ptr<TMForm> form;
};

// The identity as the poll builds it from the instrument's answers.
QString IdentityOf(const sim::Instrument& instrument) {
  auto hex = [](uint8_t b) { return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper(); };
  QString id(QChar(instrument.info_bytes[0] + 65));
  for (int i : {8, 9, 10, 11, 12, 13, 16, 18, 19, 20, 21}) id += hex(instrument.id_bank_a[i]);
  for (int i : {0, 1, 2, 4, 5}) id += hex(instrument.id_bank_b[i]);
  return id + hex(instrument.info_bytes[1]) + QString::fromStdString(instrument.VersionText());
}

TEST_F(LinuxWindow, AttachesAnInstrumentPresentAtStartAndReadsItThroughHidraw) {
  // Options that differ from the boxes' initial (clear) state wherever the boxes can show it.
  instrument.SetCell(cellAutoSave, 1);      // C1 ticked
  instrument.SetCell(cellCapacitanceU, 0);  // C2 ticked
  instrument.SetCell(cellMenuSwap, 2);      // C3 ticked
  instrument.SetCell(cellRework, 1);        // C4 clear
  PlugIn();
  OpenWindow();
  auto& backend = dynamic_cast<LinuxBackend&>(form->HID->Backend());
  // No udev daemon in the VM: the monitor must have fallen back to the kernel's own events.
  EXPECT_EQ(backend.MonitorSource(), "kernel");
  EXPECT_EQ(backend.MonitorError(), "");

  ASSERT_TRUE(SpinUntil([&] { return Count(kAttached) == 1; }, kAttachTimeoutMs)) << State();
  EXPECT_TRUE(form->windowTitle().endsWith(QStringLiteral(" для пинцет QX-14"))) << form->windowTitle().toStdString();
  ASSERT_NE(session().CurrentDevice(), nullptr);
  EXPECT_EQ(session().CurrentDevice()->FeatureReportByteLength(), 19) << "from the report descriptor in sysfs";

  ASSERT_TRUE(WaitForCompletePoll(kCurrent + kOldVersion)) << State();
  // Every answer byte of the identity crossed the kernel twice (command in, reply out).
  {
    auto lock = plug->Hold();
    EXPECT_EQ(session().DeviceIdentity, IdentityOf(instrument));
    EXPECT_EQ(session().DeviceIdentity.size(), 40);
  }
  EXPECT_TRUE(form->C1->isChecked());
  EXPECT_TRUE(form->C2->isChecked());
  EXPECT_TRUE(form->C3->isChecked());
  EXPECT_FALSE(form->C4->isChecked());
  {
    auto lock = plug->Hold();
    EXPECT_EQ(instrument.Cell(cellMenuSwap), 2) << "the poll wrote an option back";
  }
  EXPECT_EQ(LogOf(*form), QStringList{kAttached}) << "no transaction complained";
  EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(LinuxWindow, FollowsPlugUnplugAndReplug) {
  OpenWindow();
  ASSERT_TRUE(WaitForLabel(kConnect)) << State();
  EXPECT_FALSE(form->B1->isEnabled());
  EXPECT_TRUE(LogOf(*form).isEmpty());

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    PlugIn();
    ASSERT_TRUE(SpinUntil([&] { return Count(kAttached) == cycle; }, kAttachTimeoutMs)) << State();
    ASSERT_TRUE(WaitForCompletePoll(kCurrent + kOldVersion)) << State();

    const int before_unplug = static_cast<int>(LogOf(*form).size());
    EXPECT_EQ(LogOf(*form).last(), kAttached) << "no transaction complained; " << State();
    plug->Destroy();
    ASSERT_TRUE(SpinUntil([&] { return Count(kDetached) == cycle; }, kAttachTimeoutMs)) << State();
    EXPECT_EQ(session().CurrentDevice(), nullptr);
    ASSERT_TRUE(WaitForLabel(kConnect)) << State();
    EXPECT_FALSE(form->B1->isEnabled());
    EXPECT_FALSE(form->G6->isEnabled());
    // A poll tick that falls between the unplug and its removal notice (usbhid notices it later
    // than uhid) fails its transaction and says so; nothing else may come.
    const QStringList unplug_lines = LogOf(*form).mid(before_unplug);
    for (const QString& line : unplug_lines) {
      if (line == kDetached) continue;
      EXPECT_TRUE(line.startsWith(QStringLiteral("Повтор команды ")) || line.startsWith(QStringLiteral("Сбой ")) ||
                  line.startsWith(QStringLiteral("Ошибка протокола ")))
          << line.toStdString() << "; " << State();
    }
  }
  EXPECT_EQ(Count(kAttached), 2);
  EXPECT_EQ(Count(kDetached), 2);
}

TEST_F(LinuxWindow, OptionBoxesWriteTheirCells) {
  instrument.SetCell(cellCapacitanceU, 1);  // C2 clear
  instrument.SetCell(cellMenuSwap, 0);      // C3 clear
  PlugIn();
  OpenWindow();
  ASSERT_TRUE(WaitForCompletePoll(kCurrent + kOldVersion)) << State();
  ASSERT_FALSE(form->C2->isChecked());
  ASSERT_FALSE(form->C3->isChecked());

  form->C2->click();  // the write runs inside the click
  form->C3->click();
  {
    auto lock = plug->Hold();
    EXPECT_EQ(instrument.Cell(cellCapacitanceU), 0);
    EXPECT_EQ(instrument.Cell(cellMenuSwap), 1);
  }
  // The next tick reads the cells back and keeps the boxes as the user left them.
  ASSERT_TRUE(WaitForNextPoll()) << State();
  EXPECT_TRUE(form->C2->isChecked());
  EXPECT_TRUE(form->C3->isChecked());

  form->C3->click();
  {
    auto lock = plug->Hold();
    EXPECT_EQ(instrument.Cell(cellMenuSwap), 0);
  }
  EXPECT_EQ(LogOf(*form), QStringList{kAttached}) << State();
  EXPECT_TRUE(boxes.isEmpty());
}

// What a finished update must have left in the instrument.
void ExpectImageStored(sim::Instrument& instrument, const std::vector<uint8_t>& image) {
  ASSERT_EQ(image.size(), kImageSize);
  const auto& flash = instrument.Flash();
  int first_bad_page = -1;
  for (int page = 0; page < kPageCount && first_bad_page < 0; ++page) {
    if (!std::equal(image.begin() + page * kPageSize, image.begin() + (page + 1) * kPageSize,
                    flash.begin() + page * kPageSize)) {
      first_bad_page = page;
    }
  }
  EXPECT_EQ(first_bad_page, -1) << "flash differs from the image";
  EXPECT_EQ(instrument.VersionText(), std::string(ImageVersion));
  EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
  EXPECT_EQ(instrument.Cell(cellPostUpdate), 0);
  EXPECT_EQ(instrument.ImageChecksum(), TestImageChecksum());
  EXPECT_EQ(instrument.ImageChecksum(), ExpectedImageChecksum);
}

// The instrument's settings cells as a backup file holds them.
QByteArray SettingsAsHex(const sim::Instrument& instrument) {
  QByteArray hex;
  for (int cell = 0; cell < kSettingsCells; ++cell) {
    hex += QByteArray::number(instrument.Cell(static_cast<uint16_t>(cell)) | 0x100, 16).toUpper().mid(1);
    if (cell % 16 == 15) hex += "\r\n";
  }
  return hex;
}

// The backup file, named after the instrument's identity, holds the settings cells as they
// crossed the kernel before the update.
void ExpectBackup(const QString& identity, const QByteArray& expected) {
  const QStringList files = QDir(BackupFolder()).entryList({QStringLiteral("*.hex")}, QDir::Files);
  ASSERT_EQ(files.size(), 1) << BackupFolder().toStdString();
  EXPECT_TRUE(files[0].startsWith(identity + QStringLiteral("_"))) << files[0].toStdString();
  QFile file(BackupFolder() + QStringLiteral("/") + files[0]);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray content = file.readAll();
  EXPECT_EQ(content.size(), 4352);
  EXPECT_TRUE(content == expected) << "backup differs from the cells";
}

TEST_F(LinuxWindow, UpdateStoresTheImageInTheInstrument) {
  const std::vector<uint8_t> image = TestImage();
  ASSERT_EQ(image.size(), kImageSize) << "no test image at \"" QX14_VM_TEST_IMAGE "\"";
  ASSERT_FALSE(kImageIsStandIn) << "the VM build must carry the test image";
  QDir(BackupFolder()).removeRecursively();

  PlugIn();
  OpenWindow();
  ASSERT_TRUE(WaitForCompletePoll(kCurrent + kOldVersion)) << State();

  QByteArray settings;
  {
    auto lock = plug->Hold();
    settings = SettingsAsHex(instrument);
  }
  QElapsedTimer clock;
  clock.start();
  form->B1->click();
  ASSERT_TRUE(SpinUntil([&] { return Count(kSuccess) == 1; }, kUpdateTimeoutMs)) << State();
  std::printf("qx14-vm: update over %s took %lld ms\n", PathName(CurrentPath()), static_cast<long long>(clock.elapsed()));

  // The backup's two lines, then the line with the file's path, which must name the file written.
  const QStringList log = LogOf(*form);
  ASSERT_EQ(log.size(), 5) << State();
  EXPECT_EQ(log.mid(0, 3), QStringList({kAttached, QString::fromUtf8(kTextBackupSaved1),
                                        QString::fromUtf8(kTextBackupSaved2)}))
      << State();
  const QString file_line = QString::fromUtf8(kTextBackupFile);
  EXPECT_TRUE(log[3].startsWith(file_line)) << State();
  EXPECT_TRUE(QFile::exists(log[3].mid(file_line.size()))) << State();
  EXPECT_EQ(log[4], kSuccess) << State();
  EXPECT_TRUE(boxes.isEmpty()) << State();
  EXPECT_EQ(form->Pr1->maximum(), kPageCount);
  EXPECT_EQ(form->Pr1->value(), kPageCount);
  {
    auto lock = plug->Hold();
    ExpectImageStored(instrument, image);
  }
  ExpectBackup(session().DeviceIdentity, settings);
  ASSERT_TRUE(WaitForCompletePoll(kCurrent + QString::fromLatin1(ImageVersion))) << State();
}

TEST_F(LinuxWindow, UnplugDuringUpdateStopsItAndReplugAllowsAnotherUpdate) {
  const std::vector<uint8_t> image = TestImage();
  ASSERT_EQ(image.size(), kImageSize) << "no test image at \"" QX14_VM_TEST_IMAGE "\"";

  PlugIn();
  OpenWindow();
  ASSERT_TRUE(WaitForCompletePoll(kCurrent + kOldVersion)) << State();

  // The update start (backup, invalid mark) runs inside the click; then 40 pages go through and
  // the instrument vanishes in the middle of the 41st, inside a transfer.
  constexpr int kPagesBeforeUnplug = 40;
  form->B1->click();
  {
    auto lock = plug->Hold();
    instrument.faults.vanish_after = kPagesBeforeUnplug * 17 + 5;
  }
  ASSERT_TRUE(SpinUntil([&] { return Count(kDetached) == 1; }, kUpdateTimeoutMs)) << State();
  EXPECT_TRUE(form->Timer1->isActive());
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_FALSE(form->Timer3->isActive());
  EXPECT_EQ(form->Pr1->value(), 0);
  EXPECT_EQ(Count(kSuccess), 0);
  {
    auto lock = plug->Hold();
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareUpdating);
    const auto& flash = instrument.Flash();
    const auto split = kPagesBeforeUnplug * kPageSize;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + split, flash.begin())) << "pages before the unplug";
    EXPECT_TRUE(std::all_of(flash.begin() + split, flash.begin() + StreamEnd, [](uint8_t b) { return b == 0xFF; }))
        << "nothing committed after the unplug";
  }
  ASSERT_TRUE(WaitForLabel(kConnect)) << State();
  EXPECT_FALSE(form->B1->isEnabled());

  // Back again: the poll sees the invalid mark, and nothing resumes on its own.
  PlugIn();
  ASSERT_TRUE(SpinUntil([&] { return Count(kAttached) == 2; }, kAttachTimeoutMs)) << State();
  ASSERT_TRUE(WaitForCompletePoll(kReload + kOldVersion)) << State();
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_FALSE(form->Timer3->isActive());

  boxes.clear();
  form->B1->click();
  ASSERT_TRUE(SpinUntil([&] { return Count(kSuccess) == 1; }, kUpdateTimeoutMs)) << State();
  EXPECT_TRUE(boxes.isEmpty()) << State();
  {
    auto lock = plug->Hold();
    ExpectImageStored(instrument, image);
  }
  ASSERT_TRUE(WaitForCompletePoll(kCurrent + QString::fromLatin1(ImageVersion))) << State();
}

// The environment of the unprivileged window: its own home and runtime folder.
std::vector<std::string> UnprivilegedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  for (const char* dir : {"/tmp/home-nobody", "/tmp/runtime-nobody"}) {
    mkdir(dir, 0700);
    if (chown(dir, kTestUser, kTestUser) != 0) std::perror(dir);
  }
  env.push_back("HOME=/tmp/home-nobody");
  env.push_back("XDG_RUNTIME_DIR=/tmp/runtime-nobody");
  return env;
}

// A "change" uevent for the node, as `udevadm trigger --action=change` makes the kernel send it.
bool SendChangeUevent(const std::string& node) {
  const std::string file = "/sys/class/hidraw/" + node.substr(node.rfind('/') + 1) + "/uevent";
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, "change", 6) == 6;
  close(fd);
  return ok;
}

constexpr int kChildReportFd = 3;  // where the unprivileged window says that it stays detached

TEST_F(LinuxWindow, NodeTheUserMayNotOpenStaysDetachedUntilAccessIsGranted) {
  PlugIn();
  ASSERT_EQ(chown(node.c_str(), 0, 0), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(node.c_str(), 0600), 0) << std::strerror(errno);

  std::vector<std::string> env = UnprivilegedEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char arg0[] = "qx14_vm_guest";
  char arg1[sizeof kUnprivilegedWindowArg];
  std::memcpy(arg1, kUnprivilegedWindowArg, sizeof arg1);
  char* argv[] = {arg0, arg1, nullptr};
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0) << std::strerror(errno);

  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (dup2(report[1], kChildReportFd) != kChildReportFd) _exit(96);
    if (setgroups(0, nullptr) != 0 || setgid(kTestUser) != 0 || setuid(kTestUser) != 0) _exit(97);
    execve(self, argv, envp.data());
    _exit(98);
  }
  close(report[1]);
  int status = 0;
  bool ended = false;
  auto child_ended = [&] {
    if (!ended) ended = waitpid(pid, &status, WNOHANG) == pid;
    return ended;
  };
  auto child_detached = [&] {
    pollfd p{report[0], POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 0) == 1 && read(report[0], &c, 1) == 1 && c == 'D';
  };

  // The window stays detached with one hint; the node refused the user, nothing reached the
  // instrument.
  const bool detached = SpinUntil([&] { return child_detached() || child_ended(); }, 60000) && !ended;
  EXPECT_TRUE(detached) << "the unprivileged window did not stay detached";
  EXPECT_EQ(plug->counters().set_reports, 0);
  EXPECT_EQ(plug->counters().get_reports, 0);

  if (detached) {
    // A notice while the node is still closed adds nothing; then the node is given to the user
    // and the kernel says "change", as installing the udev rule does.
    EXPECT_TRUE(SendChangeUevent(node)) << std::strerror(errno);
    SpinFor(1500);
    EXPECT_EQ(plug->counters().get_reports, 0);
    EXPECT_EQ(chmod(node.c_str(), 0666), 0) << std::strerror(errno);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(SendChangeUevent(node)) << std::strerror(errno);
    if (SpinUntil([&] { return plug->counters().get_reports > 0 || child_ended(); }, kAttachTimeoutMs) && !ended) {
      std::printf("qx14-vm: over %s the first report reached the instrument %lld ms after the change uevent\n",
                  PathName(CurrentPath()), static_cast<long long>(clock.elapsed()));
    }
  }
  if (!SpinUntil(child_ended, 60000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the unprivileged window did not finish";
  }
  close(report[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the unprivileged window's output above";
  EXPECT_GT(plug->counters().get_reports, 0) << "the instrument was never polled";
}

}  // namespace

FeatureResponder InstrumentResponder(sim::Instrument* instrument) {
  // A platform error of the simulated instrument reaches the host as a failed transfer.
  return {
      [instrument](const uint8_t* report, int size) {
        try {
          return instrument->SetFeature(report, size);
        } catch (const HidError&) {
          return false;
        }
      },
      [instrument](uint8_t* report, int size) {
        try {
          return instrument->GetFeature(report, size);
        } catch (const HidError&) {
          return false;
        }
      },
  };
}

int RunUnprivilegedWindow(int argc, char** argv) {
  if (geteuid() != kTestUser || getuid() != kTestUser) {
    std::fprintf(stderr, "unprivileged window: runs as uid %d, not %d\n", static_cast<int>(geteuid()),
                 static_cast<int>(kTestUser));
    return 2;
  }
  if (access(WaitForHidraw(kInstrumentVendorId, kInstrumentProductId, true).c_str(), R_OK | W_OK) == 0) {
    std::fprintf(stderr, "unprivileged window: the instrument's node is open to this user\n");
    return 3;
  }
  QApplication app(argc, argv);
  QStringList boxes;
  BoxRecorder box_recorder(boxes);
  int rc = 0;
  auto fail = [&](const char* what, const TMForm& form) {
    std::printf("unprivileged window: %s; %s\n", what, Describe(form, boxes).c_str());
    rc = 1;
  };
  {
    TMForm form(std::make_unique<LinuxBackend>());
    form.RouteDesktop(&box_recorder);
    form.show();
    auto& backend = dynamic_cast<LinuxBackend&>(form.HID->Backend());
    std::printf("unprivileged window: monitor source \"%s\" %s\n", backend.MonitorSource().c_str(),
                backend.MonitorError().c_str());
    if (!SpinUntil([&] { return LogOf(form).contains(kHint.back()); }, kAttachTimeoutMs)) fail("no access hint", form);
    // A few poll ticks later: still detached, nothing else said.
    SpinUntil([] { return false; }, 3000);
    if (rc == 0 &&
        (LogOf(form) != kHint || form.Label1->text() != kNoAccess || form.Session().CurrentDevice())) {
      fail("not detached with one hint", form);
    }
    if (rc == 0) {
      (void)!write(kChildReportFd, "D", 1);
      // The parent grants access and sends "change": the window attaches and polls by itself.
      if (!SpinUntil([&] { return LogOf(form).contains(kAttached); }, 30000)) {
        fail("not attached after the change uevent", form);
      } else if (!SpinUntil([&] { return form.Label1->text() == kCurrent + kOldVersion && form.B1->isEnabled(); },
                            kPollTimeoutMs)) {
        fail("no complete poll after attaching", form);
      } else if (LogOf(form) != kHint + QStringList{kAttached} || !boxes.isEmpty()) {
        fail("expected the hint once, then the attachment", form);
      }
    }
    close(kChildReportFd);
  }
  return rc;
}

}  // namespace qx14::vm

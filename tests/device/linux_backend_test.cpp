// The Linux backend without hardware: HID_ID parsing, what a failed open means, the hidraw
// link's open and transfer failures and its descriptor file, hot-plug events from a monitor that
// a pipe stands in for, and a clean start on a machine without HID devices.

#include "device/linux/linux_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include <ostream>

#include "device/hid_controller.h"
#include "tests/support/event_loop.h"
#include "tests/support/param_name.h"
#include "tests/support/warning_catcher.h"

namespace qx14 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Deliver;
using testing::WarningCatcher;

// In refused rows the vendor and product are only fillers: the test compares them when ok is true.
// PrintTo has to handle a null text because the table has such a row, and streaming a null char
// pointer is undefined.
struct HidIdCase {
  const char* text;
  bool ok;
  uint16_t vendor;
  uint16_t product;
  friend void PrintTo(const HidIdCase& c, std::ostream* os) { *os << (c.text ? c.text : "(null)"); }
};

class HidId : public ::testing::TestWithParam<HidIdCase> {};

TEST_P(HidId, Parses) {
  // These two start values match no row's expected IDs, so they show whether a refused text left
  // both outputs untouched, as it must.
  uint16_t vendor = 0x1111;
  uint16_t product = 0x2222;
  EXPECT_EQ(ParseHidId(GetParam().text, &vendor, &product), GetParam().ok);
  EXPECT_EQ(vendor, GetParam().ok ? GetParam().vendor : 0x1111);
  EXPECT_EQ(product, GetParam().ok ? GetParam().product : 0x2222);
}

// Fields may be shorter than the eight-digit form ("FF4D"), but the value must fit 16 bits:
// "0001FF4D" is 0x1FF4D and is refused, not cut down to 0xFF4D. Twelve digits are refused even
// though leading zeros keep the value small. The whole text must be consumed, so a trailing colon
// or space also fails.
INSTANTIATE_TEST_SUITE_P(LinuxBackend, HidId,
                         ::testing::Values(HidIdCase{"0003:0000FF4D:0000F538", true, 0xFF4D, 0xF538},
                                           HidIdCase{"0003:0000ff4d:0000f538", true, 0xFF4D, 0xF538},
                                           HidIdCase{"0005:0000046D:0000B01A", true, 0x046D, 0xB01A},
                                           HidIdCase{"0003:FF4D:F538", true, 0xFF4D, 0xF538},
                                           HidIdCase{"0003:0001FF4D:0000F538", false, 0, 0},
                                           HidIdCase{"0003:0000FF4D", false, 0, 0},
                                           HidIdCase{"0003:0000FF4D:0000F538:", false, 0, 0},
                                           HidIdCase{"0003:0000FF4D:0000F538 ", false, 0, 0},
                                           HidIdCase{"0003::0000F538", false, 0, 0},
                                           HidIdCase{"0003:00000000FF4D:0000F538", false, 0, 0},
                                           HidIdCase{"0003:0000XF4D:0000F538", false, 0, 0},
                                           HidIdCase{"", false, 0, 0},
                                           HidIdCase{nullptr, false, 0, 0}));

struct OpenErrnoCase {
  const char* name;
  int err;
  OpenStatus status;
  friend void PrintTo(const OpenErrnoCase& c, std::ostream* os) { *os << c.name; }
};

class OpenErrno : public ::testing::TestWithParam<OpenErrnoCase> {};

// Only a refusal of the user's rights asks for the udev rule; a sandbox or a device cgroup
// refuses with EPERM instead of EACCES.
TEST_P(OpenErrno, TellsNoAccessFromOtherFailures) { EXPECT_EQ(OpenFailure(GetParam().err), GetParam().status); }

INSTANTIATE_TEST_SUITE_P(LinuxBackend, OpenErrno,
                         ::testing::Values(OpenErrnoCase{"EACCES", EACCES, OpenStatus::AccessDenied},
                                           OpenErrnoCase{"EPERM", EPERM, OpenStatus::AccessDenied},
                                           OpenErrnoCase{"ENOENT", ENOENT, OpenStatus::Failed},
                                           OpenErrnoCase{"ENODEV", ENODEV, OpenStatus::Failed},
                                           OpenErrnoCase{"ENXIO", ENXIO, OpenStatus::Failed},
                                           OpenErrnoCase{"EBUSY", EBUSY, OpenStatus::Failed},
                                           OpenErrnoCase{"EIO", EIO, OpenStatus::Failed},
                                           OpenErrnoCase{"EROFS", EROFS, OpenStatus::Failed},
                                           OpenErrnoCase{"EMFILE", EMFILE, OpenStatus::Failed},
                                           OpenErrnoCase{"EINTR", EINTR, OpenStatus::Failed}),
                         qx14::testing::RowName{});

// The instrument's report descriptor: one feature report of 18 bytes, no report ID.
const char kInstrumentDescriptor[] = "\x06\x00\xFF\x09\x01\xA1\x01\x09\x02\x15\x00\x26\xFF\x00\x75\x08\x95\x12\xB1\x02\xC0";

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder and a
// name it did not write is sure to be missing.
class HidrawLink : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }
  // The QFile closes when the function returns, so the bytes are flushed before the caller uses
  // the path. The open is checked with EXPECT because ASSERT macros need a function returning
  // void.
  std::string Write(const char* name, const QByteArray& bytes) const {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return Path(name);
  }
  QTemporaryDir dir;
};

TEST_F(HidrawLink, FeatureLengthComesFromTheDescriptorFileReadOnce) {
  // The minus one drops the string literal's terminating zero, which would otherwise reach the
  // parser as one more item.
  const std::string desc = Write("report_descriptor", QByteArray(kInstrumentDescriptor, sizeof kInstrumentDescriptor - 1));
  auto link = MakeHidrawLink(Path("hidraw0"), desc);
  // The descriptor declares 0x12 = 18 fields of 8 bits, which is 18 bytes, and the length adds one
  // byte for the report ID even though none is declared. The node "hidraw0" does not exist here,
  // so the length must not depend on opening it.
  EXPECT_EQ(link->FeatureReportByteLength(), 19);
  // With the file gone, the second answer can only come from what the link kept.
  ASSERT_EQ(::unlink(desc.c_str()), 0);
  EXPECT_EQ(link->FeatureReportByteLength(), 19);
}

TEST_F(HidrawLink, UnusableDescriptorGivesZeroAndSaysWhy) {
  auto missing = MakeHidrawLink(Path("hidraw0"), Path("none"));
  EXPECT_EQ(missing->FeatureReportByteLength(), 0);
  EXPECT_EQ(missing->LastError(), "read " + Path("none") + ": No such file or directory");

  // Twelve bytes end right after offset 11, which holds 0x26. The low two bits of that prefix
  // announce two data bytes and none follow, hence the offset and size in the expected error.
  auto broken = MakeHidrawLink(Path("hidraw0"), Write("cut", QByteArray(kInstrumentDescriptor, 12)));
  EXPECT_EQ(broken->FeatureReportByteLength(), 0);
  EXPECT_EQ(broken->LastError(), Path("cut") + ": report descriptor byte 11: item of 2 data bytes runs past the end");
}

TEST_F(HidrawLink, MissingNodeFailsToOpenAndTransfersReturnFalse) {
  auto link = MakeHidrawLink(Path("hidraw9"), Path("none"));
  std::string error;
  EXPECT_EQ(link->Open(&error), OpenStatus::Failed);
  EXPECT_EQ(error, "open " + Path("hidraw9") + ": No such file or directory");
  uint8_t report[19] = {};
  // A transfer without an open node must report false, and LastError must still name the reason
  // the open failed, not some later error from using an invalid descriptor.
  EXPECT_FALSE(link->SetFeature(report, 19));
  EXPECT_FALSE(link->GetFeature(report, 19));
  EXPECT_EQ(link->LastError(), "open " + Path("hidraw9") + ": No such file or directory");
}

TEST_F(HidrawLink, NodeWithoutPermissionIsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any node";
  const std::string node = Write("hidraw3", "x");
  // Mode 0 shuts out the owner too, which is the user running the test. The folder can still be
  // cleaned up, since deleting a file needs rights on its directory, not on the file.
  ASSERT_EQ(::chmod(node.c_str(), 0), 0);
  auto link = MakeHidrawLink(node, Path("none"));
  std::string error;
  EXPECT_EQ(link->Open(&error), OpenStatus::AccessDenied);
  EXPECT_EQ(error, "open " + node + ": Permission denied");
}

// Both nodes exist and can be opened by an ordinary user, so the refusal has to come from checking
// what the node is. /dev/null is itself a character device, so a test for that file type alone
// would let it through.
TEST_F(HidrawLink, NodeThatIsNoHidrawDeviceIsNotOpened) {
  for (const std::string& node : {Write("hidraw5", "not a device"), std::string("/dev/null")}) {
    auto link = MakeHidrawLink(node, Path("none"));
    std::string error;
    EXPECT_EQ(link->Open(&error), OpenStatus::Failed);
    EXPECT_EQ(error, "open " + node + ": not a hidraw device");
    uint8_t report[19] = {};
    EXPECT_FALSE(link->GetFeature(report, 19));
    EXPECT_EQ(link->LastError(), "open " + node + ": not a hidraw device");
  }
}

// A pipe in place of udev's monitor: each byte written is one event waiting.
class PipeMonitor : public HotplugMonitor {
 public:
  // Takes ownership of the read end and closes it in the destructor; a copy would close the same
  // descriptor twice, so copying is deleted.
  explicit PipeMonitor(int read_end) : fd_(read_end) {}
  ~PipeMonitor() override { ::close(fd_); }
  PipeMonitor(const PipeMonitor&) = delete;
  PipeMonitor& operator=(const PipeMonitor&) = delete;
  int Fd() const override { return fd_; }
  // Takes one event per call. On an empty non-blocking pipe read returns -1, so a caller can
  // repeat the call until it gives false.
  bool Receive() override {
    char event = 0;
    return ::read(fd_, &event, 1) == 1;
  }
  std::string Source() const override { return "pipe"; }

 private:
  int fd_;
};

struct HotplugCase {
  const char* name;
  int events;   // waiting when the loop next runs
  int notices;  // one for everything waiting
  friend void PrintTo(const HotplugCase& c, std::ostream* os) { *os << c.name; }
};

class HotplugEvents : public ::testing::TestWithParam<HotplugCase> {};

TEST_P(HotplugEvents, ReachTheNoticeHandlerAndAreTaken) {
  int fds[2];
  // Without O_NONBLOCK, a read of the emptied pipe would hang the test, both in Receive and in the
  // check at the end.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // From here the read end belongs to the monitor, so the test itself closes only fds[1].
  LinuxBackend backend(std::make_unique<PipeMonitor>(fds[0]));
  EXPECT_EQ(backend.MonitorSource(), "pipe");
  EXPECT_EQ(backend.MonitorError(), "");
  int notices = 0;
  backend.SetNoticeHandler([&] { ++notices; });

  // All events are written before the loop runs, so three of them wait together and must lead to a
  // single notice.
  for (int i = 0; i < GetParam().events; ++i) ASSERT_EQ(::write(fds[1], "e", 1), 1);
  Deliver();
  EXPECT_EQ(notices, GetParam().notices);
  // Every event was taken: the monitor does not stay readable and notify again.
  Deliver();
  EXPECT_EQ(notices, GetParam().notices);
  char left = 0;
  // The write end must still be open here: an empty pipe then gives -1, whereas after closing it
  // the read would return 0 for end of file. A leftover event would return 1.
  EXPECT_EQ(::read(fds[0], &left, 1), -1);
  ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(LinuxBackend, HotplugEvents,
                         ::testing::Values(HotplugCase{"None", 0, 0}, HotplugCase{"One", 1, 1},
                                           HotplugCase{"ThreeAtOnce", 3, 1}),
                         qx14::testing::RowName{});

TEST(LinuxBackend, StartsScansAndHandlesANoticeCleanly) {
  // Declared first, so that it is in place while the backend and the controller are built and
  // outlives both.
  WarningCatcher warnings;
  auto backend = std::make_unique<LinuxBackend>();
  // Ownership moves to the controller further down; this pointer serves the direct calls made
  // before that.
  LinuxBackend* linux_backend = backend.get();
  // The udev daemon's control socket decides which source is expected. Without the daemon, as in
  // many containers, events have to come from the kernel.
  const bool udev_daemon = ::access("/run/udev/control", F_OK) == 0;
  if (linux_backend->MonitorError().empty()) {
    EXPECT_EQ(linux_backend->MonitorSource(), udev_daemon ? "udev" : "kernel");
  } else {
    // A non-fatal failure, so the scan and the controller are still exercised.
    ADD_FAILURE() << "no hot-plug monitor: " << linux_backend->MonitorError();
  }
  // Counts only the devices the scan could identify, which is how many the controller must hold
  // later. On a machine without HID devices both are 0.
  size_t identified = 0;
  for (const HidPresentDevice& d : linux_backend->Scan()) {
    EXPECT_THAT(d.key, StartsWith("/sys/"));
    if (d.identified) {
      ++identified;
      // The node that every program opens, and the instrument lock is taken on.
      EXPECT_THAT(d.node, StartsWith("/dev/"));
    } else {
      EXPECT_THAT(d.error, HasSubstr(d.key));
    }
  }

  HidDeviceController controller(std::move(backend));
  int changes = 0;
  // The handlers are set after construction but before the loop runs, and still see the first
  // change. That one change is expected even when no device is present.
  controller.OnDeviceChange = [&] { ++changes; };
  controller.OnDeviceCreateError = [](HidDeviceController*, const HidPresentDevice&, bool& handled, bool&) {
    handled = true;
  };
  Deliver();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(controller.Devices().size(), identified);
  for (const auto& d : controller.Devices()) EXPECT_TRUE(d->Physical());
  EXPECT_TRUE(warnings.warnings.isEmpty()) << warnings.warnings.join("\n").toStdString();
}

TEST(LinuxBackend, ConnectToAVanishedDeviceIsRefusedWithItsReason) {
  LinuxBackend backend;
  HidPresentDevice gone;
  gone.key = "/sys/devices/virtual/hidraw/hidraw-gone";
  // EXPECT_THROW checks only the type, so the inner catch looks at the message and then rethrows
  // the same exception for the outer check.
  EXPECT_THROW(
      {
        try {
          backend.Connect(gone);
        } catch (const HidError& e) {
          EXPECT_THAT(e.what(), HasSubstr(gone.key));
          throw;
        }
      },
      HidError);
}

}  // namespace
}  // namespace qx14

// qx14ctl on the Linux backend against the instrument behind /dev/uhid: the program runs as a
// child process and reaches the instrument through the kernel's hidraw driver, answered by this
// process's bridge thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/commands.h"
#include "device/hid_backend.h"
#include "firmware/image_store.h"
#include "sim/sim_instrument.h"
#include "tests/support/ctl_run.h"
#include "tests/vm/guest_support.h"
#include "tests/vm/uhid_bridge.h"
#include "tests/vm/window_test.h"

#ifndef QX14_VM_TEST_IMAGE
// Has to stay a string literal: the image size check joins it to the text on either side by
// literal concatenation.
#define QX14_VM_TEST_IMAGE ""
#endif
#ifndef QX14_VM_TEST_IMAGE_CHECKSUM
// Hexadecimal digits, read with std::stoul in base 16 when the flash is checked after the update.
#define QX14_VM_TEST_IMAGE_CHECKSUM ""
#endif

namespace qx14::vm {
namespace {

constexpr int kRunTimeoutMs = 200000;  // an update under software emulation takes a minute or more

using testing::CtlProcess;
using testing::CtlResult;

// The guest's /init names the program; a run on the host has none.
QString CtlProgram() { return qEnvironmentVariable("QX14_CTL"); }

// In the guest's own environment: the guest is a machine of its own.
CtlResult Ctl(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  CtlProcess ctl(env, args, {}, CtlProgram());
  return ctl.Finish(kRunTimeoutMs);
}

// A file that cannot be opened gives an empty vector, which the caller's size check catches.
std::vector<uint8_t> TestImage() {
  std::ifstream in(QX14_VM_TEST_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


TEST(CtlOnHidraw, InfoBackupAndUpdateThroughTheKernel) {
  if (CtlProgram().isEmpty()) GTEST_SKIP() << "QX14_CTL names no qx14ctl";
  const std::vector<uint8_t> image = TestImage();
  ASSERT_EQ(image.size(), kImageSize) << "no test image at \"" QX14_VM_TEST_IMAGE "\"";
  ASSERT_FALSE(kImageIsStandIn) << "the VM build must carry the test image";

  sim::Instrument instrument;
  instrument.SetVersionText("D1.39");
  instrument.SetCell(cellFirmwareValid, kFirmwareValid);
  UhidDevice plug{PlugIdentity{}, InstrumentResponder(&instrument)};
  std::string error;
  ASSERT_TRUE(plug.Create(&error)) << error;
  const std::string node = WaitForHidraw(kInstrumentVendorId, kInstrumentProductId, true);
  ASSERT_FALSE(node.empty()) << "no hidraw node for the instrument";

  CtlResult r = Ctl({"info", "--json"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QJsonObject info = QJsonDocument::fromJson(r.out.toUtf8()).object();
  EXPECT_EQ(info["device"].toString().toStdString(), node);
  EXPECT_EQ(info["version"].toString(), "D1.39");
  EXPECT_EQ(info["firmware_valid_mark"].toInt(), 1);
  EXPECT_EQ(info["identity"].toString().size(), 40);
  EXPECT_TRUE(info["complete"].toBool());

  // Another program's lock on the node holds whatever the environment: a qx14ctl with a runtime
  // folder of its own, or none, still finds the instrument busy.
  {
    const int holder = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0) << node;
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const QString own_runtime = QDir::tempPath() + QStringLiteral("/qx14-vm-other-runtime");
    ASSERT_TRUE(QDir().mkpath(own_runtime));
    QFile::setPermissions(own_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment other = QProcessEnvironment::systemEnvironment();
    other.insert(QStringLiteral("XDG_RUNTIME_DIR"), own_runtime);
    QProcessEnvironment none = QProcessEnvironment::systemEnvironment();
    none.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    for (const QProcessEnvironment& env : {other, none}) {
      const CtlResult busy = Ctl({"info"}, env);
      EXPECT_EQ(busy.code, 6) << busy.err.toStdString();
      EXPECT_TRUE(busy.err.contains(QStringLiteral("Прибор занят другой программой"))) << busy.err.toStdString();
    }
    ::close(holder);
  }

  r = Ctl({"backup"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  QFile backup(r.out.trimmed());
  ASSERT_TRUE(backup.open(QIODevice::ReadOnly)) << r.out.toStdString();
  EXPECT_EQ(backup.size(), 4352);

  r = Ctl({"--device", QString::fromStdString(node), "update", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  std::printf("qx14-vm: qx14ctl update over hidraw done\n");
  {
    auto lock = plug.Hold();
    const auto& flash = instrument.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + StreamEnd, flash.begin())) << "flash differs from the image";
    EXPECT_EQ(instrument.Cell(cellFirmwareValid), kFirmwareValid);
    EXPECT_EQ(instrument.VersionText(), std::string(ImageVersion));
    EXPECT_EQ(instrument.ImageChecksum(), static_cast<uint32_t>(std::stoul(QX14_VM_TEST_IMAGE_CHECKSUM, nullptr, 16)));
  }
  plug.Destroy();
  EXPECT_TRUE(WaitForHidraw(kInstrumentVendorId, kInstrumentProductId, false).empty());
}

}  // namespace
}  // namespace qx14::vm

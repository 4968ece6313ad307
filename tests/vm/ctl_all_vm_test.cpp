// qx14ctl update --all on the Linux backend: three instruments behind /dev/uhid, each with a
// hidraw node of its own, updated by one command, each through its own child qx14ctl and its own
// lock on its node; every flash must equal the image.

#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "sim/sim_instrument.h"
#include "tests/support/ctl_run.h"
#include "tests/vm/uhid_bridge.h"
#include "tests/vm/window_test.h"

#ifndef QX14_VM_TEST_IMAGE
#define QX14_VM_TEST_IMAGE ""
#endif

namespace qx14::vm {
namespace {

constexpr int kInstruments = 3;
constexpr int kRunTimeoutMs = 600000;  // three updates at once under software emulation

// The hidraw nodes of the instruments present, once there are `count` of them (or the last seen
// after `timeout_ms`): the kernel binds uhid devices asynchronously.
std::vector<std::string> WaitForNodes(size_t count, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<std::string> nodes;
    hid_device_info* list = hid_enumerate(kInstrumentVendorId, kInstrumentProductId);
    for (hid_device_info* d = list; d != nullptr; d = d->next) nodes.push_back(d->path);
    hid_free_enumeration(list);
    std::sort(nodes.begin(), nodes.end());
    if (nodes.size() == count || std::chrono::steady_clock::now() > deadline) return nodes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(CtlAllOnHidraw, ThreeInstrumentsUpdatedByOneCommand) {
  const QString ctl = qEnvironmentVariable("QX14_CTL");
  if (ctl.isEmpty()) GTEST_SKIP() << "QX14_CTL names no qx14ctl";
  if (CurrentPath() != Path::Uhid) GTEST_SKIP() << "three instruments behind /dev/uhid only";
  std::ifstream in(QX14_VM_TEST_IMAGE, std::ios::binary);
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(image.size(), kImageSize) << "no test image at \"" QX14_VM_TEST_IMAGE "\"";
  ASSERT_FALSE(kImageIsStandIn) << "the VM build must carry the test image";

  std::array<sim::Instrument, kInstruments> instruments;
  std::vector<std::unique_ptr<UhidDevice>> plugs;
  for (int i = 0; i < kInstruments; ++i) {
    instruments[i].SetVersionText("D1.39");
    instruments[i].SetCell(cellFirmwareValid, kFirmwareValid);
    // Identities apart, as on a real hub: each backup under its own name.
    instruments[i].id_bank_b[5] = static_cast<uint8_t>(instruments[i].id_bank_b[5] + i);
    plugs.push_back(std::make_unique<UhidDevice>(PlugIdentity{}, InstrumentResponder(&instruments[i])));
    std::string error;
    ASSERT_TRUE(plugs.back()->Create(&error)) << error;
  }
  const std::vector<std::string> nodes = WaitForNodes(kInstruments);
  ASSERT_EQ(nodes.size(), static_cast<size_t>(kInstruments)) << "not every instrument got a hidraw node";

  testing::CtlProcess update(QProcessEnvironment::systemEnvironment(), {"-q", "update", "--all", "--yes", "--json"}, {},
                             ctl);
  ASSERT_TRUE(update.Started());
  const testing::CtlResult r = update.Finish(kRunTimeoutMs);
  const QString& err = r.err;
  ASSERT_FALSE(r.killed) << err.toStdString();
  ASSERT_NE(r.code, -1) << "qx14ctl update --all did not end";
  EXPECT_EQ(r.code, 0) << err.toStdString();
  const QJsonArray rows = QJsonDocument::fromJson(r.out.toUtf8()).array();
  ASSERT_EQ(rows.size(), kInstruments) << err.toStdString();
  QSet<QString> devices, backups;
  for (const QJsonValue& row : rows) {
    const QJsonObject o = row.toObject();
    EXPECT_EQ(o["outcome"].toString(), "ok") << o["device"].toString().toStdString();
    devices.insert(o["device"].toString());
    backups.insert(o["backup"].toString());
  }
  for (const std::string& node : nodes) EXPECT_TRUE(devices.contains(QString::fromStdString(node))) << node;
  EXPECT_EQ(backups.size(), kInstruments);
  std::printf("qx14-vm: qx14ctl update --all over hidraw done\n");

  for (int i = 0; i < kInstruments; ++i) {
    SCOPED_TRACE(i);
    auto lock = plugs[i]->Hold();
    const auto& flash = instruments[i].Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + StreamEnd, flash.begin())) << "flash differs from the image";
    EXPECT_EQ(instruments[i].Cell(cellFirmwareValid), kFirmwareValid);
    EXPECT_EQ(instruments[i].VersionText(), std::string(ImageVersion));
  }
  for (auto& plug : plugs) plug->Destroy();
  EXPECT_TRUE(WaitForNodes(0).empty());
}

}  // namespace
}  // namespace qx14::vm

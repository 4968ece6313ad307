// What a field report shows underneath the event log: every failed transfer, length query and
// transaction keeps which call failed, on which node, and why, for its caller to say once with its
// own context in front; the device layer itself warns only of a device it could not open.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "device/hid_controller.h"
#include "device/instrument_link.h"
#include "platform/logging.h"
#include "tests/support/fake_port.h"
#include "tests/support/param_name.h"
#include "tests/support/scripted_backend.h"

namespace qx14::testing {
namespace {

QStringList g_messages;

void Collect(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg) g_messages << QString::fromLatin1(context.category) + QStringLiteral(": ") + text;
}

constexpr char kNode[] = "/sys/devices/usb1/1-1/0003:FF4D:F538.0001/hidraw/hidraw3";

struct Row {
  const char* name;
  std::function<void(ScriptedDevice&)> arrange;
  // Returns the reason the failing layer keeps (its LastError()).
  std::function<std::string(HidDevice&, ScriptedBackend&)> act;
  std::string expected;  // the reason, word for word
};

class DiagnosticsTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    g_messages.clear();
    previous_ = qInstallMessageHandler(Collect);
  }
  void TearDown() override { qInstallMessageHandler(previous_); }

  QtMessageHandler previous_ = nullptr;
};

TEST_P(DiagnosticsTest, SaysTheCallTheNodeAndTheReason) {
  const Row& row = GetParam();
  auto owned = std::make_unique<ScriptedBackend>();
  ScriptedBackend* backend = owned.get();
  std::shared_ptr<ScriptedDevice> scripted = backend->Add(kNode, 0xFF4D, 0xF538);
  row.arrange(*scripted);
  HidDeviceController controller(std::move(owned));
  QCoreApplication::processEvents();  // the first notice makes the device object
  ASSERT_EQ(controller.Devices().size(), 1u);
  HidDevice& device = *controller.Devices().front();
  g_messages.clear();

  EXPECT_EQ(row.act(device, *backend), row.expected);
  // Said by whoever called, once: nothing on the device layer's warnings.
  EXPECT_TRUE(g_messages.isEmpty()) << "warnings: " << qPrintable(g_messages.join(" | "));
}

// A device that cannot be opened gets no object; the reason is said once per plug, not at every
// notice that tries it again.
TEST_F(DiagnosticsTest, OpenRefusedAtCreationIsSaidOncePerPlug) {
  auto owned = std::make_unique<ScriptedBackend>();
  ScriptedBackend* backend = owned.get();
  std::shared_ptr<ScriptedDevice> scripted = backend->Add(kNode, 0xFF4D, 0xF538);
  scripted->open_status = OpenStatus::AccessDenied;
  scripted->open_error = "open /dev/hidraw3: Permission denied";
  HidDeviceController controller(std::move(owned));
  controller.OnDeviceCreateError = [](HidDeviceController*, const HidPresentDevice&, bool& handled, bool&) {
    handled = true;
  };
  QCoreApplication::processEvents();
  for (int i = 0; i < 3; ++i) {
    backend->Notify();
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(controller.Devices().empty());
  EXPECT_EQ(g_messages, QStringList{"qx14.device: open /dev/hidraw3: Permission denied"});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DiagnosticsTest,
    ::testing::Values(
        Row{"device_gone",
            [](ScriptedDevice&) {},
            [](HidDevice& dev, ScriptedBackend& backend) {
              dev.CheckOut();  // the object stays after the removal, as the attached one does
              backend.Remove(kNode);
              backend.Notify();
              QCoreApplication::processEvents();
              const uint8_t report[19] = {};
              dev.SetFeature(report, 19);
              return dev.LastError();
            },
            "SetFeature: device unplugged"},
        Row{"transfer_failed",
            [](ScriptedDevice& d) {
              d.transfers_fail = true;
              d.transfer_error = "hid_send_feature_report /dev/hidraw3: ioctl (SFEATURE): Broken pipe";
            },
            [](HidDevice& dev, ScriptedBackend&) {
              const uint8_t report[19] = {};
              dev.SetFeature(report, 19);
              return dev.LastError();
            },
            "hid_send_feature_report /dev/hidraw3: ioctl (SFEATURE): Broken pipe"},
        Row{"transfer_raised",
            [](ScriptedDevice& d) {
              d.transfers_throw = true;
              d.transfer_error = "hid_get_feature_report /dev/hidraw3: No such device";
            },
            [](HidDevice& dev, ScriptedBackend&) {
              uint8_t report[19] = {};
              EXPECT_THROW(dev.GetFeature(report, 19), HidError);
              return dev.LastError();
            },
            "hid_get_feature_report /dev/hidraw3: No such device"},
        Row{"descriptor_unreadable",
            [](ScriptedDevice& d) {
              d.feature_length = 0;
              d.length_error = "read /sys/class/hidraw/hidraw3/device/report_descriptor: Permission denied";
            },
            [](HidDevice& dev, ScriptedBackend&) {
              EXPECT_EQ(dev.FeatureReportByteLength(), 0);
              return dev.LastError();
            },
            "read /sys/class/hidraw/hidraw3/device/report_descriptor: Permission denied"},
        Row{"transaction_without_answer",
            [](ScriptedDevice& d) {
              d.transfers_fail = true;
              d.transfer_error = "hid_get_feature_report /dev/hidraw3: Broken pipe";
            },
            [](HidDevice& dev, ScriptedBackend&) {
              FakePort port;
              InstrumentLink link(port);
              link.CurrentDevice = &dev;
              EXPECT_FALSE(link.SendCommand(21, 0));
              return link.LastError();
            },
            "ReadCell (21): no answer, 3 reads of the report failed: hid_get_feature_report /dev/hidraw3: Broken pipe"},
        Row{"cell_read_raised",
            [](ScriptedDevice& d) {
              d.transfers_throw = true;
              d.transfer_error = "hid_send_feature_report /dev/hidraw3: No such device";
            },
            [](HidDevice& dev, ScriptedBackend&) {
              FakePort port;
              InstrumentLink link(port);
              link.CurrentDevice = &dev;
              uint8_t value = 0;
              EXPECT_FALSE(link.ReadCell(1023, value));
              return link.LastError();
            },
            "ReadCell (21) cell 1023: hid_send_feature_report /dev/hidraw3: No such device"}),
    qx14::testing::RowName());

QStringList g_debug;

void CollectDebug(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtDebugMsg) g_debug << QString::fromLatin1(context.category) + QStringLiteral(": ") + text;
}

// QX14_DEBUG=1 shows every transfer and transaction; unset, nothing of it.
TEST(DebugOutput, Qx14DebugTurnsOnTheTransactionTrace) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "QX14_DEBUG=1" : "QX14_DEBUG unset");
    if (on) {
      qputenv("QX14_DEBUG", "1");
    } else {
      qunsetenv("QX14_DEBUG");
    }
    QLoggingCategory::setFilterRules(QString());
    ApplyDebugEnvironment();
    EXPECT_EQ(lcDevice().isDebugEnabled(), on);

    auto owned = std::make_unique<ScriptedBackend>();
    owned->Add(kNode, 0xFF4D, 0xF538);
    HidDeviceController controller(std::move(owned));
    QCoreApplication::processEvents();
    ASSERT_EQ(controller.Devices().size(), 1u);
    FakePort port;
    InstrumentLink link(port);
    g_debug.clear();
    const QtMessageHandler previous = qInstallMessageHandler(CollectDebug);
    link.CurrentDevice = controller.Devices().front().get();
    // The scripted device leaves the read report as it was, so the command ends as busy; what
    // counts here is that each transfer is shown.
    link.SendCommand(21, 0);
    qInstallMessageHandler(previous);

    if (on) {
      const QString set = QStringLiteral("qx14.device: SetFeature %1 [19] 00 00 00").arg(kNode);
      EXPECT_FALSE(g_debug.filter(set).isEmpty()) << qPrintable(g_debug.join(" | "));
      EXPECT_FALSE(g_debug.filter(QStringLiteral("qx14.device: GetFeature ")).isEmpty()) << qPrintable(g_debug.join(" | "));
    } else {
      EXPECT_TRUE(g_debug.isEmpty()) << qPrintable(g_debug.join(" | "));
    }
  }
  qunsetenv("QX14_DEBUG");
  QLoggingCategory::setFilterRules(QString());
}

}  // namespace
}  // namespace qx14::testing

#pragma once
// An instrument on the simulated backend, attached through the real controller and attach
// handlers, with the recording window stand-in.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "service/attach.h"
#include "device/hid_controller.h"
#include "firmware/image_store.h"
#include "service/backup.h"
#include "service/options.h"
#include "service/poll.h"
#include "service/update.h"
#include "sim/sim_backend.h"
#include "tests/service/sim_traffic.h"
#include "tests/support/fake_panel.h"

namespace qx14::svctest {

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    panel.on_option_changed = [](OptionBox box) {
      switch (box) {
        case OptionBox::C1: C1Click(); break;
        case OptionBox::C2: C2Click(); break;
        case OptionBox::C3: C3Click(); break;
        case OptionBox::C4: C4Click(); break;
      }
    };
    auto owned = std::make_unique<sim::SimBackend>();
    backend = owned.get();
    controller = std::make_unique<HidDeviceController>(std::move(owned));
    BindInstrumentHandlers(*controller);
    QDir(BackupFolder()).removeRecursively();
    Settle();  // the controller's first notice
  }

  ~ServiceTest() override {
    instrument.after_transfer = nullptr;
    controller.reset();
  }

  static QString BackupFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/qx14");
  }

  // Lets the controller handle queued device notices.
  static void Settle() { QCoreApplication::processEvents(); }

  void Attach() {
    key = backend->Plug(&instrument);
    Settle();
    ASSERT_NE(CurrentDevice, nullptr);
  }
  void Unplug() {
    backend->Unplug(key);
    Settle();
  }

  // Drives the streaming ticks the way Timer2 would, until the timer is left stopped.
  void Stream() {
    while (panel.TimerRunning(FormTimer::Timer2)) Timer2Timer();
  }

  // Attach, one complete poll tick and the update start, with the traffic log emptied.
  void StartUpdate() {
    Attach();
    Timer1Timer();
    ASSERT_TRUE(panel.update_enabled);
    B1Click();
    ASSERT_TRUE(panel.TimerRunning(FormTimer::Timer2));
    instrument.ClearTraffic();
  }

  qx14::testing::FakePanel panel;  // first: the window stand-in outlives everything that uses it
  sim::Instrument instrument;
  sim::SimBackend* backend = nullptr;
  std::unique_ptr<HidDeviceController> controller;
  std::string key;
};

}  // namespace qx14::svctest

#pragma once
// An instrument on the simulated backend, attached through the real controller and attach
// handlers (tests/support/session_rig.h), with the recording window stand-in.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "firmware/image_store.h"
#include "service/instrument_session.h"
#include "sim/sim_backend.h"
#include "tests/service/sim_traffic.h"
#include "tests/support/backup_folder.h"
#include "tests/support/fake_panel.h"
#include "tests/support/session_rig.h"

namespace qx14::svctest {

using qx14::testing::BackupFolder;

class ServiceTest : public ::testing::Test, public testing::SessionRig<> {
 protected:
  ServiceTest() {
    // As the window's boxes: a change goes to the instrument unless the session set the box.
    panel.on_option_changed = [this](Option option) { session.ChangeOption(option, panel.OptionChecked(option)); };
    testing::RemoveBackupFolder();
    Settle();  // the controller's first notice
  }

  ~ServiceTest() override {
    armed.Reset();
    Dismantle();  // before the instrument goes
  }

  // Lets the controller handle queued device notices.
  static void Settle() { QCoreApplication::processEvents(); }

  void Attach() {
    key = backend->Plug(&instrument);
    Settle();
    ASSERT_NE(session.CurrentDevice(), nullptr);
  }
  void Unplug() {
    backend->Unplug(key);
    Settle();
  }

  // Drives the streaming ticks the way the stream timer would, until the timer is left stopped.
  void Stream() {
    while (panel.Running(SessionTimer::Stream)) session.StreamNextChunk();
  }

  // Attach, one complete poll tick and the update start, with the traffic log emptied.
  void StartUpdate() {
    Attach();
    session.PollOnce();
    ASSERT_TRUE(panel.update_enabled);
    session.StartUpdate();
    ASSERT_TRUE(panel.Running(SessionTimer::Stream));
    instrument.ClearTraffic();
  }

  sim::Instrument instrument;
  sim::Instrument::Subscription armed;  // a fault armed for an exact point of the traffic
  std::string key;
};

}  // namespace qx14::svctest

#pragma once
// An instrument session on its window stand-in, attached through the real controller and attacher
// to the devices of a backend: the simulated one, or one a test scripts. The attacher is bound, so
// that the controller's notices (delivered by the event loop) attach and detach as in the window.

#include <memory>

#include "device/hid_controller.h"
#include "service/attach.h"
#include "service/instrument_session.h"
#include "sim/sim_backend.h"
#include "tests/support/fake_panel.h"

namespace qx14::testing {

template <typename Panel = FakePanel, typename Backend = sim::SimBackend>
class SessionRig {
 public:
  explicit SessionRig(InstrumentGuard* guard = nullptr) {
    auto owned = std::make_unique<Backend>();
    backend = owned.get();
    controller = std::make_unique<HidDeviceController>(std::move(owned));
    attacher = std::make_unique<InstrumentAttacher>(*controller, session, guard);
    attacher->Bind();
  }
  ~SessionRig() { Dismantle(); }
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  // Another session on this controller, attached through an attacher of its own while this lives;
  // the rig's own attacher gets the controller back when it goes.
  class Lent {
   public:
    Lent(SessionRig& rig, InstrumentSession& session) : rig_(rig), attacher_(*rig.controller, session) {
      attacher_.Bind();
    }
    ~Lent() { rig_.attacher->Bind(); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    SessionRig& rig_;
    InstrumentAttacher attacher_;
  };
  [[nodiscard]] Lent LendTo(InstrumentSession& other) { return Lent(*this, other); }

  // The attacher goes before the controller it refers to. For an owner whose instruments are its
  // own members: call it before they go.
  void Dismantle() {
    attacher.reset();
    controller.reset();
  }

  Panel panel;  // first: outlives everything that uses it
  InstrumentSession session{panel, panel, panel};
  Backend* backend = nullptr;  // owned by the controller
  std::unique_ptr<HidDeviceController> controller;
  std::unique_ptr<InstrumentAttacher> attacher;
};

}  // namespace qx14::testing

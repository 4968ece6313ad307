/*
 * Builds the two set-ups the benchmarks measure: a full window over a simulated backend, and a
 * bare link that replays recorded transfers. Both constructors finish attaching at the
 * instrument's default latency and only then apply the requested one.
 */
#include "bench/rigs.h"

#include <QCoreApplication>
#include <QPushButton>

namespace qx14::bench {

WindowRig::WindowRig(int latency_us) {
  SetMessageBoxHook([this](const QString& text, const QString&, BoxIcon) { boxes_.push_back(text.toStdString()); });
  auto backend = std::make_unique<sim::SimBackend>();
  backend_ = backend.get();
  form_ = std::make_unique<TMForm>(std::move(backend));
  form_->show();
  QCoreApplication::processEvents();
  // The window is already up, so the instrument arrives as a hot-plug; the event passes around it
  // let pending work run before the poll.
  backend_->Plug(&instrument_);
  QCoreApplication::processEvents();
  form_->Timer1Timer();
  instrument_.latency_us = latency_us;
  instrument_.ClearTraffic();
}

WindowRig::~WindowRig() {
  // The window goes first, while the hook can still store its boxes; the hook holds this, so it
  // must not outlive the rig.
  form_.reset();
  SetMessageBoxHook({});
}

std::string WindowRig::NotReady() const {
  if (!form_->Session().CurrentDevice()) return "the simulated instrument did not attach";
  if (!form_->B1->isEnabled()) return "B1 stayed disabled after a poll";
  return {};
}

BareLink::BareLink(int latency_us) {
  backend_.Plug(&instrument_);
  link_ = backend_.Connect(backend_.Scan().front());
  link_->Open(nullptr);
  instrument_.latency_us = latency_us;
}

void BareLink::Replay(const std::vector<sim::Transfer>& traffic, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    const sim::Transfer& t = traffic[i];
    if (t.kind == sim::Transfer::Set) {
      link_->SetFeature(t.bytes.data(), t.size);
    } else {
      link_->GetFeature(buffer_.data(), t.size);
    }
  }
}

}  // namespace qx14::bench

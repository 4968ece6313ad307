#include "device/hid_controller.h"

#include <QMetaObject>
#include <QtGlobal>
#include <algorithm>
#include <exception>
#include <utility>

#include "platform/logging.h"

namespace qx14 {
namespace {

// Report bytes as hex pairs, for debug output.
QByteArray Hex(const uint8_t* report, int size) {
  return QByteArray(reinterpret_cast<const char*>(report), size).toHex(' ');
}

const HidPresentDevice* FindKey(const std::vector<HidPresentDevice>& present, const std::string& key) {
  for (const HidPresentDevice& p : present) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

}  // namespace

// ---- HidDevice ----

HidDevice::HidDevice(HidDeviceController* owner, HidPresentDevice info, std::unique_ptr<HidLink> link,
                     bool physical)
    : owner_(owner), info_(std::move(info)), link_(std::move(link)), physical_(physical) {
  attributes_.VendorID = info_.vendor_id;
  attributes_.ProductID = info_.product_id;
}

bool HidDevice::CheckOut() {
  if (owner_ == nullptr || !plugged_ || checked_out_) return false;
  checked_out_ = true;
  return true;
}

OpenStatus HidDevice::Open() {
  if (!plugged_ || !link_) {
    last_error_ = "open " + info_.key + ": device unplugged";
    return OpenStatus::Failed;
  }
  if (open_) return OpenStatus::Ok;
  std::string error;
  const OpenStatus status = link_->Open(&error);
  if (status == OpenStatus::Ok) {
    open_ = true;
    last_error_.clear();
  } else {
    last_error_ = error.empty() ? "open " + info_.key + ": failed" : error;
    qCWarning(lcDevice, "%s", last_error_.c_str());
  }
  return status;
}

void HidDevice::Close() {
  if (open_ && link_) link_->Close();
  open_ = false;
}

int HidDevice::FeatureReportByteLength() {
  if (!plugged_ || !link_) return 0;
  const int length = link_->FeatureReportByteLength();
  if (length <= 0) {
    const std::string reason = link_->LastError();
    last_error_ = reason.empty() ? "feature report length " + info_.key + ": unknown" : reason;
    // Whoever asked says it with its own context; see LastError().
    qCDebug(lcDevice, "%s", last_error_.c_str());
  }
  return length;
}

// Everything a transfer needs before it reaches the link; false leaves the reason in last_error_.
static bool TransferPossible(bool plugged, const void* report, int size, const char* call, std::string& error) {
  if (!plugged) {
    error = std::string(call) + ": device unplugged";
    return false;
  }
  if (report == nullptr || size <= 0) {
    error = std::string(call) + ": no report buffer";
    return false;
  }
  return true;
}

// Both transfer directions: refuse what cannot work, open on demand, keep the reason of a
// failure, and let a platform error pass after noting it. Every transfer that reaches the link is
// recorded here, and only here, when a recorder is installed.
template <typename Buffer, typename Transfer>
bool HidDevice::RunTransfer(TransferDirection direction, Buffer* report, int size, Transfer transfer) {
  const char* call = direction == TransferDirection::Set ? "SetFeature" : "GetFeature";
  // Only failures and debug output name the transfer: nothing is built for one that succeeds.
  const auto what = [&] { return std::string(call) + " " + info_.key; };
  TransferRecorder* const recorder = owner_ != nullptr ? owner_->Recorder() : nullptr;
  // A failure is kept in last_error_, for the caller to say with its own context (the transaction
  // names its command, the update its chunk): one line in the journal, not one per layer.
  if (!TransferPossible(plugged_ && link_, report, size, call, last_error_)) {
    qCDebug(lcDevice, "%s %s", info_.key.c_str(), last_error_.c_str());
    if (recorder) recorder->Note(std::string(DirectionName(direction)) + " not sent: " + last_error_);
    return false;
  }
  if (Open() != OpenStatus::Ok) {
    if (recorder) recorder->Note(std::string(DirectionName(direction)) + " not sent: " + last_error_);
    return false;
  }
  bool ok = false;
  try {
    ok = transfer(*link_, report, size);
  } catch (const HidError& e) {
    last_error_ = e.what();
    qCDebug(lcDevice, "%s: %s", what().c_str(), last_error_.c_str());
    if (recorder) recorder->Record(direction, report, size, TransferResult::Error, last_error_);
    throw;
  }
  if (ok) {
    last_error_.clear();
  } else {
    last_error_ = link_->LastError();
    if (last_error_.empty()) last_error_ = what() + ": failed";
    qCDebug(lcDevice, "%s", last_error_.c_str());
  }
  qCDebug(lcDevice, "%s [%d] %s %s", what().c_str(), size, Hex(report, size).constData(), ok ? "ok" : "failed");
  if (recorder) recorder->Record(direction, report, size, ok ? TransferResult::Ok : TransferResult::Fail, last_error_);
  return ok;
}

bool HidDevice::SetFeature(const uint8_t* report, int size) {
  return RunTransfer(TransferDirection::Set, report, size,
                     [](HidLink& link, const uint8_t* r, int n) { return link.SetFeature(r, n); });
}

bool HidDevice::GetFeature(uint8_t* report, int size) {
  return RunTransfer(TransferDirection::Get, report, size,
                     [](HidLink& link, uint8_t* r, int n) { return link.GetFeature(r, n); });
}

void HidDevice::MarkUnplugged() {
  Close();
  plugged_ = false;
  // The handle goes with the device; a checked-out object stays, but can no longer reach it.
  link_.reset();
}

// ---- HidDeviceController ----

HidDeviceController::HidDeviceController(std::unique_ptr<HidBackend> backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend)) {
  // Backend notices may come from inside a transfer (an unplug in the middle of a transaction);
  // they are only queued here and handled from the event loop.
  if (backend_) backend_->SetNoticeHandler([this] { ScheduleNotice(); });
  ScheduleNotice();
}

HidDeviceController::~HidDeviceController() {
  if (backend_) backend_->SetNoticeHandler({});
  devices_.clear();  // before the backend that their links may refer to
}

void HidDeviceController::ScheduleNotice() {
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        scheduled_ = false;
        ProcessNotice();
      },
      Qt::QueuedConnection);
}

void HidDeviceController::ProcessNotice() {
  // A notice that reaches us while one is handled (through a modal box inside a handler) or while
  // an enumeration walks the list must not change the list under them: one more pass afterwards.
  if (processing_ || enumerating_ > 0) {
    pending_ = true;
    return;
  }
  processing_ = true;
  do {
    pending_ = false;
    const bool forced = first_notice_;
    first_notice_ = false;
    // Nothing may be thrown through the event loop.
    try {
      HandleNotice(forced);
    } catch (const std::exception& e) {
      qCWarning(lcDevice, "HID notice: %s", e.what());
    } catch (...) {
      qCWarning(lcDevice, "HID notice: unknown exception");
    }
  } while (pending_);
  processing_ = false;
}

void HidDeviceController::HandleNotice(bool forced) {
  const std::vector<HidPresentDevice> present = backend_ ? backend_->Scan() : std::vector<HidPresentDevice>{};
  const bool went = RemoveGone(present);
  const bool came = AddNew(present);
  if ((went || came || forced) && OnDeviceChange) OnDeviceChange();
}

bool HidDeviceController::RemoveGone(const std::vector<HidPresentDevice>& present) {
  std::vector<HidDevice*> gone;
  for (const auto& d : devices_) {
    if (d->plugged_ && !FindKey(present, d->Key())) gone.push_back(d.get());
  }
  for (HidDevice* d : gone) d->MarkUnplugged();
  for (HidDevice* d : gone) {
    if (OnRemoval) OnRemoval(d);
    if (!d->checked_out_) Free(d);
  }
  return !gone.empty();
}

bool HidDeviceController::AddNew(const std::vector<HidPresentDevice>& present) {
  // What was skipped before and is no longer present is forgotten here: a device that comes back
  // is a new plug.
  const std::map<std::string, HidPresentDevice> skipped_before = std::move(skipped_);
  skipped_.clear();
  bool came = false;
  for (const HidPresentDevice& found : present) {
    if (FindPlugged(found.key)) continue;
    HidPresentDevice info = found;
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<HidDevice> made = Create(&info);
      if (made) {
        HidDevice* device = made.get();
        devices_.push_back(std::move(made));
        came = true;
        if (OnArrival) OnArrival(device);
        break;
      }
      info.failed_before = attempt > 0 || skipped_before.count(info.key) > 0;
      const std::string error = info.error;
      // Once per plug: a device refused at every notice would say the same thing again and again.
      if (info.access_denied && !info.failed_before) qCWarning(lcDevice, "%s", error.c_str());
      bool handled = false;
      bool retry = false;
      if (OnDeviceCreateError) OnDeviceCreateError(this, info, handled, retry);
      if (retry && attempt < kCreateRetries) {
        // Made again at once, from a fresh look at what is present.
        const std::vector<HidPresentDevice> now = backend_->Scan();
        const HidPresentDevice* again = FindKey(now, info.key);
        if (!again) break;  // gone meanwhile
        info = *again;
        continue;
      }
      if (retry) {
        qCWarning(lcDevice, "HID: device %s skipped after %d retries: %s", info.key.c_str(), kCreateRetries,
                  error.c_str());
      } else if (!handled) {
        qCWarning(lcDevice, "HID: device %s skipped: %s", info.key.c_str(), error.c_str());
      }
      // Left out of the list; the next notice tries it again.
      skipped_[info.key] = info;
      break;
    }
  }
  return came;
}

std::unique_ptr<HidDevice> HidDeviceController::Create(HidPresentDevice* info) {
  info->access_denied = false;
  if (!info->identified) {
    if (info->error.empty()) info->error = "identify " + info->key + ": failed";
    return nullptr;
  }
  std::unique_ptr<HidLink> link;
  try {
    link = backend_->Connect(*info);
  } catch (const std::exception& e) {
    info->error = e.what();
    return nullptr;
  }
  if (!link) {
    info->error = "connect " + info->key + ": device not available";
    return nullptr;
  }
  // Opened briefly, as the object is made: a device that cannot be opened (no permission, gone
  // meanwhile) gets no object and is tried again at the next notice.
  std::string error;
  const OpenStatus opened = link->Open(&error);
  if (opened != OpenStatus::Ok) {
    info->error = error.empty() ? "open " + info->key + ": failed" : error;
    info->access_denied = opened == OpenStatus::AccessDenied;
    return nullptr;
  }
  link->Close();
  info->error.clear();
  return std::make_unique<HidDevice>(this, *info, std::move(link), backend_->Physical());
}

HidDevice* HidDeviceController::FindPlugged(const std::string& key) const {
  for (const auto& d : devices_) {
    if (d->plugged_ && d->Key() == key) return d.get();
  }
  return nullptr;
}

void HidDeviceController::Free(HidDevice* device) {
  auto it = std::find_if(devices_.begin(), devices_.end(), [device](const auto& d) { return d.get() == device; });
  if (it != devices_.end()) devices_.erase(it);
}

int HidDeviceController::Enumerate() {
  if (!OnEnumerate) return 0;
  std::vector<HidDevice*> listed;
  for (const auto& d : devices_) {
    if (d->plugged_) listed.push_back(d.get());
  }
  // Notices wait until the walk is over, so no listed object goes away under it.
  struct Walk {
    HidDeviceController* c;
    explicit Walk(HidDeviceController* controller) : c(controller) { ++c->enumerating_; }
    ~Walk() {
      if (--c->enumerating_ == 0 && c->pending_ && !c->processing_) {
        c->pending_ = false;
        c->ScheduleNotice();
      }
    }
  } walk(this);

  int calls = 0;
  for (HidDevice* d : listed) {
    if (!d->plugged_) continue;
    const auto pos = std::find_if(devices_.begin(), devices_.end(), [d](const auto& p) { return p.get() == d; });
    const int idx = static_cast<int>(pos - devices_.begin());
    const bool was_open = d->open_;
    ++calls;
    const bool go_on = OnEnumerate(d, idx);
    // Whatever the handler opened is closed again unless it took the device.
    if (!was_open && d->open_ && !d->checked_out_) d->Close();
    if (!go_on) break;
  }
  return calls;
}

}  // namespace qx14

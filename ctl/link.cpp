#include "ctl/link.h"

#include <algorithm>

#include "ctl/console.h"
#include "ctl/ctl.h"
#include "device/commands.h"
#include "service/poll.h"

namespace qx14::ctl {
namespace {

const char kTextNotFound[] = "Прибор %1 не найден";
const char kTextSeveral[] = "Подключено несколько приборов, укажите один: --device УЗЕЛ";
const char kTextNoAccessTo[] = "%1: нет доступа";
const char kTextLockFailed[] = "Не удалось занять прибор: %1";

QString Tr(const char* text) { return QString::fromUtf8(text); }

bool IsInstrument(const HidDevice& dev) {
  return IsInstrumentId(dev.Attributes().VendorID, dev.Attributes().ProductID);
}

bool Matches(const std::string& key, const QString& wanted) {
  const QString node = NodeOf(key);
  return wanted == node || wanted == QString::fromStdString(key) || QStringLiteral("/dev/") + wanted == node;
}

}  // namespace

QString NodeOf(const std::string& key) {
  const QString k = QString::fromStdString(key);
  if (k.startsWith(QLatin1String("/sys/"))) return QStringLiteral("/dev/") + k.section(u'/', -1);
  return k;
}

QString LockFailedText(const std::string& error) { return Tr(kTextLockFailed).arg(QString::fromStdString(error)); }

CommandLink::CommandLink(std::unique_ptr<HidBackend> backend, ConsoleFrontEnd& console, TransferRecorder* recorder)
    : controller_(std::move(backend)), session_(console, console), attacher_(controller_, session_, &locks_) {
  controller_.SetRecorder(recorder);
  attacher_.Bind();
  attacher_.AttachOnly({});
  // An instrument this user may not open gets no device object; remember it, to say so.
  controller_.OnDeviceCreateError = [this](HidDeviceController*, const HidPresentDevice& info, bool& handled, bool&) {
    attacher_.CreateFailed(info, handled);
    if (info.access_denied && IsInstrumentId(info.vendor_id, info.product_id) &&
        std::find(denied_.begin(), denied_.end(), info.key) == denied_.end()) {
      denied_.push_back(info.key);
    }
  };
  // The controller's first notice, now rather than from the loop: the device list is made and
  // nothing is attached yet.
  controller_.ProcessNotice();
}

std::vector<HidDevice*> CommandLink::Instruments() const {
  std::vector<HidDevice*> out;
  for (const auto& d : controller_.Devices()) {
    if (d->IsPluggedIn() && IsInstrument(*d)) out.push_back(d.get());
  }
  return out;
}

bool CommandLink::Attach(const std::string& key) {
  attacher_.AttachOnly(key);
  attacher_.DevicesChanged();
  return session_.CurrentDevice() != nullptr && session_.CurrentDevice()->Key() == key;
}

int CommandLink::NoAccess(const std::string& key, Voice& voice) {
  voice.Error(Tr(kAccessHint));
  voice.Error(Tr(kTextNoAccessTo).arg(NodeOf(key)));
  return kExitNoAccess;
}

int CommandLink::Choose(const QString& device, Voice& voice, HidDevice** chosen) {
  const std::vector<HidDevice*> present = Instruments();
  if (!device.isEmpty()) {
    for (HidDevice* d : present) {
      if (Matches(d->Key(), device)) {
        *chosen = d;
        return kExitOk;
      }
    }
    for (const std::string& key : denied_) {
      if (Matches(key, device)) return NoAccess(key, voice);
    }
    voice.Error(Tr(kTextNotFound).arg(device));
    return kExitNoInstrument;
  }
  if (present.empty() && denied_.size() == 1) return NoAccess(denied_.front(), voice);
  if (present.empty()) {
    voice.Error(Tr(kTextConnect).trimmed());
    return kExitNoInstrument;
  }
  if (present.size() > 1) {
    voice.Error(Tr(kTextSeveral));
    for (HidDevice* d : present) voice.Error(QStringLiteral("  ") + NodeOf(d->Key()));
    return kExitSeveral;
  }
  *chosen = present.front();
  return kExitOk;
}

int CommandLink::Take(HidDevice* dev, Voice& voice) {
  std::string error;
  const LockResult lock = locks_.Acquire(dev->Key(), dev->Node(), &error);
  if (lock == LockResult::Busy) {
    voice.Error(Tr(kTextInstrumentBusy));
    return kExitBusy;
  }
  if (lock == LockResult::Failed) {
    voice.Error(LockFailedText(error));
    return kExitFailed;
  }
  if (!Attach(dev->Key())) {
    voice.Error(Tr(kTextNotFound).arg(NodeOf(dev->Key())));
    return kExitNoInstrument;
  }
  if (session_.CurrentDevice()->Open() == OpenStatus::AccessDenied) {
    voice.Error(Tr(kAccessHint));
    voice.Error(Tr(kTextNoAccessTo).arg(QString::fromStdString(session_.CurrentDevice()->LastError())));
    return kExitNoAccess;
  }
  return kExitOk;
}

}  // namespace qx14::ctl

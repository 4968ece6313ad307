#include "service/attach.h"

#include <QObject>
#include <QtGlobal>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "service/panel.h"
#include "service/session.h"

namespace qx14 {

bool HIDEnumerate(HidDevice* HidDev, int /*Idx*/) {
  if (HidDev == nullptr) return true;
  if (HidDev->Attributes().VendorID != kInstrumentVendorId || HidDev->Attributes().ProductID != kInstrumentProductId) {
    return true;
  }
  ModelText = QStringLiteral("14");
  if (Panel* form = Form()) {
    form->SetCaption(QStringLiteral("Прошивка версии ") + QString::fromLatin1(ImageVersion) +
                     QStringLiteral(" для пинцет QX-") + ModelText);
  }
  LogLine(ConnectedLine());
  CurrentDevice = HidDev;
  ++g_service.Attachments;
  HidDev->CheckOut();  // false on a repeated attachment: still checked out from before
  LoadWorkImage();
  return true;
}

QString StartCaption() {
  return QString::fromUtf8(kCaptionPrefix) + QString::fromLatin1(ImageVersion) + QString::fromUtf8(kCaptionSuffix);
}

QString ConnectedLine() { return QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" подключен"); }

void HIDDeviceChange(HidDeviceController* controller) {
  CurrentDevice = nullptr;
  if (controller != nullptr) controller->Enumerate();
}

void HIDRemoval(HidDevice* HidDev) {
  if (CurrentDevice == nullptr || HidDev != CurrentDevice) return;
  LogLine(QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" отключен"));
  if (Panel* form = Form()) {
    form->StartTimer(FormTimer::Timer1);
    form->StopTimer(FormTimer::Timer3);
    form->StopTimer(FormTimer::Timer2);
    form->SetProgressPosition(0);
  }
  CurrentDevice = nullptr;
}

void HIDDeviceCreateError(HidDeviceController* /*Controller*/, const HidPresentDevice& PnPInfo, bool& Handled,
                          bool& /*RetryCreate*/) {
  Handled = true;
  // An instrument whose node the user may not open: said once per plug, not at every notice.
  // The next notice (a replug, or the "change" that installing the udev rule sends) tries again.
  if (PnPInfo.access_denied && !PnPInfo.failed_before && PnPInfo.identified &&
      PnPInfo.vendor_id == kInstrumentVendorId && PnPInfo.product_id == kInstrumentProductId) {
    LogLine(QString::fromUtf8(kAccessHint));
  }
}

void FormClose() { CurrentDevice = nullptr; }

void BindInstrumentHandlers(HidDeviceController& controller) {
  HidDeviceController* c = &controller;
  controller.OnEnumerate = HIDEnumerate;
  controller.OnDeviceChange = [c] { HIDDeviceChange(c); };
  controller.OnRemoval = HIDRemoval;
  controller.OnDeviceCreateError = HIDDeviceCreateError;
  // The controller frees its device objects; none may stay attached past it.
  QObject::connect(c, &QObject::destroyed, [] { CurrentDevice = nullptr; });
}

}  // namespace qx14

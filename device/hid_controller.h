#pragma once
// The window's HID controller component: keeps one device object per present HID device and
// reports changes as events, one notice at a time, from the event loop.

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_backend.h"
#include "device/recording.h"

namespace qx14 {

struct HidAttributes {
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
};

class HidDeviceController;

class HidDevice {
 public:
  HidDevice(HidDeviceController* owner, HidPresentDevice info, std::unique_ptr<HidLink> link,
            bool physical);
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;

  // Read when the object was made; needs no open device.
  const HidAttributes& Attributes() const { return attributes_; }
  const std::string& Key() const { return info_.key; }
  // The device node as the backend found it; empty for a simulated device.
  const std::string& Node() const { return info_.node; }
  bool Physical() const { return physical_; }

  // True if plugged in and not yet checked out; the device is then reserved for the caller and
  // survives its removal (unplugged, unusable) until the controller is destroyed.
  bool CheckOut();
  bool IsCheckedOut() const { return checked_out_; }
  bool IsPluggedIn() const { return plugged_; }

  // Opens on demand and keeps the device open. Remembers the outcome and its reason.
  OpenStatus Open();
  void Close();
  const std::string& LastError() const { return last_error_; }

  // The capabilities: feature report length including the report-ID byte; 0 when unplugged.
  int FeatureReportByteLength();
  // False for an unplugged device or a failed transfer; a platform error is thrown as HidError.
  bool SetFeature(const uint8_t* report, int size);
  bool GetFeature(uint8_t* report, int size);

 private:
  friend class HidDeviceController;
  void MarkUnplugged();
  template <typename Buffer, typename Transfer>
  bool RunTransfer(TransferDirection direction, Buffer* report, int size, Transfer transfer);

  HidDeviceController* owner_;
  HidPresentDevice info_;
  std::unique_ptr<HidLink> link_;
  HidAttributes attributes_;
  bool physical_;
  bool plugged_ = true;
  bool checked_out_ = false;
  bool open_ = false;
  std::string last_error_;
};

class HidDeviceController : public QObject {
  Q_OBJECT
 public:
  // Starts listening to the backend's notices and schedules one notice of its own, handled as
  // soon as the event loop runs; that first notice always ends in OnDeviceChange.
  explicit HidDeviceController(std::unique_ptr<HidBackend> backend, QObject* parent = nullptr);
  ~HidDeviceController() override;

  // Events, as the window binds them.
  std::function<bool(HidDevice* HidDev, int Idx)> OnEnumerate;
  std::function<void()> OnDeviceChange;
  std::function<void(HidDevice* HidDev)> OnArrival;
  std::function<void(HidDevice* HidDev)> OnRemoval;
  std::function<void(HidDeviceController* Controller, const HidPresentDevice& PnPInfo, bool& Handled,
                     bool& RetryCreate)>
      OnDeviceCreateError;

  // Calls OnEnumerate for each plugged-in device in list order until it returns false;
  // returns the number of calls.
  int Enumerate();

  HidBackend& Backend() { return *backend_; }
  // Where every transfer of every device is reported as it happens (QX14_RECORD); nullptr, the
  // default, records nothing. The recorder must outlive the controller or its replacement.
  void SetRecorder(TransferRecorder* recorder) { recorder_ = recorder; }
  TransferRecorder* Recorder() const { return recorder_; }
  // Every device object, plugged in or (checked out and) unplugged, in the order found.
  const std::vector<std::unique_ptr<HidDevice>>& Devices() const { return devices_; }
  // The devices present at the latest notice whose object could not be made, by key, each with
  // its create error. Unplugging one raises no event; it is missing here after that notice.
  const std::map<std::string, HidPresentDevice>& Skipped() const { return skipped_; }

  // Handles one notice now: removals, then arrivals, then one OnDeviceChange if anything came or
  // went (or the notice is the forced first one). A notice that arrives meanwhile is coalesced.
  void ProcessNotice();

 private:
  void ScheduleNotice();
  void HandleNotice(bool forced);
  // Removals of one notice; returns true if any device went.
  bool RemoveGone(const std::vector<HidPresentDevice>& present);
  // Arrivals of one notice; returns true if any device came.
  bool AddNew(const std::vector<HidPresentDevice>& present);
  // Makes the object, opening the device briefly; on failure fills `info`'s error and
  // access_denied and returns nullptr.
  std::unique_ptr<HidDevice> Create(HidPresentDevice* info);
  HidDevice* FindPlugged(const std::string& key) const;
  void Free(HidDevice* device);

  std::unique_ptr<HidBackend> backend_;
  TransferRecorder* recorder_ = nullptr;
  std::vector<std::unique_ptr<HidDevice>> devices_;
  // Present devices whose object could not be made at the latest notice.
  std::map<std::string, HidPresentDevice> skipped_;
  bool processing_ = false;
  bool pending_ = false;
  bool scheduled_ = false;
  bool first_notice_ = true;
  int enumerating_ = 0;
};

// How often a device object is made again at once when OnDeviceCreateError asks for it.
inline constexpr int kCreateRetries = 3;

}  // namespace qx14

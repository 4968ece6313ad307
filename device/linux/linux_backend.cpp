/*
 * Turns udev's view of the hidraw class into a list of present devices, a notice when that list
 * may have changed, and links that move feature reports through hidapi. Hot-plug events wake a
 * socket notifier on the Qt event loop, which empties the queue and raises a single notice without
 * looking at what the events say. A scan opens no device node. Connecting looks the device up
 * again by its sysfs path and yields a link that opens the node only when asked or at the first
 * transfer.
 */
#include "device/linux/linux_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "device/linux/report_descriptor.h"
#include "platform/logging.h"

namespace qx14 {
namespace {

std::string Reason(int err) { return std::strerror(err); }

std::string Narrow(const wchar_t* text) {
  return text ? QString::fromWCharArray(text).toStdString() : std::string("unknown error");
}

// One hex field of HID_ID, ended by `end`; at most eight digits.
bool HexField(const char*& p, char end, uint32_t* out) {
  // The caller's pointer moves along even when the field is refused, but the result is written
  // only on success. Eight digits fill 32 bits exactly, so a ninth is refused before the value
  // could overflow.
  uint32_t value = 0;
  int digits = 0;
  while (std::isxdigit(static_cast<unsigned char>(*p))) {
    if (++digits > 8) return false;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    value = value * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++p;
  }
  if (digits == 0 || *p != end) return false;
  if (end != '\0') ++p;
  *out = value;
  return true;
}

// A character device of the hidraw class, by its sysfs entry.
bool IsHidrawNode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // For a node with device number 240:3 this reads the link /sys/dev/char/240:3/subsystem, whose
  // target ends in the name of the class the device belongs to.
  const std::string link =
      "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/subsystem";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string subsystem(target, static_cast<size_t>(n));
  // The slash belongs to the comparison: without it a class whose name merely ends in hidraw would
  // match too.
  const std::string tail = "/hidraw";
  return subsystem.size() >= tail.size() && subsystem.compare(subsystem.size() - tail.size(), tail.size(), tail) == 0;
}

// Owns one hidapi handle, which is null while closed. A failure stores its reason in last_error_,
// and a fresh open or a successful transfer clears it.
class HidrawLink : public HidLink {
 public:
  HidrawLink(std::string node, std::string descriptor_path)
      : node_(std::move(node)), descriptor_path_(std::move(descriptor_path)) {}
  ~HidrawLink() override { Close(); }

  OpenStatus Open(std::string* error) override {
    if (dev_) return OpenStatus::Ok;
    // hidapi does not pass errno on; a plain open first tells a missing permission apart.
    const int fd = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // Saved first, because building the message may change errno before OpenFailure looks at it.
      const int err = errno;
      last_error_ = "open " + node_ + ": " + Reason(err);
      if (error) *error = last_error_;
      return OpenFailure(err);
    }
    const bool hidraw = IsHidrawNode(fd);
    ::close(fd);
    if (!hidraw) {
      // hidapi 0.13 crashes in hid_open_path on a node that is no hidraw device.
      last_error_ = "open " + node_ + ": not a hidraw device";
      if (error) *error = last_error_;
      return OpenStatus::Failed;
    }
    dev_ = hid_open_path(node_.c_str());
    if (!dev_) {
      last_error_ = "hid_open_path " + node_ + ": " + Narrow(hid_error(nullptr));
      if (error) *error = last_error_;
      return OpenStatus::Failed;
    }
    last_error_.clear();
    return OpenStatus::Ok;
  }

  void Close() override {
    if (dev_) hid_close(dev_);
    dev_ = nullptr;
  }

  int FeatureReportByteLength() override {
    if (!descriptor_read_) {
      // Set before the attempt, so a failed read or parse is not repeated: the length then stays 0
      // for the life of the link.
      descriptor_read_ = true;
      ReadDescriptor();
    }
    return feature_length_;
  }

  bool SetFeature(const uint8_t* report, int size) override {
    if (!Ready(report, size)) return false;
    const int sent = hid_send_feature_report(dev_, report, static_cast<size_t>(size));
    if (sent < 0) {
      last_error_ = "hid_send_feature_report " + node_ + ": " + Narrow(hid_error(dev_));
      return false;
    }
    if (sent < size) qCWarning(lcDevice, "hid_send_feature_report %s: short write, %d of %d bytes", node_.c_str(), sent, size);
    last_error_.clear();
    return true;
  }

  bool GetFeature(uint8_t* report, int size) override {
    if (!Ready(report, size)) return false;
    const int got = hid_get_feature_report(dev_, report, static_cast<size_t>(size));
    if (got < 0) {
      last_error_ = "hid_get_feature_report " + node_ + ": " + Narrow(hid_error(dev_));
      return false;
    }
    // Taken as it is (the bytes not read keep what they held), but said.
    if (got < size) qCWarning(lcDevice, "hid_get_feature_report %s: short read, %d of %d bytes", node_.c_str(), got, size);
    last_error_.clear();
    return true;
  }

  std::string LastError() const override { return last_error_; }

 private:
  bool Ready(const void* report, int size) {
    if (report == nullptr || size <= 0) {
      last_error_ = "feature report " + node_ + ": no buffer";
      return false;
    }
    // Opens on demand, so a transfer after Close reopens the node. The null argument loses
    // nothing, as Open also keeps its reason in last_error_.
    return dev_ != nullptr || Open(nullptr) == OpenStatus::Ok;
  }

  void ReadDescriptor() {
    std::ifstream in(descriptor_path_, std::ios::binary);
    if (!in) {
      last_error_ = "read " + descriptor_path_ + ": " + Reason(errno);
      return;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const FeatureReportLayout layout = ParseFeatureReports(bytes.data(), bytes.size());
    if (!layout.ok) {
      last_error_ = descriptor_path_ + ": " + layout.error;
      return;
    }
    feature_length_ = layout.feature_report_byte_length;
  }

  std::string node_;
  std::string descriptor_path_;
  hid_device* dev_ = nullptr;
  bool descriptor_read_ = false;
  int feature_length_ = 0;
  std::string last_error_;
};

// udev's monitor on its netlink socket, for hidraw devices only.
class UdevMonitor : public HotplugMonitor {
 public:
  UdevMonitor(udev_monitor* monitor, std::string source) : monitor_(monitor), source_(std::move(source)) {}
  ~UdevMonitor() override { udev_monitor_unref(monitor_); }
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  int Fd() const override { return udev_monitor_get_fd(monitor_); }
  bool Receive() override {
    udev_device* d = udev_monitor_receive_device(monitor_);
    if (!d) return false;
    // The event is dropped unread; taking it off the queue is what counts, since a waiting one
    // would keep the descriptor readable.
    udev_device_unref(d);
    return true;
  }
  std::string Source() const override { return source_; }

 private:
  udev_monitor* monitor_;
  std::string source_;
};

// The hidraw device's node, as udev names it; empty if it has none.
std::string NodeOf(udev_device* dev) {
  if (const char* devnode = udev_device_get_devnode(dev)) return devnode;
  if (const char* name = udev_device_get_sysname(dev)) return std::string("/dev/") + name;
  return {};
}

}  // namespace

OpenStatus OpenFailure(int err) { return (err == EACCES || err == EPERM) ? OpenStatus::AccessDenied : OpenStatus::Failed; }

bool ParseHidId(const char* text, uint16_t* vendor_id, uint16_t* product_id) {
  if (text == nullptr) return false;
  const char* p = text;
  // The bus must parse but is not handed on. With 0003:0000FF4D:0000F538 the three fields become
  // 3, 0xFF4D and 0xF538; a fourth field or trailing text fails, because the last field must end
  // at the terminator.
  uint32_t bus = 0;
  uint32_t vendor = 0;
  uint32_t product = 0;
  if (!HexField(p, ':', &bus) || !HexField(p, ':', &vendor) || !HexField(p, '\0', &product)) return false;
  // Eight digits can hold more than 16 bits. Such an ID is refused rather than cut, and the
  // outputs are written only after every check, so they keep their values on failure.
  if (vendor > 0xFFFF || product > 0xFFFF) return false;
  *vendor_id = static_cast<uint16_t>(vendor);
  *product_id = static_cast<uint16_t>(product);
  return true;
}

std::unique_ptr<HidLink> MakeHidrawLink(std::string node, std::string report_descriptor_path) {
  return std::make_unique<HidrawLink>(std::move(node), std::move(report_descriptor_path));
}

LinuxBackend::LinuxBackend() {
  hid_init();
  udev_ = udev_new();
  if (!udev_) {
    monitor_error_ = "udev_new: " + Reason(errno);
    return;
  }
  StartMonitor();
  if (!monitor_error_.empty()) qCWarning(lcDevice, "no hot-plug notices: %s", monitor_error_.c_str());
}

LinuxBackend::LinuxBackend(std::unique_ptr<HotplugMonitor> monitor) {
  hid_init();
  udev_ = udev_new();
  Listen(std::move(monitor));
}

LinuxBackend::~LinuxBackend() {
  // The order matters: the notifier watches the monitor's descriptor and must go before the
  // monitor does, and the udev context is released last.
  notifier_.reset();
  monitor_.reset();
  if (udev_) udev_unref(udev_);
}

void LinuxBackend::StartMonitor() {
  // Which events to hear: with a udev daemon running, its "udev" events come after it applied its
  // rules, so the node already has its uaccess permissions when we open it (a "kernel" event may
  // come before). Without a daemon (no /run/udev/control, e.g. a minimal VM guest) no "udev"
  // event is ever sent and only the "kernel" source hears anything; devtmpfs made the node by then.
  const bool daemon = ::access("/run/udev/control", F_OK) == 0;
  const char* source = daemon ? "udev" : "kernel";
  if (QCoreApplication::instance() == nullptr) {
    monitor_error_ = "monitor: no event loop";
    return;
  }
  udev_monitor* monitor = udev_monitor_new_from_netlink(udev_, source);
  if (!monitor) {
    monitor_error_ = std::string("udev_monitor_new_from_netlink(") + source + "): " + Reason(errno);
    return;
  }
  // The filter is set before receiving starts, so that other subsystems' events are not queued.
  // Both calls return a negative errno value on failure, hence the sign change in the message
  // below.
  int r = udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
  if (r >= 0) r = udev_monitor_enable_receiving(monitor);
  if (r < 0) {
    monitor_error_ = std::string("udev_monitor_enable_receiving(") + source + "): " + Reason(-r);
    udev_monitor_unref(monitor);
    return;
  }
  Listen(std::make_unique<UdevMonitor>(monitor, source));
}

void LinuxBackend::Listen(std::unique_ptr<HotplugMonitor> monitor) {
  if (QCoreApplication::instance() == nullptr) {
    monitor_error_ = "monitor: no event loop";
    return;
  }
  monitor_ = std::move(monitor);
  notifier_ = std::make_unique<QSocketNotifier>(monitor_->Fd(), QSocketNotifier::Read);
  // The notifier is also the connection's context object, so the lambda holding this is
  // disconnected when the destructor resets the notifier.
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Drain(); });
  monitor_source_ = monitor_->Source();
}

void LinuxBackend::Drain() {
  // One notice for everything pending: the controller rescans anyway.
  errno = 0;
  // errno is cleared above so that an old value is not taken for this receive's error. The loop
  // runs until the queue is empty, or the descriptor would stay readable and activate the notifier
  // again.
  int received = 0;
  while (monitor_->Receive()) ++received;
  if (received == 0 && errno != 0 && errno != EAGAIN) {
    qCWarning(lcDevice, "udev_monitor_receive_device(%s): %s", monitor_source_.c_str(), std::strerror(errno));
  }
  // Raised even when nothing was received, so a change behind a failed receive still gets its
  // rescan.
  if (notice_) notice_();
}

void LinuxBackend::SetNoticeHandler(std::function<void()> handler) { notice_ = std::move(handler); }

// Lists a device even when its details cannot be read: the entry is then marked as not identified
// and carries the reason. Without udev the list is empty.
std::vector<HidPresentDevice> LinuxBackend::Scan() {
  struct Found {
    long number;
    HidPresentDevice device;
  };
  std::vector<Found> found;
  if (!udev_) return {};
  udev_enumerate* e = udev_enumerate_new(udev_);
  if (!e) return {};
  udev_enumerate_add_match_subsystem(e, "hidraw");
  udev_enumerate_scan_devices(e);
  for (udev_list_entry* entry = udev_enumerate_get_list_entry(e); entry; entry = udev_list_entry_get_next(entry)) {
    const char* syspath = udev_list_entry_get_name(entry);
    // -1 stands until the number is known, so entries without one sort first.
    Found f{-1, {}};
    f.device.key = syspath;
    udev_device* dev = udev_device_new_from_syspath(udev_, syspath);
    if (!dev) {
      f.device.identified = false;
      f.device.error = std::string("udev_device_new_from_syspath ") + syspath + ": " + Reason(errno);
      found.push_back(std::move(f));
      continue;
    }
    if (const char* num = udev_device_get_sysnum(dev)) f.number = std::strtol(num, nullptr, 10);
    f.device.node = NodeOf(dev);
    // The IDs are the parent HID device's, read from udev without opening anything.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
    // The parent is borrowed from dev and has no reference of its own; it and its property text
    // are valid only until dev is released below.
    const char* hid_id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    if (!hid_id) {
      f.device.identified = false;
      f.device.error = std::string("HID_ID of ") + syspath + ": missing";
    } else if (!ParseHidId(hid_id, &f.device.vendor_id, &f.device.product_id)) {
      f.device.identified = false;
      f.device.error = std::string("HID_ID of ") + syspath + ": malformed \"" + hid_id + "\"";
    }
    udev_device_unref(dev);
    found.push_back(std::move(f));
  }
  udev_enumerate_unref(e);

  // Numbers compare as integers, so hidraw2 comes before hidraw10, which a comparison of paths
  // would reverse. Equal numbers, such as two entries left at -1, fall back to the key.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.number != b.number ? a.number < b.number : a.device.key < b.device.key;
  });
  std::vector<HidPresentDevice> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.device));
  return out;
}

std::unique_ptr<HidLink> LinuxBackend::Connect(const HidPresentDevice& device) {
  if (!udev_) throw HidError("connect " + device.key + ": no udev");
  udev_device* dev = udev_device_new_from_syspath(udev_, device.key.c_str());
  if (!dev) throw HidError("udev_device_new_from_syspath " + device.key + ": " + Reason(errno));
  // Node and descriptor path are copied out before dev is released, and the release comes before
  // the throw below, so that throw does not leak the reference.
  std::string node = NodeOf(dev);
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
  std::string descriptor = hid ? std::string(udev_device_get_syspath(hid)) + "/report_descriptor"
                               : device.key + "/device/report_descriptor";
  udev_device_unref(dev);
  if (node.empty()) throw HidError("connect " + device.key + ": no device node");
  return MakeHidrawLink(std::move(node), std::move(descriptor));
}

}  // namespace qx14

#include "tests/vm/usbip_bridge.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace qx14::vm {

namespace {

constexpr char kAttach[] = "/sys/devices/platform/vhci_hcd.0/attach";
constexpr int kVhciPorts = 8;  // high-speed root ports of the first controller
constexpr unsigned kSpeedFull = 2;
constexpr uint32_t kDevId = (1u << 16) | 2;  // bus 1, device 2 on the (imagined) remote side

// usbip commands.
constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
constexpr uint32_t kDirIn = 1;

constexpr uint8_t kInterruptIn = 0x81;
constexpr uint8_t kInterfaceNumber = 0;

std::string Reason(const std::string& call) { return call + ": " + std::strerror(errno); }

bool ReadAll(int fd, void* buf, size_t size) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (size > 0) {
    // No SIGPIPE once the kernel's end is gone.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// A USB device with these IDs in sysfs.
bool UsbDevicePresent(uint16_t vendor, uint16_t product) {
  DIR* dir = ::opendir("/sys/bus/usb/devices");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/sys/bus/usb/devices/") + e->d_name + "/";
    unsigned v = 0, p = 0;
    std::ifstream vf(base + "idVendor"), pf(base + "idProduct");
    if ((vf >> std::hex >> v) && (pf >> std::hex >> p) && v == vendor && p == product) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// struct usbip_header of the kernel's usbip_common.h: 48 bytes, every field big-endian.
struct UsbipDevice::Header {
  uint32_t command;
  uint32_t seqnum;
  uint32_t devid;
  uint32_t direction;
  uint32_t ep;
  // CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame, number_of_packets, interval.
  // RET_SUBMIT: status, actual_length, start_frame, number_of_packets, error_count.
  // CMD_UNLINK: the sequence number to unlink. RET_UNLINK: status.
  uint32_t u[5];
  uint8_t setup[8];
};

UsbipDevice::UsbipDevice(PlugIdentity identity, FeatureResponder responder)
    : identity_(std::move(identity)), responder_(std::move(responder)) {}

UsbipDevice::~UsbipDevice() {
  Destroy();
  Join();
}

bool UsbipDevice::Created() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return created_;
}

bool UsbipDevice::Create(std::string* error) {
  Join();  // a device destroyed from the bridge thread leaves its thread to be collected here
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (created_) {
    if (error) *error = "create: the device exists already";
    return false;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (error) *error = Reason("socketpair");
    return false;
  }
  // A port of a device unplugged a moment ago may still be in use while vhci-hcd tears the old
  // connection down: try the ports in turn, starting after the last one used, for a while.
  static int next_port = 0;
  std::string last_error;
  bool attached = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!attached && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kVhciPorts && !attached; ++i) {
      const int port = (next_port + i) % kVhciPorts;
      const std::string line =
          std::to_string(port) + " " + std::to_string(sv[1]) + " " + std::to_string(kDevId) + " " + std::to_string(kSpeedFull);
      const int afd = ::open(kAttach, O_WRONLY | O_CLOEXEC);
      if (afd < 0) {
        last_error = Reason(std::string("open ") + kAttach);
        break;
      }
      if (::write(afd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        attached = true;
        next_port = (port + 1) % kVhciPorts;
      } else {
        last_error = Reason("write " + std::string(kAttach) + " \"" + line + "\"");
      }
      ::close(afd);
    }
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(sv[1]);  // vhci-hcd holds its own reference
  if (!attached) {
    ::close(sv[0]);
    if (error) *error = last_error;
    return false;
  }
  fd_ = sv[0];
  created_ = true;
  vanishing_ = false;
  pending_in_.clear();
  thread_ = std::thread(&UsbipDevice::Run, this, fd_);
  return true;
}

void UsbipDevice::Destroy() {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (!created_) return;
    created_ = false;
    if (thread_.get_id() == std::this_thread::get_id()) {
      vanishing_ = true;  // the bridge thread closes it after its answer
      return;
    }
    // vhci-hcd reads the end of the stream and disconnects the device; the bridge thread reads it too.
    ::shutdown(fd_, SHUT_RDWR);
  }
  // The hub driver removes the device later, on its own thread; like a uhid device, this one is
  // gone (its hidraw node first) when Destroy returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (UsbDevicePresent(identity_.vendor, identity_.product) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void UsbipDevice::Join() {
  std::thread thread;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (created_ || !thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(thread_);
    fd = fd_;
    fd_ = -1;
  }
  thread.join();
  ::close(fd);
}

void UsbipDevice::Run(int fd) {
  static_assert(sizeof(Header) == 48, "usbip header layout");
  for (;;) {
    Header h{};
    if (!ReadAll(fd, &h, sizeof h)) return;
    h.command = ntohl(h.command);
    h.seqnum = ntohl(h.seqnum);
    h.direction = ntohl(h.direction);
    h.ep = ntohl(h.ep);
    for (uint32_t& x : h.u) x = ntohl(x);
    if (h.command == kCmdSubmit) {
      std::vector<uint8_t> out;
      const auto length = static_cast<int32_t>(h.u[1]);
      if (h.direction != kDirIn && length > 0) {
        out.resize(static_cast<size_t>(length));
        if (!ReadAll(fd, out.data(), out.size())) return;
      }
      if (!Submit(fd, h, out)) return;
    } else if (h.command == kCmdUnlink) {
      if (!Unlink(fd, h)) return;
    } else {
      return;  // not a command of this protocol: drop the connection
    }
  }
}

bool UsbipDevice::Submit(int fd, const Header& cmd, const std::vector<uint8_t>& out) {
  if (cmd.ep == (kInterruptIn & 0x0F) && cmd.direction == kDirIn) {
    // Nothing to report: the transfer waits until usbhid unlinks it (on close or unplug).
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.opens;
    pending_in_.insert(cmd.seqnum);
    return true;
  }
  std::vector<uint8_t> in;
  bool ok = false;
  if (cmd.ep == 0) {
    ok = cmd.direction == kDirIn ? ControlIn(cmd.setup, &in) : ControlOut(cmd.setup, out);
  }
  bool vanished = false;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    vanished = vanishing_;
  }
  if (vanished) ok = false;
  if (ok && cmd.direction == kDirIn) {
    in.resize(std::min<size_t>(in.size(), static_cast<size_t>(std::max<int32_t>(0, static_cast<int32_t>(cmd.u[1])))));
  } else {
    in.clear();
  }
  Header ret{};
  ret.command = htonl(kRetSubmit);
  ret.seqnum = htonl(cmd.seqnum);
  ret.u[0] = htonl(static_cast<uint32_t>(ok ? 0 : vanished ? -EPROTO : -EPIPE));  // EPIPE: a stall
  ret.u[1] = htonl(static_cast<uint32_t>(ok ? (cmd.direction == kDirIn ? in.size() : out.size()) : 0));
  const bool sent = WriteAll(fd, &ret, sizeof ret) && (in.empty() || WriteAll(fd, in.data(), in.size()));
  if (vanished) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  return sent;
}

bool UsbipDevice::Unlink(int fd, const Header& cmd) {
  bool was_pending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_pending = pending_in_.erase(cmd.u[0]) > 0;
  }
  Header ret{};
  ret.command = htonl(kRetUnlink);
  ret.seqnum = htonl(cmd.seqnum);
  // A transfer still pending ends unlinked; one already answered has nothing left to cancel.
  ret.u[0] = htonl(static_cast<uint32_t>(was_pending ? -ECONNRESET : 0));
  return WriteAll(fd, &ret, sizeof ret);
}

bool UsbipDevice::ControlIn(const uint8_t* setup, std::vector<uint8_t>* data) {
  const uint8_t type = setup[0];
  const uint8_t request = setup[1];
  const uint16_t value = Le16(setup + 2);
  const uint16_t length = Le16(setup + 6);
  if ((type == 0x80 || type == 0x81) && request == 6) {  // GET_DESCRIPTOR (device or interface)
    *data = Descriptor(static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF));
    return !data->empty();
  }
  if (type == 0x80 && request == 0) {  // GET_STATUS: bus-powered, no remote wakeup
    *data = {0, 0};
    return true;
  }
  if (type == 0x80 && request == 8) {  // GET_CONFIGURATION
    *data = {1};
    return true;
  }
  if (type == 0xA1 && request == 0x01 && (value >> 8) == 3) {  // GET_REPORT, feature
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.get_reports;
    counters_.get_wire_length = length;
    counters_.report_number = value & 0xFF;
    // usbhid asks for the report without its number when the device has no report IDs; the
    // responder fills the report as uhid passes it, number first.
    const int size = std::clamp<int>(identity_.reply_size, 1, length + 1);
    std::vector<uint8_t> report(static_cast<size_t>(size), 0);
    report[0] = static_cast<uint8_t>(value & 0xFF);
    bool ok = false;
    try {
      ok = responder_.get_feature && responder_.get_feature(report.data(), size);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      ++counters_.failed_replies;
      return false;
    }
    data->assign(report.begin() + 1, report.end());
    return true;
  }
  return false;
}

bool UsbipDevice::ControlOut(const uint8_t* setup, const std::vector<uint8_t>& data) {
  const uint8_t type = setup[0];
  const uint8_t request = setup[1];
  const uint16_t value = Le16(setup + 2);
  if (type == 0x00 && (request == 9 || request == 3 || request == 1)) return true;  // SET_CONFIGURATION, features
  if (type == 0x01 && request == 11) return true;                                   // SET_INTERFACE
  if (type == 0x21 && request == 0x0A) return true;                                 // SET_IDLE
  if (type == 0x21 && request == 0x09 && (value >> 8) == 3) {                       // SET_REPORT, feature
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.set_reports;
    counters_.set_wire_length = static_cast<int>(data.size());
    counters_.report_number = value & 0xFF;
    std::vector<uint8_t> report;
    report.reserve(data.size() + 1);
    report.push_back(static_cast<uint8_t>(value & 0xFF));
    report.insert(report.end(), data.begin(), data.end());
    bool ok = false;
    try {
      ok = responder_.set_feature && responder_.set_feature(report.data(), static_cast<int>(report.size()));
    } catch (...) {
      ok = false;
    }
    if (!ok) ++counters_.failed_replies;
    return ok;
  }
  return false;
}

std::vector<uint8_t> UsbipDevice::Descriptor(uint8_t type, uint8_t index) const {
  const auto rd_size = static_cast<uint16_t>(identity_.report_descriptor.size());
  std::vector<uint8_t> d;
  switch (type) {
    case 1:  // device: USB 1.1, 64-byte endpoint 0, no manufacturer or serial string
      d = {18, 1, 0x10, 0x01, 0, 0, 0, 64};
      PutLe16(d, identity_.vendor);
      PutLe16(d, identity_.product);
      d.insert(d.end(), {0x00, 0x01, 0, 1, 0, 1});
      return d;
    case 2:  // configuration, interface, HID and endpoint descriptors
      d = {9, 2, 34, 0, 1, 1, 0, 0x80, 50};
      d.insert(d.end(), {9, 4, kInterfaceNumber, 0, 1, 3, 0, 0, 0});
      d.insert(d.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
      PutLe16(d, rd_size);
      d.insert(d.end(), {7, 5, kInterruptIn, 3, 8, 0, 10});
      return d;
    case 3:  // strings: language list, product
      if (index == 0) return {4, 3, 0x09, 0x04};
      if (index == 1) {
        d = {0, 3};
        for (char c : identity_.name) PutLe16(d, static_cast<uint8_t>(c));
        d[0] = static_cast<uint8_t>(d.size());
        return d;
      }
      return {};
    case 0x21:  // HID
      d = {9, 0x21, 0x11, 0x01, 0, 1, 0x22};
      PutLe16(d, rd_size);
      return d;
    case 0x22:  // report
      return identity_.report_descriptor;
    default:
      return {};
  }
}

}  // namespace qx14::vm

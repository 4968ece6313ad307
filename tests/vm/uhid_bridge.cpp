/*
 * Emulates a HID device through /dev/uhid, answering the kernel's report requests from user space.
 * Create registers the device and starts a thread in Run, which polls the uhid descriptor and a
 * stop pipe and hands each event to Answer. Answer calls the responder and writes the reply back.
 * Destroy only signals the end; Join, called from Create and the destructor, collects the thread
 * and closes the descriptors. control_mutex_ guards the lifecycle, while the inherited mutex_
 * guards the responder and the counters.
 */
#include "tests/vm/uhid_bridge.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qx14::vm {

namespace {

constexpr uint16_t kBusUsb = 0x03;

std::string Reason(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Sends one whole event per write, retrying when a signal interrupts it; a short write counts as
// failure.
bool WriteEvent(int fd, const uhid_event& ev) {
  ssize_t n;
  do {
    n = write(fd, &ev, sizeof ev);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof ev);
}

}  // namespace

UhidDevice::UhidDevice(PlugIdentity identity, FeatureResponder responder)
    : identity_(std::move(identity)), responder_(std::move(responder)) {}

UhidDevice::~UhidDevice() {
  Destroy();
  Join();
}

bool UhidDevice::Created() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return created_;
}

bool UhidDevice::Create(std::string* error) {
  // Must come before the lock, because Join takes control_mutex_ itself and the mutex is not
  // recursive.
  Join();  // a device destroyed from the bridge thread leaves its thread to be collected here
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (created_) {
    if (error) *error = "create: the device exists already";
    return false;
  }
  int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = Reason("open(/dev/uhid)");
    return false;
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    // The reason is built before close, which could overwrite errno.
    if (error) *error = Reason("pipe2");
    close(fd);
    return false;
  }

  auto ev = std::make_unique<uhid_event>();
  // Zeroing leaves the fields not set below, such as the country code and unique string, empty.
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_CREATE2;
  auto& c = ev->u.create2;
  std::snprintf(reinterpret_cast<char*>(c.name), sizeof c.name, "%s", identity_.name.c_str());
  std::snprintf(reinterpret_cast<char*>(c.phys), sizeof c.phys, "qx14-vm/uhid0");
  c.rd_size = static_cast<uint16_t>(identity_.report_descriptor.size());
  std::copy(identity_.report_descriptor.begin(), identity_.report_descriptor.end(), c.rd_data);
  c.bus = kBusUsb;
  c.vendor = identity_.vendor;
  c.product = identity_.product;
  c.version = 0x0100;
  if (!WriteEvent(fd, *ev)) {
    if (error) *error = Reason("write(UHID_CREATE2)");
    close(fd);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    stop_pipe_[0] = stop_pipe_[1] = -1;
    return false;
  }
  fd_ = fd;
  created_ = true;
  // The descriptors go in as arguments, so Run never reads the guarded members.
  thread_ = std::thread(&UhidDevice::Run, this, fd, stop_pipe_[0]);
  return true;
}

void UhidDevice::Destroy() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!created_) return;
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_DESTROY;
  WriteEvent(fd_, *ev);  // closing the descriptor in Join would destroy it as well
  // One byte wakes the poll in Run, which otherwise waits without a timeout. The byte is never
  // read, so the pipe stays readable.
  const char stop = 1;
  (void)!write(stop_pipe_[1], &stop, 1);
  created_ = false;
}

void UhidDevice::Join() {
  std::thread thread;
  int fd = -1, pipe_read = -1, pipe_write = -1;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (created_ || !thread_.joinable()) return;
    // A thread cannot join itself, so on the bridge thread everything stays in place for a later
    // Join.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(thread_);
    fd = fd_;
    pipe_read = stop_pipe_[0];
    pipe_write = stop_pipe_[1];
    fd_ = stop_pipe_[0] = stop_pipe_[1] = -1;
  }
  // Joined with the lock released: a responder still running may call Destroy, which needs
  // control_mutex_. The descriptors are closed only afterwards, so Run cannot poll a number that
  // has been reused.
  thread.join();
  close(fd);
  close(pipe_read);
  close(pipe_write);
}

void UhidDevice::Run(int fd, int stop_fd) {
  auto ev = std::make_unique<uhid_event>();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is checked first, so requests still queued at an unplug get no answer.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      continue;
    }
    std::memset(ev.get(), 0, sizeof *ev);
    ssize_t got = read(fd, ev.get(), sizeof *ev);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    Answer(fd, ev.get());
  }
}

void UhidDevice::Answer(int fd, const void* event) {
  const auto& ev = *static_cast<const uhid_event*>(event);
  auto reply = std::make_unique<uhid_event>();
  std::memset(reply.get(), 0, sizeof *reply);

  switch (ev.type) {
    case UHID_GET_REPORT: {
      const auto& req = ev.u.get_report;
      auto& rep = reply->u.get_report_reply;
      reply->type = UHID_GET_REPORT_REPLY;
      // The kernel matches a reply to its waiting request by this id.
      rep.id = req.id;
      bool ok = false;
      {
        // Covers the responder and the counters but is released before the write to the kernel.
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.get_reports;
        // Keeps the size within the reply buffer and leaves room for the report number: 19 stays
        // 19, 0 becomes 1.
        int size = std::clamp(identity_.reply_size, 1, UHID_DATA_MAX);
        rep.data[0] = req.rnum;
        counters_.get_wire_length = size;
        counters_.report_number = req.rnum;
        if (req.rtype == UHID_FEATURE_REPORT && responder_.get_feature) {
          ok = responder_.get_feature(rep.data, size);
        }
        if (ok) {
          rep.size = static_cast<uint16_t>(size);
        } else {
          // The size stays 0 here, so no report bytes accompany the error.
          rep.err = EIO;
          ++counters_.failed_replies;
        }
      }
      WriteEvent(fd, *reply);  // fails harmlessly once the responder has unplugged the device
      return;
    }
    case UHID_SET_REPORT: {
      const auto& req = ev.u.set_report;
      auto& rep = reply->u.set_report_reply;
      reply->type = UHID_SET_REPORT_REPLY;
      rep.id = req.id;
      bool ok = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.set_reports;
        counters_.set_wire_length = req.size;
        counters_.report_number = req.rnum;
        if (req.rtype == UHID_FEATURE_REPORT && responder_.set_feature) {
          // The counter keeps the size as the kernel gave it; the responder sees at most
          // UHID_DATA_MAX bytes.
          ok = responder_.set_feature(req.data, std::min<int>(req.size, UHID_DATA_MAX));
        }
        if (!ok) {
          rep.err = EIO;
          ++counters_.failed_replies;
        }
      }
      WriteEvent(fd, *reply);
      return;
    }
    case UHID_OPEN: {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.opens;
      return;
    }
    default:  // START, STOP, CLOSE, OUTPUT: nothing to answer
      return;
  }
}

}  // namespace qx14::vm

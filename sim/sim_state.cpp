#include "sim/sim_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qx14::sim {
namespace {

// The header page's first bytes; the rest of the page stays 0.
struct Header {
  char magic[8];
  uint32_t version;
  uint32_t sections;
  uint64_t section_size;
};

// A section's first word once it holds an instrument: set after its memory, so that a process
// killed while making it leaves it to be made again.
constexpr uint32_t kSectionMade = 0x45444D51;  // "QMDE"

// Holds the file's lock for a scope; two processes making the file or a section wait for each
// other.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

std::string Quoted(const std::string& path) { return std::string(kSimStateVariable) + ": '" + path + "'"; }

std::string NotOurs(const std::string& path, const std::string& why) {
  return Quoted(path) + " — не файл памяти имитатора (" + why + "); файл не изменён";
}

std::string SystemError(const std::string& what, const std::string& path, int error) {
  return std::string(kSimStateVariable) + ": не удалось " + what + " '" + path + "': " + std::strerror(error);
}

Header OurHeader() {
  Header h{};
  std::memcpy(h.magic, kSimStateMagic, sizeof h.magic);
  h.version = kSimStateVersion;
  h.sections = kSimStateSections;
  h.section_size = kSimStateSectionSize;
  return h;
}

// Why the header is not ours, or empty when it is.
std::string HeaderRefusal(const uint8_t* map) {
  Header h;
  std::memcpy(&h, map, sizeof h);
  const Header ours = OurHeader();
  if (std::memcmp(h.magic, ours.magic, sizeof h.magic) != 0) return "другой заголовок";
  if (h.version != ours.version)
    return "версия " + std::to_string(h.version) + " вместо " + std::to_string(ours.version);
  if (h.sections != ours.sections || h.section_size != ours.section_size)
    return std::to_string(h.sections) + " разделов по " + std::to_string(h.section_size) + " байт вместо " +
           std::to_string(ours.sections) + " по " + std::to_string(ours.section_size);
  return {};
}

// Maps the file when it is ours or empty (made ours then), under its lock; nullptr with the
// refusal in `error` otherwise, the file untouched.
uint8_t* MapOurs(int fd, const std::string& path, std::string* error) {
  const auto refuse = [error](std::string why) -> uint8_t* {
    *error = std::move(why);
    return nullptr;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(SystemError("прочитать", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse(Quoted(path) + " — не обычный файл; файл не изменён");
  const bool empty = st.st_size == 0;
  if (!empty && static_cast<uint64_t>(st.st_size) != kSimStateFileSize)
    return refuse(
        NotOurs(path, "размер " + std::to_string(st.st_size) + " байт вместо " + std::to_string(kSimStateFileSize)));
  // Sparse: only the sections used take room on the disk.
  if (empty && ::ftruncate(fd, static_cast<off_t>(kSimStateFileSize)) != 0)
    return refuse(SystemError("задать размер", path, errno));
  void* map = ::mmap(nullptr, kSimStateFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    const int e = errno;
    if (empty) (void)::ftruncate(fd, 0);
    return refuse(SystemError("отобразить в память", path, e));
  }
  auto* bytes = static_cast<uint8_t*>(map);
  // A header page of zeros is a file made by a process that was stopped before it wrote one.
  const bool unwritten = std::all_of(bytes, bytes + kSimStatePage, [](uint8_t b) { return b == 0; });
  if (!empty && !unwritten) {
    const std::string why = HeaderRefusal(bytes);
    if (!why.empty()) {
      ::munmap(map, kSimStateFileSize);
      return refuse(NotOurs(path, why));
    }
  }
  if (empty || unwritten) {
    const Header ours = OurHeader();
    std::memcpy(bytes, &ours, sizeof ours);
  }
  return bytes;
}

}  // namespace

std::shared_ptr<SimState> SimState::Open(const std::string& path, std::string* error) {
  // Non-blocking, so that a FIFO given by mistake is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = SystemError("открыть", path, errno);
    return nullptr;
  }
  uint8_t* bytes = nullptr;
  {
    FileLock lock(fd);
    bytes = MapOurs(fd, path, error);
  }
  if (bytes == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<SimState>(new SimState(path, fd, bytes));
}

SimState::~SimState() {
  ::munmap(map_, kSimStateFileSize);
  ::close(fd_);
}

uint8_t* SimState::SectionStart(int index) const {
  if (index < 0 || index >= kSimStateSections) throw std::out_of_range("SimState: no section " + std::to_string(index));
  return map_ + kSimStatePage + static_cast<size_t>(index) * kSimStateSectionSize;
}

bool SimState::Made(int index) const {
  uint32_t word = 0;
  std::memcpy(&word, SectionStart(index), sizeof word);
  return word == kSectionMade;
}

Instrument::Memory SimState::Section(int index, const std::function<void(Instrument::Memory fresh)>& make) {
  uint8_t* start = SectionStart(index);
  const Instrument::Memory memory{
      std::span<uint8_t, kSimCellCount>(start + kSimStatePage, kSimCellCount),
      std::span<uint8_t, kSimFlashSize>(start + kSimStatePage + kSimCellCount, kSimFlashSize)};
  FileLock lock(fd_);
  if (!Made(index)) {
    make(memory);
    std::memcpy(start, &kSectionMade, sizeof kSectionMade);
  }
  return memory;
}

}  // namespace qx14::sim

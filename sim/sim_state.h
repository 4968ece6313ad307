#pragma once
// QX14_SIM_STATE: the simulated instruments' memory kept in a file, so that it outlives the
// process as a real instrument's does. The file is mapped shared: every write of a cell or a page
// is in the file the moment it is made, with nothing to flush, so a process killed mid-run leaves
// its last write. One section per instrument (sim-1 is the first); a process changes only the
// sections of the instruments it talks to.
//
// Layout: a header page (magic, version, section count and size), then kSimStateSections
// sections, each a page whose first word says the section holds an instrument, its 65,536 cells
// and its 65,536 bytes of flash. The file is made at its full size and stays sparse until a
// section is used.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/sim_instrument.h"

namespace qx14::sim {

inline constexpr char kSimStateVariable[] = "QX14_SIM_STATE";
// One section for every instrument QX14_SIM_INSTRUMENTS may plug (kMaxSimInstruments).
inline constexpr int kSimStateSections = 32;
inline constexpr size_t kSimStatePage = 4096;
inline constexpr size_t kSimStateSectionSize = kSimStatePage + kSimCellCount + kSimFlashSize;
inline constexpr size_t kSimStateFileSize = kSimStatePage + kSimStateSections * kSimStateSectionSize;
inline constexpr char kSimStateMagic[8] = {'Q', 'X', '1', '4', 'S', 'I', 'M', '\n'};
inline constexpr uint32_t kSimStateVersion = 1;

class SimState {
 public:
  // Opens the file and maps it, making it when it does not exist or is empty. A file that is not
  // a state file of this version (another size or header) is refused and left as it is: nullptr,
  // with the variable, the file and why in `error`.
  static std::shared_ptr<SimState> Open(const std::string& path, std::string* error);
  ~SimState();
  SimState(const SimState&) = delete;
  SimState& operator=(const SimState&) = delete;

  const std::string& Path() const { return path_; }

  // The memory of section `index` (0 for sim-1). The first time any process asks for a section,
  // `make` sets it up (under the file's lock, so that two processes never make one twice and
  // nobody makes one that another already uses); afterwards it is taken as it is.
  Instrument::Memory Section(int index, const std::function<void(Instrument::Memory fresh)>& make);
  // Whether a section holds an instrument yet.
  bool Made(int index) const;

 private:
  SimState(std::string path, int fd, uint8_t* map) : path_(std::move(path)), fd_(fd), map_(map) {}
  uint8_t* SectionStart(int index) const;

  std::string path_;
  int fd_ = -1;
  uint8_t* map_ = nullptr;  // kSimStateFileSize bytes, shared with the file
};

}  // namespace qx14::sim

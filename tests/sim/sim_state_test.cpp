// QX14_SIM_STATE: the simulated instruments' memory outlives the rig and the process, a process
// killed mid-run leaves its last write, two processes keep to their own instruments, and a file
// that is not a state file is refused and left as it was.

#include "sim/sim_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/commands.h"
#include "sim/sim_rig.h"
#include "sim/sim_settings.h"
#include "tests/support/param_name.h"
#include "tests/support/test_home.h"

namespace qx14::sim {
namespace {

using Variables = std::map<std::string, std::string>;

constexpr char kState[] = "QX14_SIM_STATE";
constexpr char kInstruments[] = "QX14_SIM_INSTRUMENTS";
constexpr char kVersion[] = "QX14_SIM_VERSION";
constexpr char kLatency[] = "QX14_SIM_LATENCY_US";

// Bounds every wait for a child process.
constexpr int kWaitMs = 60'000;

std::string PathIn(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(qx14::testing::PrivateHome()) / "sim-state";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / name;
  std::filesystem::remove(path);
  return path.string();
}

// ReadSimSettings on these variables alone; `error` gets its refusal.
std::optional<SimSettings> ReadFrom(const Variables& variables, std::string* error) {
  return ReadSimSettings(
      [&variables](const char* name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
      },
      error);
}

SimSettings Read(const Variables& variables) {
  std::string error;
  const std::optional<SimSettings> read = ReadFrom(variables, &error);
  EXPECT_TRUE(read.has_value()) << error;
  return read.value_or(SimSettings{});
}

std::string Refusal(const Variables& variables) {
  std::string error;
  EXPECT_FALSE(ReadFrom(variables, &error).has_value());
  return error;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Report = std::array<uint8_t, kSimReportSize>;

// The host's side, as the tool sends them: a command report and one read of its answer.
void Send(Instrument& inst, uint8_t code, std::initializer_list<uint8_t> args) {
  Report r{};
  int i = 1;
  for (uint8_t a : args) r[i++] = a;
  r[18] = code;
  ASSERT_TRUE(inst.SetFeature(r.data(), kSimReportSize));
  Report reply{};
  ASSERT_TRUE(inst.GetFeature(reply.data(), kSimReportSize));
}
void WriteCell(Instrument& inst, uint16_t cell, uint8_t value) {
  Send(inst, cmdWriteCell, {static_cast<uint8_t>(cell >> 8), static_cast<uint8_t>(cell & 0xFF), value});
}
// Fills the page buffer with `value` and commits it as page `page`.
void WritePage(Instrument& inst, uint8_t page, uint8_t value) {
  for (int offset = 0; offset < kSimPageSize; offset += 16) {
    Report r{};
    r[1] = static_cast<uint8_t>(offset);
    for (int k = 0; k < 16; ++k) r[2 + k] = value;
    r[18] = cmdLoadChunk;
    ASSERT_TRUE(inst.SetFeature(r.data(), kSimReportSize));
  }
  Send(inst, cmdCommitPage, {page, kCommitMarker});
}

// What an instrument holds: all its cells and its flash.
struct Memory {
  std::vector<uint8_t> cells, flash;
  bool operator==(const Memory&) const = default;
};
Memory Of(const Instrument& inst) {
  Memory m;
  for (int a = 0; a < kSimCellCount; ++a) m.cells.push_back(inst.Cell(static_cast<uint16_t>(a)));
  m.flash.assign(inst.Flash().begin(), inst.Flash().end());
  return m;
}
Memory Factory() { return Of(Instrument()); }

// Where two memories differ first, for a message.
std::string FirstDifference(const Memory& a, const Memory& b) {
  for (size_t i = 0; i < a.cells.size(); ++i)
    if (a.cells[i] != b.cells[i])
      return "cell " + std::to_string(i) + ": " + std::to_string(a.cells[i]) + " against " + std::to_string(b.cells[i]);
  for (size_t i = 0; i < a.flash.size(); ++i)
    if (a.flash[i] != b.flash[i]) return "flash byte " + std::to_string(i);
  return "none";
}

// ---- Across rigs -------------------------------------------------------------------------------

struct KeptCase {
  const char* name;
  bool state;  // QX14_SIM_STATE set
  friend void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
};

class MemoryAcrossRigs : public ::testing::TestWithParam<KeptCase> {};

// What one rig wrote through the host side, the next one on the same file reads; without the
// variable a new rig starts from the factory as before. The other instrument stays as it was made.
TEST_P(MemoryAcrossRigs, IsKeptOnlyInAStateFile) {
  const std::string path = PathIn("across.state");
  Variables variables{{kInstruments, "2"}};
  if (GetParam().state) variables[kState] = path;

  Memory written;
  {
    SimRig rig(Read(variables));
    Instrument& second = rig.InstrumentAt(1);
    for (uint16_t cell : {uint16_t{0}, cellCapacitanceU, cellFirmwareValid, uint16_t{2047}, uint16_t{60000}})
      WriteCell(second, cell, 0x5A);
    WritePage(second, 7, 0x3C);
    written = Of(second);
  }
  SimRig again(Read(variables));
  ASSERT_EQ(again.InstrumentCount(), 2u);
  const Memory factory = Factory();
  ASSERT_NE(written, factory);
  EXPECT_EQ(Of(again.InstrumentAt(1)), GetParam().state ? written : factory)
      << FirstDifference(Of(again.InstrumentAt(1)), GetParam().state ? written : factory);
  EXPECT_EQ(Of(again.InstrumentAt(0)), factory) << FirstDifference(Of(again.InstrumentAt(0)), factory);
  EXPECT_EQ(std::filesystem::exists(path), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(Sim, MemoryAcrossRigs,
                         ::testing::Values(KeptCase{"StateFile", true}, KeptCase{"NoVariable", false}),
                         qx14::testing::RowName{});

// QX14_SIM_VERSION makes an instrument the file does not hold yet; one it holds keeps its own
// text, as written by its last update.
TEST(SimState, VersionTextGoesOnlyIntoANewInstrument) {
  const std::string path = PathIn("version.state");
  {
    SimRig rig(Read({{kState, path}, {kVersion, "D0.99"}}));
    EXPECT_EQ(rig.InstrumentAt(0).VersionText(), "D0.99");
    WriteCell(rig.InstrumentAt(0), cellVersionText + 4, '7');
  }
  SimRig rig(Read({{kState, path}, {kVersion, "X1.00"}, {kInstruments, "2"}}));
  EXPECT_EQ(rig.InstrumentAt(0).VersionText(), "D0.97");
  EXPECT_EQ(rig.InstrumentAt(1).VersionText(), "X1.00");
}

// ---- Processes ---------------------------------------------------------------------------------

void Tell(int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }

// Reads one byte from `fd` within the bounded wait; false on time-out or end.
bool ReadByte(int fd, char* c) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1 && ::read(fd, c, 1) == 1;
}

// Runs `body` in a child process that ends with _exit(0) (1 when a check failed there).
pid_t Fork(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The writes a process made before it was killed are in the file, nothing flushed them: exactly
// those, as the tool made them (cells and a committed page), and nothing of what came after.
TEST(SimState, AProcessKilledAfterItsWritesLeavesExactlyThem) {
  const std::string path = PathIn("killed.state");
  const Variables variables{{kState, path}};
  int done[2];
  int go[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = Fork([&] {
    ::close(done[0]);
    ::close(go[1]);
    SimRig rig(Read(variables));
    Instrument& inst = rig.InstrumentAt(0);
    WriteCell(inst, cellFirmwareValid, kFirmwareUpdating);
    WritePage(inst, 3, 0xA7);
    for (int a = 100; a < 110; ++a) WriteCell(inst, static_cast<uint16_t>(a), 0x11);
    Tell(done[1]);
    // Written only if the parent let it go on, which it never does.
    char c = 0;
    if (::read(go[0], &c, 1) == 1) WriteCell(inst, 200, 0x22);
    ::pause();
  });
  ASSERT_GT(child, 0);
  ::close(done[1]);
  ::close(go[0]);
  char c = 0;
  const bool wrote = ReadByte(done[0], &c);
  ::kill(child, SIGKILL);
  const int status = Wait(child);
  ::close(done[0]);
  ::close(go[1]);
  ASSERT_TRUE(wrote) << "the child did not make its writes";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  Memory expected = Factory();
  expected.cells[cellFirmwareValid] = kFirmwareUpdating;
  for (int i = 0; i < kSimPageSize; ++i) expected.flash[3 * kSimPageSize + i] = 0xA7;
  for (int a = 100; a < 110; ++a) expected.cells[a] = 0x11;
  SimRig rig(Read(variables));
  const Memory left = Of(rig.InstrumentAt(0));
  EXPECT_EQ(left, expected) << FirstDifference(left, expected);
}

// Two processes, each talking to its own instrument of the same file at once, as the children of
// qx14ctl --all do with the same variables: each section holds its own process's writes alone,
// whether made before the other process came (and made its instruments) or while it ran.
TEST(SimState, TwoProcessesAtOnceKeepToTheirOwnInstruments) {
  const std::string path = PathIn("two.state");
  const Variables variables{{kState, path}, {kInstruments, "2"}, {kVersion, "V0.01"}};
  constexpr int kRounds = 40;
  // Process k writes instrument k: first its version text and cells 0..1023, then in rounds cells
  // 1024..2047 and a flash page, each round another value.
  const auto first_value = [](int k) { return static_cast<uint8_t>(0x10 + k); };
  const auto round_value = [](int k, int round) { return static_cast<uint8_t>(0x40 * (k + 1) + round); };
  const auto run = [&](int k, int started, int go) {
    SimRig rig(Read(variables));
    Instrument& own = rig.InstrumentAt(static_cast<size_t>(k));
    for (int i = 0; i < kVersionTextLength; ++i)
      WriteCell(own, static_cast<uint16_t>(cellVersionText + i), static_cast<uint8_t>('A' + k));
    for (int a = 0; a < 1024; ++a)
      if (a < cellVersionText || a >= cellVersionText + kVersionTextLength)
        WriteCell(own, static_cast<uint16_t>(a), first_value(k));
    Tell(started);
    char c = 0;
    if (!ReadByte(go, &c)) return;
    for (int round = 0; round < kRounds; ++round) {
      for (int a = 1024; a < kSettingsCells; ++a) WriteCell(own, static_cast<uint16_t>(a), round_value(k, round));
      WritePage(own, static_cast<uint8_t>(10 + k), round_value(k, round));
    }
  };
  // The second process makes its rig only once the first has written its first part.
  int started[2][2];
  int go[2];
  for (auto& p : started) ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t first = Fork([&] { run(0, started[0][1], go[0]); });
  char c = 0;
  ASSERT_TRUE(ReadByte(started[0][0], &c));
  const pid_t second = Fork([&] { run(1, started[1][1], go[0]); });
  const bool second_started = ReadByte(started[1][0], &c);
  Tell(go[1]);
  Tell(go[1]);
  const int first_status = Wait(first);
  const int second_status = Wait(second);
  ASSERT_TRUE(second_started);
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status;
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0) << second_status;

  SimRig rig(Read(variables));
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    Memory expected = Factory();
    for (int a = 0; a < 1024; ++a) expected.cells[a] = first_value(k);
    for (int i = 0; i < kVersionTextLength; ++i) expected.cells[cellVersionText + i] = static_cast<uint8_t>('A' + k);
    for (int a = 1024; a < kSettingsCells; ++a) expected.cells[a] = round_value(k, kRounds - 1);
    for (int i = 0; i < kSimPageSize; ++i) expected.flash[(10 + k) * kSimPageSize + i] = round_value(k, kRounds - 1);
    const Memory left = Of(rig.InstrumentAt(static_cast<size_t>(k)));
    EXPECT_EQ(left, expected) << FirstDifference(left, expected);
  }
}

// ---- Files that are not ours -------------------------------------------------------------------

// A header like ours with one field changed, in a file of the right size.
std::string OurFileWith(const std::function<void(std::string&)>& change) {
  std::string bytes(kSimStateFileSize, '\0');
  std::memcpy(bytes.data(), kSimStateMagic, sizeof kSimStateMagic);
  const uint32_t version = kSimStateVersion;
  const uint32_t sections = kSimStateSections;
  const uint64_t section_size = kSimStateSectionSize;
  std::memcpy(bytes.data() + 8, &version, 4);
  std::memcpy(bytes.data() + 12, &sections, 4);
  std::memcpy(bytes.data() + 16, &section_size, 8);
  change(bytes);
  return bytes;
}

struct ForeignCase {
  const char* name;
  std::string contents;
  std::string why;  // in the refusal's brackets
  friend void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }
};

class ForeignFile : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignFile, IsRefusedAndLeftAsItWas) {
  const ForeignCase& c = GetParam();
  const std::string path = PathIn("foreign");
  {
    std::ofstream out(path, std::ios::binary);
    out << c.contents;
  }
  const std::string error = Refusal({{kState, path}});
  EXPECT_EQ(error, "QX14_SIM_STATE: '" + path + "' — не файл памяти имитатора (" + c.why + "); файл не изменён");
  EXPECT_TRUE(Contents(path) == c.contents) << "the file was changed";
}

const std::string kSize = std::to_string(kSimStateFileSize);

INSTANTIATE_TEST_SUITE_P(
    Sim, ForeignFile,
    ::testing::Values(ForeignCase{"Text", "notes\n", "размер 6 байт вместо " + kSize},
                      ForeignCase{"OneByteShort", OurFileWith([](std::string& b) { b.pop_back(); }),
                                  "размер " + std::to_string(kSimStateFileSize - 1) + " байт вместо " + kSize},
                      ForeignCase{"OtherMagic", OurFileWith([](std::string& b) { b[0] = 'q'; }), "другой заголовок"},
                      ForeignCase{"RightSizeOtherBytes", std::string(kSimStateFileSize, '\x5A'), "другой заголовок"},
                      ForeignCase{"OtherVersion", OurFileWith([](std::string& b) { b[8] = 2; }), "версия 2 вместо 1"},
                      ForeignCase{"OtherSections", OurFileWith([](std::string& b) { b[12] = 16; }),
                                  "16 разделов по " + std::to_string(kSimStateSectionSize) + " байт вместо 32 по " +
                                      std::to_string(kSimStateSectionSize)}),
    qx14::testing::RowName{});

TEST(SimState, WhatIsNoRegularFileIsRefused) {
  const std::string fifo = PathIn("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Refusal({{kState, fifo}}), "QX14_SIM_STATE: '" + fifo + "' — не обычный файл; файл не изменён");
  const std::string folder = PathIn("folder");
  std::filesystem::create_directory(folder);
  EXPECT_EQ(Refusal({{kState, folder}}), "QX14_SIM_STATE: не удалось открыть '" + folder + "': Is a directory");
  const std::string nowhere = PathIn("missing") + "/x.state";
  EXPECT_EQ(Refusal({{kState, nowhere}}),
            "QX14_SIM_STATE: не удалось открыть '" + nowhere + "': No such file or directory");
}

// An empty file (made by mktemp, say) becomes a state file; so does one of the right size whose
// header was never written (its maker was killed between the two).
TEST(SimState, AnEmptyOrUnwrittenFileIsMadeOurs) {
  for (const std::string& contents : {std::string(), std::string(kSimStateFileSize, '\0')}) {
    SCOPED_TRACE(contents.size());
    const std::string path = PathIn("empty.state");
    {
      std::ofstream out(path, std::ios::binary);
      out << contents;
    }
    {
      SimRig rig(Read({{kState, path}}));
      WriteCell(rig.InstrumentAt(0), 5, 0x99);
    }
    EXPECT_EQ(std::filesystem::file_size(path), kSimStateFileSize);
    SimRig rig(Read({{kState, path}}));
    EXPECT_EQ(rig.InstrumentAt(0).Cell(5), 0x99);
  }
}

// The file is opened last: a bad value of another variable leaves no file behind.
TEST(SimState, NoFileIsMadeWhenAnotherValueIsBad) {
  const std::string path = PathIn("never.state");
  EXPECT_NE(Refusal({{kState, path}, {kLatency, "-1"}}).find("QX14_SIM_LATENCY_US"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qx14::sim

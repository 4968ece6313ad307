// Opening the QX14_RECORD file: only a regular file is taken, never through a symlink, and
// nothing there can block the start (a FIFO without a reader, a device).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "device/recording.h"
#include "tests/support/param_name.h"

namespace qx14 {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct OpenCase {
  const char* name;
  // Makes what QX14_RECORD names, in `dir`, and returns its path; may open a FIFO's reader.
  std::function<std::string(const std::string& dir, int* reader)> setup;
  bool taken;
  const char* reason;  // in the error of a refused one
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

class RecordingOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(RecordingOpen, TakesOnlyARegularFile) {
  const OpenCase& c = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string d = dir.path().toStdString();
  const std::string target = d + "/target";  // where a symlink points
  int reader = -1;
  const std::string path = c.setup(d, &reader);
  const bool had_target = Exists(target);

  std::string error;
  std::unique_ptr<FileRecorder> recorder = FileRecorder::Open(path, &error);
  if (c.taken) {
    ASSERT_NE(recorder, nullptr) << error;
    recorder->Note("written");
    recorder.reset();
    EXPECT_NE(ReadText(path).find("# written\n"), std::string::npos);
  } else {
    EXPECT_EQ(recorder, nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // Nothing went past a symlink or into a FIFO.
  if (had_target) {
    EXPECT_EQ(ReadText(target), "before\n");
  } else {
    EXPECT_FALSE(Exists(target));
  }
  if (reader >= 0) {
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
  }
}

std::string Target(const std::string& d) {
  std::ofstream(d + "/target") << "before\n";
  return d + "/target";
}
std::string Symlink(const std::string& d) {
  const std::string path = d + "/traffic.rec";
  EXPECT_EQ(::symlink((d + "/target").c_str(), path.c_str()), 0);
  return path;
}
std::string Fifo(const std::string& d) {
  const std::string path = d + "/traffic.rec";
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    FileRecorder, RecordingOpen,
    ::testing::Values(
        OpenCase{"new_file", [](const std::string& d, int*) { return d + "/traffic.rec"; }, true, ""},
        OpenCase{"existing_file",
                 [](const std::string& d, int*) {
                   std::ofstream(d + "/traffic.rec") << "# earlier\n";
                   return d + "/traffic.rec";
                 },
                 true, ""},
        OpenCase{"symlink_to_a_file",
                 [](const std::string& d, int*) {
                   Target(d);
                   return Symlink(d);
                 },
                 false, "symbolic link"},
        OpenCase{"dangling_symlink", [](const std::string& d, int*) { return Symlink(d); }, false, "symbolic link"},
        // Nobody reads it: an open for writing would wait for a reader for ever.
        OpenCase{"fifo_without_reader", [](const std::string& d, int*) { return Fifo(d); }, false,
                 "not a regular file"},
        OpenCase{"fifo_with_reader",
                 [](const std::string& d, int* reader) {
                   const std::string path = Fifo(d);
                   *reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                   EXPECT_GE(*reader, 0);
                   return path;
                 },
                 false, "not a regular file"},
        OpenCase{"folder",
                 [](const std::string& d, int*) {
                   EXPECT_EQ(::mkdir((d + "/traffic.rec").c_str(), 0700), 0);
                   return d + "/traffic.rec";
                 },
                 false, "Is a directory"},
        OpenCase{"device_node", [](const std::string&, int*) { return std::string("/dev/null"); }, false,
                 "not a regular file"}),
    qx14::testing::RowName());

}  // namespace
}  // namespace qx14

// Reading a settings backup back: every refusal with the line it names, what an editor or a copy
// may leave (each read back to the cells the tool saved), files that are no regular file, and the
// identity a backup's name carries, checked against the names the backup itself gives.
#include "service/backup_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTime>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "service/backup.h"
#include "tests/service/service_fixture.h"

namespace qx14::svctest {
namespace {

namespace fs = std::filesystem;
using R = BackupFileRefusal;

// Builds backup texts in memory from a fixed cell pattern, damages them one way at a time, and
// checks what ParseBackupFile, ReadBackupFile and BackupFileIdentity return for them. The helpers
// build on one another: Pattern gives a cell's value, PatternLine turns sixteen of them into a
// line, and PatternLines, FileOf and WithLine join lines into a whole file. PatternCells holds the
// same values as cells, so a parsed result can be compared without going through text. The two
// ServiceTest fixtures start instead from a file that the session itself saved, which ties the
// reader to the writer. Reads from disk use a temporary folder that goes away with its test.
const char kMark[] = "\xEF\xBB\xBF";

// Cell values that differ from line to line and from their address.
uint8_t Pattern(int address) { return static_cast<uint8_t>(address * 37 + 11 + (address >> 8)); }

// Line k (from 0) of a file of the pattern, without its line end.
std::string PatternLine(int k) {
  // The digits are upper case as in the files the tool writes; lower case is tried separately
  // through Lower.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string line;
  for (int i = 0; i < 16; ++i) {
    const uint8_t v = Pattern(k * 16 + i);
    line += kDigits[v >> 4];
    line += kDigits[v & 0x0F];
  }
  return line;
}

// Lines `from`..`to` - 1 of the pattern, each with `eol`.
std::string PatternLines(int from, int to, const char* eol = "\r\n") {
  std::string text;
  for (int k = from; k < to; ++k) text += PatternLine(k) + eol;
  return text;
}

// The line end is added after the last line too, so the entries must come without one of their
// own.
std::string FileOf(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string text;
  for (const std::string& line : lines) text += line + eol;
  return text;
}

std::vector<std::string> PatternLineList() {
  std::vector<std::string> lines;
  for (int k = 0; k < kBackupLines; ++k) lines.push_back(PatternLine(k));
  return lines;
}

// The pattern's 128 lines with line `line` (from 1) replaced by `text`.
std::string WithLine(int line, const std::string& text) {
  std::vector<std::string> lines = PatternLineList();
  // `line` is counted from 1 as in the messages and must lie in 1..128, since the index is not
  // checked. The replacement may have any length: the other lines keep their text and their
  // numbers.
  lines[static_cast<std::size_t>(line - 1)] = text;
  return FileOf(lines);
}

BackupCells PatternCells() {
  BackupCells cells{};
  // Uses the same Pattern as the text helpers but no hex digits, so an error in splitting a byte
  // into digits cannot hide on both sides of the comparison.
  for (int a = 0; a < kSettingsCells; ++a) cells[static_cast<std::size_t>(a)] = Pattern(a);
  return cells;
}

// Binary mode keeps the line ends as given. The result tells of the open and the write; the
// stream's buffer is flushed only when it closes on return.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BackupFileParse, ThePatternReadsBack) {
  const BackupFileContent content = ParseBackupFile(PatternLines(0, kBackupLines), "backup.hex");
  ASSERT_TRUE(content.ok()) << content.error;
  EXPECT_EQ(content.cells, PatternCells());
}

// Every refusal of the bytes, with the line it names and its text as the user reads it.
TEST(BackupFileParse, RefusesWithTheLineAndWhatIsWrong) {
  struct Case {
    const char* what;
    std::string bytes;
    R refusal;
    // Counted from 1; 0 when the refusal concerns the file as a whole, such as an empty or an
    // oversized one.
    int line;
    // Counted from 1 in bytes, not characters; 0 when no single place is at fault. A Cyrillic
    // letter put at index 4 is reported at 5, with its first UTF-8 byte 0xD0.
    int column;
    std::string text;
  };
  // 128 lines of 32 digits and a two-byte line end: 4352 bytes, 256 below the limit of 4608. Seven
  // more lines make 4590 and still reach the line count check, while the text doubled makes 8704
  // and is refused for its size.
  const std::string full = PatternLines(0, kBackupLines);
  const std::string lf = PatternLines(0, kBackupLines, "\n");
  // With no line feed anywhere the parser sees one long line, so the first carriage return is
  // reported as a wrong digit at place 33.
  std::string cr_only = PatternLines(0, kBackupLines, "\r");
  const std::vector<Case> cases = {
      {"an empty file", "", R::Empty, 0, 0, "backup.hex: файл пуст"},
      {"a byte-order mark alone", kMark, R::Empty, 0, 0, "backup.hex: файл пуст"},
      {"one byte above the limit", std::string(kBackupFileReadLimit + 1, '0'), R::TooLarge, 0, 0,
       "backup.hex: файл слишком велик (больше 4608 байт)"},
      {"the lines again after the end", full + full, R::TooLarge, 0, 0,
       "backup.hex: файл слишком велик (больше 4608 байт)"},
      {"a line end alone", "\n", R::TooFewLines, 1, 0, "backup.hex: строка 1: конец файла, а нужно 128 строк"},
      {"127 lines", PatternLines(0, 127), R::TooFewLines, 128, 0,
       "backup.hex: строка 128: конец файла, а нужно 128 строк"},
      {"127 lines without the last line end", PatternLines(0, 126) + PatternLine(126), R::TooFewLines, 128, 0,
       "backup.hex: строка 128: конец файла, а нужно 128 строк"},
      {"100 lines and an empty one", PatternLines(0, 100) + "\r\n", R::TooFewLines, 101, 0,
       "backup.hex: строка 101: конец файла, а нужно 128 строк"},
      {"129 lines", full + PatternLine(0) + "\r\n", R::TooManyLines, 129, 0,
       "backup.hex: строка 129: лишняя, в файле настроек 128 строк"},
      {"129 lines without the last line end", full + PatternLine(0), R::TooManyLines, 129, 0,
       "backup.hex: строка 129: лишняя, в файле настроек 128 строк"},
      // Still below the size limit: said at its line.
      {"135 lines", full + PatternLines(0, 7), R::TooManyLines, 129, 0,
       "backup.hex: строка 129: лишняя, в файле настроек 128 строк"},
      {"two empty lines at the end", full + "\r\n\r\n", R::TooManyLines, 129, 0,
       "backup.hex: строка 129: лишняя, в файле настроек 128 строк"},
      {"two empty lines at the end, LF", lf + "\n\n", R::TooManyLines, 129, 0,
       "backup.hex: строка 129: лишняя, в файле настроек 128 строк"},
      {"a carriage return after the last line end", full + "\r", R::TooManyLines, 129, 0,
       "backup.hex: строка 129: лишняя, в файле настроек 128 строк"},
      {"a blank line after the last", full + " \r\n", R::TooManyLines, 129, 0,
       "backup.hex: строка 129: лишняя, в файле настроек 128 строк"},
      {"an empty line in the middle", PatternLines(0, 4) + "\r\n" + PatternLines(4, kBackupLines), R::LineLength, 5, 0,
       "backup.hex: строка 5: длина 0, нужно 32 знака"},
      {"a line of 31 digits", WithLine(7, PatternLine(6).substr(0, 31)), R::LineLength, 7, 0,
       "backup.hex: строка 7: длина 31, нужно 32 знака"},
      {"a last line of 34 digits", WithLine(128, PatternLine(127) + "00"), R::LineLength, 128, 0,
       "backup.hex: строка 128: длина 34, нужно 32 знака"},
      {"two lines run together", WithLine(2, PatternLine(1) + PatternLine(2)), R::LineLength, 2, 0,
       "backup.hex: строка 2: длина 64, нужно 32 знака"},
      {"a letter beyond F", WithLine(3, PatternLine(2).replace(9, 1, "G")), R::NotHexDigit, 3, 10,
       "backup.hex: строка 3, знак 10: 'G' — не шестнадцатеричная цифра"},
      {"a trailing blank", WithLine(1, PatternLine(0) + " "), R::NotHexDigit, 1, 33,
       "backup.hex: строка 1, знак 33: байт 0x20 — не шестнадцатеричная цифра"},
      {"a tab between the cells", WithLine(9, PatternLine(8).insert(2, "\t")), R::NotHexDigit, 9, 3,
       "backup.hex: строка 9, знак 3: байт 0x09 — не шестнадцатеричная цифра"},
      {"a zero byte", WithLine(64, std::string(1, '\0') + PatternLine(63).substr(1)), R::NotHexDigit, 64, 1,
       "backup.hex: строка 64, знак 1: байт 0x00 — не шестнадцатеричная цифра"},
      {"carriage returns alone as line ends", cr_only, R::NotHexDigit, 1, 33,
       "backup.hex: строка 1, знак 33: байт 0x0D — не шестнадцатеричная цифра"},
      {"a carriage return without its line feed at the end", PatternLines(0, 127) + PatternLine(127) + "\r",
       R::NotHexDigit, 128, 33, "backup.hex: строка 128, знак 33: байт 0x0D — не шестнадцатеричная цифра"},
      {"a byte-order mark on line 2", WithLine(2, kMark + PatternLine(1)), R::NotHexDigit, 2, 1,
       "backup.hex: строка 2, знак 1: байт 0xEF — не шестнадцатеричная цифра"},
      // The mark is not counted in the line's places.
      {"a wrong digit right after the mark", kMark + WithLine(1, "Z" + PatternLine(0).substr(1)), R::NotHexDigit, 1, 1,
       "backup.hex: строка 1, знак 1: 'Z' — не шестнадцатеричная цифра"},
      {"UTF-16", "\xFF\xFE" + full, R::NotHexDigit, 1, 1,
       "backup.hex: строка 1, знак 1: байт 0xFF — не шестнадцатеричная цифра"},
      {"a Cyrillic letter", WithLine(2, PatternLine(1).replace(4, 2, "А")), R::NotHexDigit, 2, 5,
       "backup.hex: строка 2, знак 5: байт 0xD0 — не шестнадцатеричная цифра"},
      {"an Intel HEX file", ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n", R::NotHexDigit, 1, 1,
       "backup.hex: строка 1, знак 1: ':' — не шестнадцатеричная цифра"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BackupFileContent content = ParseBackupFile(c.bytes, "backup.hex");
    // Checked apart from the text, because callers can act on the code and the place without
    // taking the message to pieces.
    EXPECT_EQ(content.refusal, c.refusal);
    EXPECT_EQ(content.line, c.line);
    EXPECT_EQ(content.column, c.column);
    EXPECT_EQ(content.error, c.text);
  }
}

// The message stays one line whatever the file's name holds, and maps back to the name.
TEST(BackupFileParse, TheFileIsNamedOnOneLine) {
  // Control bytes become \x and two hex digits, and a backslash is doubled. Without the doubling,
  // a name that really holds the four characters \x0a would read the same as one with a line feed.
  // UTF-8 letters stay as they are, as the next check shows.
  EXPECT_EQ(ParseBackupFile("", "a\nb\x1b[2J\\c.hex").error, "a\\x0ab\\x1b[2J\\\\c.hex: файл пуст");
  EXPECT_EQ(ParseBackupFile("", "Документы/qx14/D01.hex").error, "Документы/qx14/D01.hex: файл пуст");
}

// What an editor or a copy leaves of the file the tool wrote reads back to the instrument's cells.
class BackupFileReadBack : public ServiceTest {
 protected:
  void SetUp() override {
    // The cells are set before the session attaches and saves, so the file made below holds the
    // pattern. A failed ASSERT in SetUp keeps the test body from running on a half-made fixture.
    for (int a = 0; a < kSettingsCells; ++a) instrument.SetCell(static_cast<uint16_t>(a), Pattern(a));
    ASSERT_TRUE(folder.isValid());
    Attach();
    session.PollOnce();
    written = Path("written.hex");
    const BackupResult result = session.SaveSettingsBackupTo(QString::fromStdString(written));
    ASSERT_TRUE(result.saved) << result.failure.toStdString();
    bytes = ReadBytes(written);
    // 128 lines of 32 digits with CR LF, 34 bytes each. The tests cut this text at multiples of
    // 34, so another size would make their slices meaningless.
    ASSERT_EQ(bytes.size(), 4352u);
  }

  std::string Path(const char* name) const { return folder.filePath(QString::fromUtf8(name)).toStdString(); }

  // The expected values come from the simulated instrument and not from the saved file, so an
  // error in writing the file shows up as a difference.
  BackupCells InstrumentCells() const {
    BackupCells cells{};
    for (int a = 0; a < kSettingsCells; ++a)
      cells[static_cast<std::size_t>(a)] = instrument.Cell(static_cast<uint16_t>(a));
    return cells;
  }

  QTemporaryDir folder;
  std::string written;
  std::string bytes;  // as the tool wrote them
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, not inside it; otherwise turning "\n" into "\r\n"
  // would find its own line feed again and never end. `from` must not be empty, since an empty
  // string is found at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF. Digits and line ends pass through unchanged.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string WithoutLastLineEnd(std::string text) {
  // The line feed has to go first: in the other order a CR LF would keep its carriage return,
  // which the parser refuses as a wrong digit at place 33. At most one line end is removed.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

TEST_F(BackupFileReadBack, EveryAcceptedVariantGivesTheSavedCells) {
  // Confirms that the save left the cells as SetUp set them, before they serve as the expected
  // values below.
  ASSERT_EQ(InstrumentCells(), PatternCells());
  const std::string lf = Replaced(bytes, "\r\n", "\n");
  std::string mixed;
  for (int k = 0; k < kBackupLines; ++k)
    mixed += bytes.substr(static_cast<std::size_t>(k) * 34, 32) + (k % 2 ? "\n" : "\r\n");

  struct Variant {
    const char* what;
    std::string bytes;
  };
  // At most one empty line may follow the 128. The longest variant is 3 + 4352 + 2 = 4357 bytes,
  // which still fits under the read limit.
  const std::vector<Variant> variants = {
      {"as the tool wrote it", bytes},
      {"line feeds alone", lf},
      {"lower-case digits", Lower(bytes)},
      {"a byte-order mark", kMark + bytes},
      {"no line end after the last line", WithoutLastLineEnd(bytes)},
      {"line feeds alone, none after the last line", WithoutLastLineEnd(lf)},
      {"one empty line at the end", bytes + "\r\n"},
      {"line feeds alone and one empty line at the end", lf + "\n"},
      {"an empty line ended by a line feed alone", bytes + "\n"},
      {"both line ends", mixed},
      {"all at once", kMark + Lower(WithoutLastLineEnd(lf))},
      {"the longest", kMark + bytes + "\r\n"},
  };
  int n = 0;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    // Each variant is parsed from memory and then, below, read from a file of its own, so both
    // entry points must agree on the same bytes.
    const BackupFileContent parsed = ParseBackupFile(v.bytes, "backup.hex");
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.cells, InstrumentCells());

    const std::string path = Path(("variant-" + std::to_string(++n) + ".hex").c_str());
    ASSERT_TRUE(WriteBytes(path, v.bytes));
    const BackupFileContent read = ReadBackupFile(path);
    EXPECT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.cells, InstrumentCells());
  }
}

TEST_F(BackupFileReadBack, ASymbolicLinkToTheFileIsFollowed) {
  const std::string link = Path("link.hex");
  // Whether the file is regular must be judged by the link's target: a check of the link itself
  // would refuse this one. The same rule makes a link to a FIFO a FIFO among the refusals below.
  ASSERT_EQ(::symlink(written.c_str(), link.c_str()), 0);
  const BackupFileContent read = ReadBackupFile(link);
  EXPECT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.cells, InstrumentCells());
}

// A file's refusals before its lines: it cannot be opened, it is no regular file, it cannot be
// read, it is too large.
TEST(BackupFileRead, RefusesWhatIsNoBackupFile) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const auto path = [&](const char* name) { return folder.filePath(QString::fromUtf8(name)).toStdString(); };
  const std::string regular = path("regular.hex");
  ASSERT_TRUE(WriteBytes(regular, PatternLines(0, kBackupLines)));
  const std::string fifo = path("fifo.hex");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = path("fifo-link.hex");
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  const std::string dangling = path("dangling.hex");
  ASSERT_EQ(::symlink(path("gone.hex").c_str(), dangling.c_str()), 0);
  const std::string socket_path = path("socket.hex");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short array of fixed size. Strictly less leaves room for the terminating zero
  // that strcpy writes, so a long temporary path fails here instead of overrunning the array.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string large = path("large.hex");
  // 4352 + 4608 bytes. The added line feeds would be too many lines as well, so this also shows
  // that the size is judged first.
  ASSERT_TRUE(WriteBytes(large, PatternLines(0, kBackupLines) + std::string(kBackupFileReadLimit, '\n')));
  const std::string folder_path = folder.path().toStdString();

  struct Case {
    const char* what;
    std::string path;
    R refusal;
    std::string text;
  };
  // The system's own error text is asked for at run time, so the expectation follows the C library
  // and locale in use.
  const auto err = [](int error) { return std::string(std::strerror(error)); };
  const std::vector<Case> cases = {
      {"no such file", path("missing.hex"), R::CannotOpen,
       path("missing.hex") + ": не удалось открыть: " + err(ENOENT)},
      {"a file as a folder", regular + "/x.hex", R::CannotOpen,
       regular + "/x.hex: не удалось открыть: " + err(ENOTDIR)},
      {"a link to nothing", dangling, R::CannotOpen, dangling + ": не удалось открыть: " + err(ENOENT)},
      {"a folder", folder_path, R::NotRegular, folder_path + ": не обычный файл (папка)"},
      {"a FIFO", fifo, R::NotRegular, fifo + ": не обычный файл (именованный канал)"},
      {"a link to a FIFO", fifo_link, R::NotRegular, fifo_link + ": не обычный файл (именованный канал)"},
      {"a device", "/dev/null", R::NotRegular, "/dev/null: не обычный файл (устройство)"},
      {"a socket", socket_path, R::NotRegular, socket_path + ": не обычный файл (сокет)"},
      {"a file too large", large, R::TooLarge, large + ": файл слишком велик (больше 4608 байт)"},
      // A regular file whose first bytes cannot be read: the process's own memory at address 0.
      {"a read that fails", "/proc/self/mem", R::CannotRead, "/proc/self/mem: не удалось прочитать: " + err(EIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A FIFO with no writer must not hold the read: should it wait, a writer comes and goes to end it.
    auto pending = std::async(std::launch::async, [&] { return ReadBackupFile(c.path); });
    // The destructor of a future from std::async waits for its task, so merely reporting a read
    // that hangs would still hang the test. The task has to be brought to its end first.
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits";
      while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // With O_NONBLOCK the open does not wait: it fails while the FIFO has no reader. Once it
        // succeeds, opening and closing the writer releases a blocked reader with an end of file.
        // The loop repeats this until the read is done.
        const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
    }
    const BackupFileContent content = pending.get();
    EXPECT_EQ(content.refusal, c.refusal);
    // These refusals come before any line is looked at, so none may be named.
    EXPECT_EQ(content.line, 0);
    EXPECT_EQ(content.error, c.text);
  }
  ::close(sock);
}

TEST(BackupFileRead, AFileWithoutReadAccessIsNamedWithTheReason) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::string path = folder.filePath(QStringLiteral("locked.hex")).toStdString();
  ASSERT_TRUE(WriteBytes(path, PatternLines(0, kBackupLines)));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Permission bits do not hold root back, and then no refusal could be provoked. The question is
  // put after the chmod, because only then does the answer tell.
  if (::access(path.c_str(), R_OK) == 0) GTEST_SKIP() << "the file can be read all the same (run as root)";
  const BackupFileContent content = ReadBackupFile(path);
  EXPECT_EQ(content.refusal, R::CannotOpen);
  EXPECT_EQ(content.error, path + ": не удалось открыть: " + std::strerror(EACCES));
}

// The seed inputs of the fuzz target, and any input it once crashed on.
TEST(BackupFileParse, FuzzInputsAreReadOrRefusedAsNamed) {
  int files = 0;
  for (const char* root : {QX14_FUZZ_CORPUS_DIR, QX14_FUZZ_REGRESSIONS_DIR}) {
    const fs::path dir = fs::path(root) / "backup_file";
    // A missing folder is passed over, so either root may lack one; the count after the loops
    // catches the case where both do.
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      SCOPED_TRACE(e.path().string());
      ++files;
      const BackupFileContent content = ParseBackupFile(ReadBytes(e.path().string()), "f.hex");
      const std::string name = e.path().filename().string();
      // rfind with position 0 can only match at the start, so this asks whether the name begins
      // with the prefix. Files with neither prefix are held only to the rule below.
      if (name.rfind("valid-", 0) == 0) {
        EXPECT_TRUE(content.ok()) << content.error;
      } else if (name.rfind("refused-", 0) == 0) {
        EXPECT_FALSE(content.ok());
      }
      // Holds for every input whatever its name: an error text is there exactly when the content
      // was refused.
      EXPECT_EQ(content.ok(), content.error.empty());
    }
  }
  // Without this the test would pass having read nothing, for example with wrong folder paths.
  EXPECT_GT(files, 0);
}

// ---- The identity in a backup's name ----

const QString kHex34 = QStringLiteral("0102030405060708090A0B0C0D0E0F1011");

TEST(BackupFileIdentity, IsTheIdentityProperOfEveryNameTheBackupGives) {
  const std::vector<QString> identities = {
      QStringLiteral("D") + kHex34 + QStringLiteral("D1.45"),
      // A poll that stopped before the version text.
      QStringLiteral("D") + kHex34,
      // First letters from the answer + 65: a lower-case one, one the name filters, one beyond ASCII.
      QStringLiteral("i") + kHex34 + QStringLiteral("D1.45"),
      QStringLiteral("[") + kHex34 + QStringLiteral("D1.45"),
      QString(QChar(char16_t(320))) + kHex34 + QStringLiteral("D1.45"),
      // Version texts of any cell bytes, and one of hex digits.
      QStringLiteral("Z") + kHex34 + QString::fromLatin1("\x01/..\xff"),
      QStringLiteral("A") + kHex34 + QStringLiteral("12345"),
  };
  for (const QString& identity : identities) {
    // Try 1 adds no number, while later ones put "_2" or "_999" before ".hex"; the identity must
    // come out the same from each.
    for (int attempt : {1, 2, 999}) {
      const QString name = BackupFileName(identity, QTime(9, 5), QDate(2024, 12, 31), attempt);
      SCOPED_TRACE(name.toStdString());
      const std::optional<std::string> carried = BackupFileIdentity(QFile::encodeName(name).toStdString());
      ASSERT_TRUE(carried.has_value());
      // The name carries the filtered form: a first letter '[' or U+0140 comes back as '_', while
      // 'i' stays. The expected value therefore goes through SafeFileStem too, after the version
      // text has been cut off.
      EXPECT_EQ(*carried, SafeFileStem(identity.left(kIdentityProperLength)).toStdString());
      // Folders before the name, here with letters beyond ASCII, must not change the result.
      EXPECT_EQ(BackupFileIdentity(QFile::encodeName(QStringLiteral("/home/u/Документы/qx14/") + name).toStdString()),
                carried);
    }
  }
}

TEST(BackupFileIdentity, NamesWithoutOneCarryNone) {
  // Each name breaks one condition, or has no identity at all. The last has a complete identity,
  // but in the folder part, so the path must be cut down to its file name before the search.
  const std::vector<std::string> names = {
      "",
      "backup.hex",
      // What a backup is named while the identity is still empty.
      BackupFileName(QString(), QTime(9, 5), QDate(2024, 12, 31)).toStdString(),
      // One hex digit short.
      "D0102030405060708090A0B0C0D0E0F101.hex",
      "D0102030405060708090A0B0C0D0E0F101",
      // The tool writes upper-case hex digits.
      "D0102030405060708090a0b0c0d0e0f1011D1.45_0905_311224.hex",
      // No identity begins with a digit, a dot or a dash.
      "00102030405060708090A0B0C0D0E0F1011D1.45_0905_311224.hex",
      "-0102030405060708090A0B0C0D0E0F1011D1.45_0905_311224.hex",
      // An identity in a folder's name is not the file's.
      "D0102030405060708090A0B0C0D0E0F1011D1.45/backup.hex",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BackupFileIdentity(name), std::nullopt);
  }
}

// The backup the session saves for an instrument is named with the identity the file gives back.
class BackupFileIdentityOfSession : public ServiceTest {};

TEST_F(BackupFileIdentityOfSession, TheSavedFileCarriesTheInstrumentsIdentity) {
  struct Case {
    const char* what;
    // The identity's first letter is this answer + 65: 3 gives 'D', and 255 gives U+0140, which
    // becomes '_' in the file's name.
    uint8_t first_answer;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"the simulator's own", 3, "D1.45"},
      {"a first letter the name filters", 255, "D1.45"},
      {"a version text with a slash", 3, "D1/45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The answers must be in place before Attach and PollOnce, since the session's identity is
    // built from what the poll reads.
    instrument.info_bytes[0] = c.first_answer;
    instrument.SetVersionText(c.version);
    testing::RemoveBackupFolder();
    Attach();
    session.PollOnce();
    // One letter, 34 hex digits and five characters of version text. A shorter identity would mean
    // that the poll stopped early, and the comparison below would then prove less.
    ASSERT_EQ(session.DeviceIdentity.size(), 40);
    const BackupResult result = session.SaveSettingsBackup();
    ASSERT_TRUE(result.saved) << result.failure.toStdString();
    const std::optional<std::string> carried = BackupFileIdentity(QFile::encodeName(result.path).toStdString());
    ASSERT_TRUE(carried.has_value()) << result.path.toStdString();
    EXPECT_EQ(*carried, SafeFileStem(session.DeviceIdentity.left(kIdentityProperLength)).toStdString());
    // Ends this connection so that the next case attaches afresh and polls its own answers.
    Unplug();
  }
}

}  // namespace
}  // namespace qx14::svctest

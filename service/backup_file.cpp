#include "service/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace qx14 {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `text` with %1, %2, ... replaced by `args` in order.
std::string Fill(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' &&
        static_cast<std::size_t>(text[i + 1] - '1') < args.size()) {
      out += *(args.begin() + (text[i + 1] - '1'));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0x0F]; }

// The file's name on one line: control bytes as \xHH and the backslash doubled, as Printable()
// writes them, so that no name can break the line or move a terminal's cursor.
std::string Shown(std::string_view file) {
  std::string out;
  out.reserve(file.size());
  for (const char c : file) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += "0123456789abcdef"[byte >> 4];
      out += "0123456789abcdef"[byte & 0x0F];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

BackupFileContent Refused(BackupFileRefusal refusal, int line, std::string error, int column = 0) {
  BackupFileContent content;
  content.refusal = refusal;
  content.line = line;
  content.column = column;
  content.error = std::move(error);
  return content;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string ErrorText(int error) { return std::strerror(error); }

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return kTextBackupFileFolder;
  if (S_ISFIFO(mode)) return kTextBackupFileFifo;
  if (S_ISSOCK(mode)) return kTextBackupFileSocket;
  return kTextBackupFileDevice;
}

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

BackupFileContent ParseBackupFile(std::string_view bytes, std::string_view file) {
  const std::string shown = Shown(file);
  if (bytes.size() > kBackupFileReadLimit) {
    return Refused(BackupFileRefusal::TooLarge, 0,
                   Fill(kTextBackupFileTooLarge, {shown, std::to_string(kBackupFileReadLimit)}));
  }
  // A byte-order mark an editor put in front: not counted in line 1's places.
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
  if (bytes.empty()) return Refused(BackupFileRefusal::Empty, 0, Fill(kTextBackupFileEmpty, {shown}));

  BackupFileContent content;
  int line = 0;
  int filled = 0;  // lines of cells read
  while (!bytes.empty()) {
    ++line;
    // A line ends at "\n" (a "\r" before it belongs to the line end), or at the end of the file.
    const std::size_t end = bytes.find('\n');
    const bool last = end == std::string_view::npos || end + 1 == bytes.size();
    std::string_view text = bytes.substr(0, end);
    if (end != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);

    // One empty line at the end, as an editor may leave it; before line 128 the file ends early
    // there, it has no short line.
    if (text.empty() && last) break;
    if (line > kBackupLines) {
      return Refused(BackupFileRefusal::TooManyLines, line,
                     Fill(kTextBackupFileTooManyLines, {shown, std::to_string(line)}));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (DigitValue(text[i]) >= 0) continue;
      const auto byte = static_cast<unsigned char>(text[i]);
      const std::string what = byte > 0x20 && byte < 0x7F
                                   ? "'" + std::string(1, text[i]) + "'"
                                   : Fill(kTextBackupFileByte, {std::string{HexDigit(byte >> 4), HexDigit(byte)}});
      const int column = static_cast<int>(i) + 1;
      return Refused(BackupFileRefusal::NotHexDigit, line,
                     Fill(kTextBackupFileNotHexDigit, {shown, std::to_string(line), std::to_string(column), what}),
                     column);
    }
    if (text.size() != kBackupLineDigits) {
      return Refused(BackupFileRefusal::LineLength, line,
                     Fill(kTextBackupFileLineLength, {shown, std::to_string(line), std::to_string(text.size())}));
    }
    for (int i = 0; i < kBackupLineDigits / 2; ++i) {
      content.cells[static_cast<std::size_t>((line - 1) * 16 + i)] =
          static_cast<uint8_t>(DigitValue(text[2 * i]) << 4 | DigitValue(text[2 * i + 1]));
    }
    ++filled;
  }
  if (filled < kBackupLines) {
    return Refused(BackupFileRefusal::TooFewLines, filled + 1,
                   Fill(kTextBackupFileTooFewLines, {shown, std::to_string(filled + 1)}));
  }
  return content;
}

BackupFileContent ReadBackupFile(const std::string& path) {
  const std::string shown = Shown(path);
  const auto cannot = [&](BackupFileRefusal refusal, const char* text, int error) {
    return Refused(refusal, 0, Fill(text, {shown, ErrorText(error)}));
  };
  const auto not_regular = [&](mode_t mode) {
    return Refused(BackupFileRefusal::NotRegular, 0, Fill(kTextBackupFileNotRegular, {shown, KindOf(mode)}));
  };

  // Looked at before the open, so that no device is opened (a tape would rewind, a modem hang up).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return cannot(BackupFileRefusal::CannotOpen, kTextBackupFileCannotOpen, errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  // O_NONBLOCK: if a FIFO took the file's place meanwhile, the open does not wait for its writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cannot(BackupFileRefusal::CannotOpen, kTextBackupFileCannotOpen, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd);
    return S_ISREG(st.st_mode) ? cannot(BackupFileRefusal::CannotOpen, kTextBackupFileCannotOpen, error)
                               : not_regular(st.st_mode);
  }

  // One byte more than the limit tells a file that is too large.
  std::string bytes(kBackupFileReadLimit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return cannot(BackupFileRefusal::CannotRead, kTextBackupFileCannotRead, error);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return ParseBackupFile(bytes, path);
}

std::optional<std::string> BackupFileIdentity(std::string_view name) {
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() < static_cast<std::size_t>(kIdentityProperLength)) return std::nullopt;
  // The identity's first character is a letter, or '_' where the name filtered it out; the 34
  // hex digits after it are never filtered.
  const char first = name[0];
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return std::nullopt;
  for (int i = 1; i < kIdentityProperLength; ++i) {
    if (!IsUpperHexDigit(name[static_cast<std::size_t>(i)])) return std::nullopt;
  }
  return std::string(name.substr(0, kIdentityProperLength));
}

}  // namespace qx14

// libFuzzer target: the backup file parser takes any bytes (a file a user hands in). A refusal is
// one line naming the file, and its line where it names one; a file it reads holds exactly the
// cells its digits say, and writes back as the tool writes it to the same cells.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/backup_file.h"

namespace {

constexpr std::string_view kFile = "f.hex";

bool Refuses(qx14::BackupFileRefusal refusal) { return refusal != qx14::BackupFileRefusal::None; }

bool NamesALine(qx14::BackupFileRefusal refusal) {
  using R = qx14::BackupFileRefusal;
  return refusal == R::TooFewLines || refusal == R::TooManyLines || refusal == R::LineLength ||
         refusal == R::NotHexDigit;
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const qx14::BackupFileContent content = qx14::ParseBackupFile(bytes, kFile);

  if (Refuses(content.refusal)) {
    const std::string& e = content.error;
    if (e.rfind(std::string(kFile) + ": ", 0) != 0 || e.find('\n') != std::string::npos) __builtin_trap();
    if (NamesALine(content.refusal)) {
      if (content.line < 1 || content.line > qx14::kBackupLines + 1) __builtin_trap();
      if (e.find("строка " + std::to_string(content.line)) == std::string::npos) __builtin_trap();
    } else if (content.line != 0) {
      __builtin_trap();
    }
    if ((content.refusal == qx14::BackupFileRefusal::NotHexDigit) != (content.column > 0)) __builtin_trap();
    return 0;
  }

  if (!content.error.empty() || size > qx14::kBackupFileMaxBytes) __builtin_trap();
  // Every hex digit of the input, in order, is one half of a cell.
  std::size_t next = 0;
  for (const char c : bytes) {
    const int d = Digit(c);
    if (d < 0) continue;
    if (next >= 2 * content.cells.size()) __builtin_trap();
    const uint8_t cell = content.cells[next / 2];
    if ((next % 2 == 0 ? cell >> 4 : cell & 0x0F) != d) __builtin_trap();
    ++next;
  }
  if (next != 2 * content.cells.size()) __builtin_trap();

  std::string again;
  for (std::size_t i = 0; i < content.cells.size(); ++i) {
    again += "0123456789ABCDEF"[content.cells[i] >> 4];
    again += "0123456789ABCDEF"[content.cells[i] & 0x0F];
    if (i % 16 == 15) again += "\r\n";
  }
  const qx14::BackupFileContent reread = qx14::ParseBackupFile(again, kFile);
  if (!reread.ok() || reread.cells != content.cells) __builtin_trap();
  return 0;
}

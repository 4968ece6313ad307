#pragma once
// Reading a settings backup back (service/backup.cpp writes them): 128 lines of 32 hex digits,
// line k holding cells 16k..16k+15, each line ended by "\r\n". What an editor or a copy may leave
// passes too: "\n" alone, lower-case digits, a UTF-8 byte-order mark, no line end after the last
// line, one empty line at the end. Anything else is refused with one line that names the file,
// the line and what is wrong. No Qt: the parser takes bytes from outside and is built on its own
// for fuzzing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/commands.h"

namespace qx14 {

using BackupCells = std::array<uint8_t, kSettingsCells>;

inline constexpr int kBackupLines = kSettingsCells / 16;  // 128
inline constexpr int kBackupLineDigits = 32;
// The longest file that can pass: a byte-order mark, every line with "\r\n", one empty line.
inline constexpr std::size_t kBackupFileMaxBytes = 3 + kBackupLines * (kBackupLineDigits + 2) + 2;
// What is read of a file at most, and the size above which a file is refused whole. A little more
// than the longest file that passes, so that one a few lines or blanks too long is still refused
// at its line.
inline constexpr std::size_t kBackupFileReadLimit = 4608;

// The characters of a backup file's name that carry the instrument's identity proper: its first
// 35, a letter (or '_' where the name filtered it out) and 34 upper-case hex digits. The version
// text that follows them in a name is the firmware's, not the instrument's.
inline constexpr int kIdentityProperLength = 35;

enum class BackupFileRefusal {
  None,
  CannotOpen,    // no such file, no access, ...
  NotRegular,    // a folder, a FIFO, a device, a socket
  CannotRead,    // read() failed
  Empty,         // nothing, or a byte-order mark alone
  TooLarge,      // more than kBackupFileReadLimit bytes
  TooFewLines,   // the file ends before line 128
  TooManyLines,  // a line 129 that is not one empty line at the end
  LineLength,    // a line of hex digits that is not 32 long
  NotHexDigit,   // a byte in a line that is no hex digit
};

// A backup file read back: its cells, or why it is refused.
struct BackupFileContent {
  BackupFileRefusal refusal = BackupFileRefusal::None;
  // The line the refusal names, from 1; 0 when it is about the whole file.
  int line = 0;
  // For NotHexDigit: the byte's place in its line, from 1 (a byte-order mark is not counted).
  int column = 0;
  // One line in UTF-8, "<file>: <what>" (see the texts below), for the caller to say behind its
  // own prefix; empty when read. Control characters in the file's name are written as \xHH and
  // a backslash as two, as Printable() writes them.
  std::string error;
  BackupCells cells{};  // when read

  bool ok() const { return refusal == BackupFileRefusal::None; }
};

// The texts of the refusals; %1 is the file as named by the caller.
inline const char kTextBackupFileCannotOpen[] = "%1: не удалось открыть: %2";
// %2 is one of the kinds below.
inline const char kTextBackupFileNotRegular[] = "%1: не обычный файл (%2)";
inline const char kTextBackupFileFolder[] = "папка";
inline const char kTextBackupFileFifo[] = "именованный канал";
inline const char kTextBackupFileDevice[] = "устройство";
inline const char kTextBackupFileSocket[] = "сокет";
inline const char kTextBackupFileCannotRead[] = "%1: не удалось прочитать: %2";
inline const char kTextBackupFileEmpty[] = "%1: файл пуст";
inline const char kTextBackupFileTooLarge[] = "%1: файл слишком велик (больше %2 байт)";
inline const char kTextBackupFileTooFewLines[] = "%1: строка %2: конец файла, а нужно 128 строк";
inline const char kTextBackupFileTooManyLines[] = "%1: строка %2: лишняя, в файле настроек 128 строк";
inline const char kTextBackupFileLineLength[] = "%1: строка %2: длина %3, нужно 32 знака";
// %4 is the character in quotes when it is a visible ASCII one, else its byte (kTextBackupFileByte).
inline const char kTextBackupFileNotHexDigit[] = "%1: строка %2, знак %3: %4 — не шестнадцатеричная цифра";
inline const char kTextBackupFileByte[] = "байт 0x%1";

// The cells `bytes` hold, or why they are no backup file. `file` names the file in the text.
BackupFileContent ParseBackupFile(std::string_view bytes, std::string_view file);

// Reads the backup file at `path` (in the file system's encoding, as QFile::encodeName gives it; a
// symbolic link is followed) and parses it, reading at most
// kBackupFileReadLimit + 1 bytes. Anything but a regular file is refused before it is opened, and
// again after (it may have been replaced meanwhile): the open does not wait for a FIFO's writer.
BackupFileContent ReadBackupFile(const std::string& path);

// The identity proper that a backup file's name carries (its first kIdentityProperLength
// characters, the folders of a path left out), or none when the name does not begin with one.
// It matches an instrument whose SafeFileStem(DeviceIdentity.left(kIdentityProperLength)) is the
// same.
std::optional<std::string> BackupFileIdentity(std::string_view name);

}  // namespace qx14

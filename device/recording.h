#pragma once
// Recordings of the feature-report traffic: one text line per transfer, written as it happens,
// and read back to serve a recording as the instrument. No Qt, no device: the parser takes
// bytes from outside and is built on its own for fuzzing.
//
// Format (one item per line, '\n' or "\r\n" ends a line):
//   # free text                      a comment; "# key: value" is a header the reader keeps
//   +12.345678 SET 00 14 03 ... ok   a transfer: time since start (optional), SET or GET, the
//                                    report bytes in hex (report ID first; for GET what came
//                                    back), then "ok", "fail", "fail: <reason>" or
//                                    "error: <reason>" (a platform error was raised)
//   skip 7480 fnv1a64=0123456789abcdef
//                                    stands for 7480 transfers that were all "ok", of which only
//                                    a digest is kept: FNV-1a (64 bit) over their lines without
//                                    time and reason, each with its '\n'
// Empty lines are allowed. Times are kept but never compared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx14 {

enum class TransferDirection { Set, Get };
enum class TransferResult { Ok, Fail, Error };

inline constexpr std::size_t kMaxRecordedBytes = 4096;
inline constexpr char kRecordingFormatLine[] = "# qx14 recording 1";

struct RecordedTransfer {
  TransferDirection direction = TransferDirection::Set;
  std::vector<uint8_t> bytes;
  TransferResult result = TransferResult::Ok;
  std::string reason;  // after "fail: " or "error: "; may be empty for a fail
  double seconds = -1;  // time since start; negative when the line has none
};

struct RecordingItem {
  enum Kind { Transfer, Skip } kind = Transfer;
  int line = 0;  // 1-based line in the text
  RecordedTransfer transfer;
  uint64_t skip_count = 0;
  uint64_t skip_digest = 0;
};

struct RecordingHeader {
  int line = 0;
  std::string key;
  std::string value;
  std::size_t before_item = 0;  // index of the first item after this header
};

struct Recording {
  std::vector<RecordingHeader> headers;
  std::vector<RecordingItem> items;
};

// Parses a whole recording. False with "line N: what" in `error` on the first bad line.
bool ParseRecording(std::string_view text, Recording* out, std::string* error);

// The line of one transfer, without '\n'. `seconds` < 0 leaves the time out.
std::string FormatTransfer(const RecordedTransfer& t);
// The text a skip digest covers for one transfer: direction, bytes and outcome (no time, no reason).
std::string DigestText(TransferDirection direction, const uint8_t* bytes, std::size_t size, TransferResult result);
inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
uint64_t Fnv1a64(uint64_t hash, std::string_view text);

const char* DirectionName(TransferDirection d);

// Where the HID layer reports each transfer (installed process-wide, see SetTransferRecorder).
class TransferRecorder {
 public:
  virtual ~TransferRecorder() = default;
  virtual void Record(TransferDirection direction, const uint8_t* bytes, int size, TransferResult result,
                      const std::string& reason) = 0;
  // A comment line; a note that begins with "action: " says what the next transfers belong to.
  virtual void Note(const std::string& text) = 0;
};

// Appends to a file, one write(2) per line, so that a crash keeps every line written before it.
// The file is made with mode 0644 under the user's umask; nothing beyond the user's rights.
// Why a recording's file was refused: the call, the path and the reason.
struct RecordingRefusal {
  enum class Why { SymbolicLink, NotRegularFile, SystemError };
  std::string call;  // "open", "fstat", "fcntl"
  std::string path;
  Why why = Why::SystemError;
  int error = 0;  // errno of a SystemError
  // "open <path>: <reason>", in English for the diagnostics.
  std::string Text() const;
};

class FileRecorder : public TransferRecorder {
 public:
  // nullptr and why in `refusal` if the file cannot be opened for appending. Only a regular file
  // is taken: never through a symlink, and a FIFO or a device is refused without blocking.
  static std::unique_ptr<FileRecorder> Open(const std::string& path, RecordingRefusal* refusal);
  // The same with the refusal's Text() in `error`.
  static std::unique_ptr<FileRecorder> Open(const std::string& path, std::string* error);
  ~FileRecorder() override;
  FileRecorder(const FileRecorder&) = delete;
  FileRecorder& operator=(const FileRecorder&) = delete;

  void Record(TransferDirection direction, const uint8_t* bytes, int size, TransferResult result,
              const std::string& reason) override;
  // Action notes are held until the next transfer, so that a poll tick that sends nothing
  // leaves no line; other notes are written at once.
  void Note(const std::string& text) override;

 private:
  explicit FileRecorder(int fd);
  void WriteLine(std::string line);
  double Elapsed() const;

  int fd_;
  int64_t start_ns_;
  std::string pending_action_;
  bool failed_ = false;
};

}  // namespace qx14

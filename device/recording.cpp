#include "device/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qx14 {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cuts the next blank-separated token off `rest`; an empty result means the end of the line. Only
// ' ' separates, so a tab stays inside a token. The result points into the caller's text and
// copies nothing.
std::string_view NextToken(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find(' ');
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return token;
}

bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + digit can neither wrap nor pass max. With max
    // 4294967295 and v 429496729, digit 5 passes and digit 6 is refused, as (max - 6) / 10 is
    // 429496728. A max below 9 would make max - digit wrap.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// "+SECONDS.FRACTION"
bool ParseTime(std::string_view s, double* out) {
  if (s.size() < 2 || s[0] != '+') return false;
  s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  if (dot != std::string_view::npos && fraction.empty()) return false;
  uint64_t w = 0;
  if (!ParseUnsigned(whole, 1000000000ull, &w)) return false;
  double value = static_cast<double>(w);
  double scale = 0.1;
  if (fraction.size() > 9) return false;
  for (char c : fraction) {
    if (c < '0' || c > '9') return false;
    value += (c - '0') * scale;
    scale /= 10;
  }
  *out = value;
  return true;
}

bool ParseTransfer(std::string_view rest, RecordedTransfer* t, std::string* why) {
  std::string_view token = NextToken(rest);
  if (!token.empty() && token[0] == '+') {
    if (!ParseTime(token, &t->seconds)) {
      *why = "bad time \"" + std::string(token) + "\"";
      return false;
    }
    token = NextToken(rest);
  }
  if (token == "SET") {
    t->direction = TransferDirection::Set;
  } else if (token == "GET") {
    t->direction = TransferDirection::Get;
  } else {
    *why = "expected SET, GET or skip, found \"" + std::string(token) + "\"";
    return false;
  }
  for (;;) {
    token = NextToken(rest);
    if (token.size() != 2) break;
    const int hi = HexValue(token[0]);
    const int lo = HexValue(token[1]);
    // The first token that is not two hex digits ends the bytes and is kept as the outcome. "ok"
    // has two characters too, but 'o' is no hex digit.
    if (hi < 0 || lo < 0) break;
    if (t->bytes.size() == kMaxRecordedBytes) {
      *why = "more than " + std::to_string(kMaxRecordedBytes) + " report bytes";
      return false;
    }
    t->bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (t->bytes.empty()) {
    *why = "no report bytes";
    return false;
  }
  // The outcome: the token found, and the rest of the line as the reason.
  const std::size_t reason_at = rest.find_first_not_of(' ');
  std::string_view reason = reason_at == std::string_view::npos ? std::string_view{} : rest.substr(reason_at);
  // Without its colon, "fail" takes no text: "fail timeout" matches no branch and is refused,
  // while "fail: timeout" and a bare "fail:" pass.
  if (token == "ok") {
    if (!reason.empty()) {
      *why = "text after \"ok\"";
      return false;
    }
    t->result = TransferResult::Ok;
  } else if (token == "fail" && reason.empty()) {
    t->result = TransferResult::Fail;
  } else if (token == "fail:" || token == "error:") {
    t->result = token == "fail:" ? TransferResult::Fail : TransferResult::Error;
    t->reason = std::string(reason);
    if (t->result == TransferResult::Error && t->reason.empty()) {
      *why = "an error without its reason";
      return false;
    }
  } else {
    *why = token.empty() ? std::string("no outcome (ok, fail or error)")
                         : "expected ok, fail or error after the bytes, found \"" + std::string(token) + "\"";
    return false;
  }
  return true;
}

bool ParseSkip(std::string_view rest, RecordingItem* item, std::string* why) {
  const std::string_view count = NextToken(rest);
  const std::string_view digest = NextToken(rest);
  if (!ParseUnsigned(count, UINT32_MAX, &item->skip_count) || item->skip_count == 0) {
    *why = "skip needs a count from 1";
    return false;
  }
  constexpr std::string_view kPrefix = "fnv1a64=";
  // Exactly 24 characters: 8 of prefix and 16 hex digits, which fill the 64 bits of `d` without
  // losing any. The digest is only read here, not compared with transfers.
  if (digest.size() != kPrefix.size() + 16 || digest.substr(0, kPrefix.size()) != kPrefix) {
    *why = "skip needs fnv1a64= and 16 hex digits";
    return false;
  }
  uint64_t d = 0;
  for (char c : digest.substr(kPrefix.size())) {
    const int v = HexValue(c);
    if (v < 0) {
      *why = "skip digest is not hex";
      return false;
    }
    d = d << 4 | static_cast<uint64_t>(v);
  }
  if (!NextToken(rest).empty()) {
    *why = "text after the skip digest";
    return false;
  }
  item->skip_digest = d;
  return true;
}

std::string Trim(std::string_view s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

const char* DirectionName(TransferDirection d) { return d == TransferDirection::Set ? "SET" : "GET"; }

// Start with kFnvOffset and pass each result into the next call: hashing line by line then equals
// hashing the joined text.
uint64_t Fnv1a64(uint64_t hash, std::string_view text) {
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// A successful SET of bytes 00 14 gives "SET 00 14 ok\n". Digests in existing recordings cover
// this exact text, so a change to spacing, hex case or outcome words makes them stop matching.
std::string DigestText(TransferDirection direction, const uint8_t* bytes, std::size_t size, TransferResult result) {
  std::string s = DirectionName(direction);
  for (std::size_t i = 0; i < size; ++i) {
    s += ' ';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  s += result == TransferResult::Ok ? " ok\n" : result == TransferResult::Fail ? " fail\n" : " error\n";
  return s;
}

std::string FormatTransfer(const RecordedTransfer& t) {
  std::string s;
  if (t.seconds >= 0) {
    char time[32];
    std::snprintf(time, sizeof time, "+%.6f ", t.seconds);
    s = time;
  }
  s += DirectionName(t.direction);
  for (uint8_t b : t.bytes) {
    s += ' ';
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  // A reason is one line: line breaks inside it would start a new item.
  std::string reason = t.reason;
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  switch (t.result) {
    case TransferResult::Ok: s += " ok"; break;
    case TransferResult::Fail: s += reason.empty() ? " fail" : " fail: " + reason; break;
    // "unknown" replaces an empty reason because ParseTransfer refuses an error without one.
    case TransferResult::Error: s += " error: " + (reason.empty() ? std::string("unknown") : reason); break;
  }
  return s;
}

// On failure `out` keeps the headers and items of the lines before the bad one.
bool ParseRecording(std::string_view text, Recording* out, std::string* error) {
  *out = Recording{};
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      *error = "line " + std::to_string(line_no) + ": control character in the line";
      return false;
    }
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line[0] == '#') {
      std::string_view body = line.substr(1);
      const std::size_t colon = body.find(':');
      if (colon != std::string_view::npos) {
        std::string key = Trim(body.substr(0, colon));
        // A key is one word before the first colon: "# a: b: c" gives key a and value "b: c",
        // while "# see also: x" stays a comment. The item count so far places the header, so it
        // equals the final count when no item follows.
        if (!key.empty() && key.find(' ') == std::string::npos) {
          out->headers.push_back({line_no, std::move(key), Trim(body.substr(colon + 1)), out->items.size()});
        }
      }
      continue;
    }
    RecordingItem item;
    item.line = line_no;
    std::string why;
    std::string_view rest = line;
    std::string_view head = NextToken(rest);
    bool ok;
    if (head == "skip") {
      item.kind = RecordingItem::Skip;
      ok = ParseSkip(rest, &item, &why);
    } else {
      // Takes the whole line, not `rest`: the token in `head` is the time or direction that
      // ParseTransfer reads itself.
      ok = ParseTransfer(line, &item.transfer, &why);
    }
    if (!ok) {
      *error = "line " + std::to_string(line_no) + ": " + why;
      return false;
    }
    out->items.push_back(std::move(item));
  }
  return true;
}

// ---- FileRecorder ----

std::string RecordingRefusal::Text() const {
  const char* reason = why == Why::SymbolicLink     ? "a symbolic link, not followed"
                       : why == Why::NotRegularFile ? "not a regular file"
                                                    : std::strerror(error);
  return call + " " + path + ": " + reason;
}

std::unique_ptr<FileRecorder> FileRecorder::Open(const std::string& path, std::string* error) {
  RecordingRefusal refusal;
  std::unique_ptr<FileRecorder> recorder = Open(path, &refusal);
  if (!recorder && error) *error = refusal.Text();
  return recorder;
}

std::unique_ptr<FileRecorder> FileRecorder::Open(const std::string& path, RecordingRefusal* refusal) {
  using Why = RecordingRefusal::Why;
  const auto refuse = [&](const char* call, Why why, int err) {
    if (refusal) *refusal = {call, path, why, err};
  };
  // Opened at start, before the window shows: a FIFO without a reader must not block it there,
  // and a symlink could point anywhere the user may write.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    // ENXIO: a FIFO that nobody reads, or a device without its driver.
    const int err = errno;
    refuse("open", err == ELOOP ? Why::SymbolicLink : err == ENXIO ? Why::NotRegularFile : Why::SystemError, err);
    return nullptr;
  }
  struct stat st {};
  bool refused = true;
  if (::fstat(fd, &st) != 0) {
    refuse("fstat", Why::SystemError, errno);
  } else if (!S_ISREG(st.st_mode)) {
    refuse("open", Why::NotRegularFile, 0);
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refuse("fcntl", Why::SystemError, errno);
  } else {
    refused = false;
  }
  if (refused) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileRecorder>(new FileRecorder(fd));
}

// Time zero is the creation of the object, so a file appended to in a second session has times
// that start over.
FileRecorder::FileRecorder(int fd) : fd_(fd), start_ns_(MonotonicNs()) {}

FileRecorder::~FileRecorder() { ::close(fd_); }

double FileRecorder::Elapsed() const { return static_cast<double>(MonotonicNs() - start_ns_) / 1e9; }

void FileRecorder::WriteLine(std::string line) {
  if (failed_) return;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take part of the line, or be interrupted by a signal before taking any; both cases
  // go on from `p`, so nothing is skipped or written twice.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk must not stop the tool; say it once and record no more.
      std::fprintf(stderr, "qx14flash: recording stopped: write: %s\n", n < 0 ? std::strerror(errno) : "no progress");
      failed_ = true;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileRecorder::Record(TransferDirection direction, const uint8_t* bytes, int size, TransferResult result,
                          const std::string& reason) {
  // The held action goes out before the transfer it belongs to, and is cleared so that only the
  // first transfer after it gets the line.
  if (!pending_action_.empty()) {
    WriteLine("# " + pending_action_);
    pending_action_.clear();
  }
  RecordedTransfer t;
  t.direction = direction;
  if (bytes && size > 0) t.bytes.assign(bytes, bytes + size);
  t.result = result;
  t.reason = result == TransferResult::Ok ? std::string() : reason;
  t.seconds = Elapsed();
  WriteLine(FormatTransfer(t));
}

void FileRecorder::Note(const std::string& text) {
  if (text.rfind("action: ", 0) == 0) {
    // A newer action replaces one still held: after the notes "action: a" and "action: b", the
    // next transfer is preceded by b alone. Other notes do not release it, so they can come ahead
    // of it in the file.
    pending_action_ = text;
    return;
  }
  std::string line = "# " + text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  WriteLine(line);
}

}  // namespace qx14

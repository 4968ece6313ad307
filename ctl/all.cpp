#include "ctl/all.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "device/commands.h"
#include "firmware/image_store.h"
#include "platform/printable.h"
#include "service/update.h"

extern char** environ;

namespace qx14::ctl {
namespace {

// ---- Texts ----

const char kTextListHead[] = "qx14ctl: прошивка этих приборов будет обновлена до версии %1:";
const char kTextAskAll[] =
    "qx14ctl: обновить прошивку этих приборов? Настройки каждого будут сохранены до начала. [д/Н] ";
const char kTextSpawnFailed[] = "qx14ctl: %1: не удалось запустить %2: %3";
const char kTextKilled[] = "завершился по сигналу %1";
const char kTextKilledWriting[] =
    "завершился по сигналу %1 во время записи в прибор: прошивка прибора не отмечена рабочей (136), запустите "
    "обновление снова";
const char kTextStopped[] = "остановлен (%1)";
const char kTextContinued[] = "продолжает работу";
const char kTextPhaseStart[] = "Подключение";
const char kTextPhasePolled[] = "Опрос";
const char kTextPhaseWaiting[] = "Ждёт подтверждения";
const char kTextPhaseBackup[] = "Сохранение настроек";
const char kColumnNode[] = "Прибор";
const char kColumnIdentity[] = "Идентификатор";
const char kColumnOutcome[] = "Итог";
const char kColumnBackup[] = "Копия настроек";
const char kColumnChecksum[] = "Контрольная сумма";
const char kColumnVersion[] = "Версия";
const char kTextVersionKept[] = "прежняя";
const char kTextVersionKeptAt[] = "%1 (прежняя)";
const char kTextMoreRows[] = "… ещё %1: %2";
const char kTextRunningRows[] = "идёт";

QString Tr(const char* text) { return QString::fromUtf8(text); }

// "SIGKILL"; the number where the system has no name for it.
QString SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? QStringLiteral("SIG") + QLatin1String(abbrev) : QString::number(sig);
}

// "9 (SIGKILL)"
QString SignalNamed(int sig) {
  const QString name = SignalName(sig);
  return name == QString::number(sig) ? name : QStringLiteral("%1 (%2)").arg(sig).arg(name);
}

// How each exit status reads in the summary: the table's words and JSON's stable token.
struct Outcome {
  int code;
  const char* token;
  const char* text;
};
constexpr Outcome kOutcomes[] = {
    {kExitOk, "ok", "готово"},
    {kExitFailed, "failed", "сбой"},
    {kExitUsage, "usage", "ошибка вызова"},
    {kExitNoInstrument, "no-instrument", "не найден"},
    {kExitNoAccess, "no-access", "нет доступа"},
    {kExitSeveral, "several", "несколько приборов"},
    {kExitBusy, "busy", "занят другой программой"},
    {kExitBackupFailed, "backup-failed", "настройки не сохранены"},
    {kExitHalted, "halted", "остановлено (136)"},
    {kExitMismatch, "not-valid", "не отмечена рабочей"},
    {kExitRefused, "refused", "отказ"},
    {kExitInterrupted, "interrupted", "прервано"},
};

const Outcome& OutcomeOf(int code) {
  for (const Outcome& o : kOutcomes)
    if (o.code == code) return o;
  return kOutcomes[1];
}

QString OutcomeText(int code) { return Tr(OutcomeOf(code).text); }

// The kinds of the lines on the channel, by their tokens.
struct KindToken {
  LineKind kind;
  const char* token;
};
constexpr KindToken kKindTokens[] = {
    {LineKind::Failure, "failure"},
    {LineKind::Warning, "warning"},
    {LineKind::Information, "information"},
};

// ---- Signals of the parent ----
// Ctrl+C and SIGTERM go on to every child, which stops between two chunks; SIGWINCH redraws;
// SIGCHLD tells of a child stopped or continued. The handler writes the signal's number into a
// pipe that the loop (and the question's wait) polls with the children's.

int g_wake_write = -1;

extern "C" void OnParentSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_wake_write >= 0) (void)!::write(g_wake_write, &byte, 1);
  errno = saved;
}

class ParentSignals {
 public:
  ParentSignals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = ends[0];
      g_wake_write = ends[1];
    }
    // The waits poll the pipe, so none of them needs a signal to break it; SA_RESTART keeps the
    // rest (a write to the terminal, a waitpid) going.
    struct sigaction action {};
    action.sa_handler = OnParentSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGWINCH, &action, &old_winch_);
    ::sigaction(SIGCHLD, &action, &old_chld_);
  }
  ~ParentSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
    ::sigaction(SIGCHLD, &old_chld_, nullptr);
    if (g_wake_write >= 0) ::close(g_wake_write);
    g_wake_write = -1;
    if (read_ >= 0) ::close(read_);
  }
  ParentSignals(const ParentSignals&) = delete;
  ParentSignals& operator=(const ParentSignals&) = delete;

  int Fd() const { return read_; }
  // The signals that came since the last call, in order.
  std::vector<int> Take() const {
    std::vector<int> sigs;
    unsigned char buf[64];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) sigs.insert(sigs.end(), buf, buf + n);
    return sigs;
  }

 private:
  int read_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_winch_ {};
  struct sigaction old_chld_ {};
};

// ---- One child ----

struct Child {
  QString node;
  bool denied = false;
  pid_t pid = -1;
  int out = -1, err = -1;  // the parent's read ends
  int progress = -1;       // the parent's end of the channel: events in, the answer out
  QByteArray stdout_text, err_part, progress_part;
  // What it said on the progress channel.
  bool polled = false;
  QString identity;  // as the instrument sent it; empty until read
  QString version;
  QString phase = Tr(kTextPhaseStart);
  int percent = -1;
  bool streamed = false;  // the update's pages have begun: the instrument is written
  int tens_printed = 0;
  bool waiting = false;  // for the answer to the confirmation
  QString backup;
  bool has_checksum = false;
  uint32_t checksum = 0;
  bool marking = false;   // about to write the "not valid" mark, or past it
  bool end_told = false;  // its last line came, with the status it meant to end with
  int told_code = kExitFailed;
  int stopped = 0;  // the signal that stopped it (SIGSTOP, a debugger's); 0 while it runs
  bool ended = false;
  int code = kExitFailed;

  bool Open() const { return out >= 0 || err >= 0 || progress >= 0; }
};

// What its line says it is doing.
QString ShownPhase(const Child& c) { return c.stopped != 0 ? Tr(kTextStopped).arg(SignalName(c.stopped)) : c.phase; }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moved to 10 and up: a dup2 onto 0..3 in the child then always copies, and so clears
// close-on-exec, whatever numbers the pipes got here.
int High(int fd) {
  if (fd < 0) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// Each child records into a file of its own: QX14_RECORD=a/traffic.rec becomes
// a/traffic-hidraw3.rec for /dev/hidraw3.
std::string RecordingFor(const std::string& path, const QString& node) {
  const std::string base = node.section(u'/', -1).toStdString();
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return path.substr(0, dot) + "-" + base + path.substr(dot);
  return path + "-" + base;
}

std::vector<std::string> ChildEnvironment(const QString& node) {
  static const std::string kRecord = "QX14_RECORD=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind(kRecord, 0) == 0 && kv.size() > kRecord.size())
      kv = kRecord + RecordingFor(kv.substr(kRecord.size()), node);
    env.push_back(std::move(kv));
  }
  return env;
}

// Starts the child's qx14ctl; false with errno set when it could not be started. Its channel is
// a socket pair made here, so that the child finds its parent as the peer; it answers the
// confirmation on it too. The child's standard input is /dev/null: the parent's input is the
// user's, not the children's.
bool Spawn(Child& c, const AllRequest& r) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, progress[2] = {-1, -1}, in[2] = {-1, -1};
  const auto fail = [&] {
    const int saved = errno;
    for (int* p : {out, err, progress, in}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    errno = saved;
    return false;
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, progress) != 0)
    return fail();
  in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in[0] < 0) return fail();
  in[0] = High(in[0]);
  out[1] = High(out[1]);
  err[1] = High(err[1]);
  progress[1] = High(progress[1]);
  if (in[0] < 0 || out[1] < 0 || err[1] < 0 || progress[1] < 0) return fail();

  QStringList args = {QStringLiteral("--device"), c.node, QStringLiteral("--progress-fd"), QStringLiteral("3")};
  args += r.child_args;
  std::vector<std::string> argv_text = {r.program.toStdString()};
  for (const QString& a : args) argv_text.push_back(a.toStdString());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = ChildEnvironment(c.node);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, progress[1], 3);
  // SIGPIPE and SIGHUP stay ignored from here; the handled signals start at their defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int error = ::posix_spawn(&c.pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    errno = error;
    c.pid = -1;
    return fail();
  }
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(progress[1]);
  c.out = out[0];
  c.err = err[0];
  c.progress = progress[0];
  return true;
}

// The outcome of a child that ended with `status`, and in `said` what the parent has to say of it
// (nothing when the child said it itself).
int ExitCodeOf(int status, const Child& c, QString* said) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (!WIFSIGNALED(status)) return kExitFailed;
  // Its last line had come: whatever ended the process then, its run was over.
  if (c.end_told) return c.told_code;
  const int sig = WTERMSIG(status);
  // Past the "not valid" mark and short of its end: the instrument is left at 136 mid-run.
  if (c.marking) {
    *said = Tr(kTextKilledWriting).arg(SignalNamed(sig));
    return kExitHalted;
  }
  // Before anything was written: Ctrl+C and SIGTERM are an interruption, the rest a failure.
  if (sig == SIGINT || sig == SIGTERM) return kExitInterrupted;
  *said = Tr(kTextKilled).arg(SignalNamed(sig));
  return kExitFailed;
}

// ---- What the parent shows while the children run ----
// On a terminal a block of one row per instrument, redrawn in place at most ten times a second
// and cut to the terminal's width; the children's failures and warnings scroll above it (the rest
// is in the rows and the summary). The redraw goes back up over the block, which the cursor can do
// only within the screen: a block as tall as the terminal would leave a copy of itself at every
// redraw. So the block keeps to the rows above the cursor's: when the instruments do not fit, the
// running ones first and a last row that counts the others; a terminal of fewer than three rows
// gets the lines of a pipe. Otherwise every line of the children and one line per instrument per
// 10 %, behind its node, as a single command prints them.

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kMinBlockRows = 2;  // fewer: one row counting them all would show nothing of a run
constexpr int kMinIdentity = 8;   // a shorter end of an identity names nothing
constexpr int kMinBar = 5;        // narrower, a bar says nothing the percentage does not
constexpr int kMaxBar = 30;

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};

TerminalSize SizeOf(int fd) {
  TerminalSize size;
  winsize got{};
  if (::ioctl(fd, TIOCGWINSZ, &got) == 0) {
    if (got.ws_col > 0) size.columns = got.ws_col;
    if (got.ws_row > 0) size.rows = got.ws_row;
  }
  return size;
}

// Both descriptors on the same terminal.
bool SameTerminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

// The end of `text` in `width` columns: identities of one model, and the backups' file names,
// differ at their end.
QString CutFront(const QString& text, int width) {
  if (text.size() <= width) return text;
  if (width <= 0) return QString();
  return u'…' + text.right(width - 1);
}

QString TrimEnd(QString text) {
  while (text.endsWith(u' ')) text.chop(1);
  return text;
}

// The word of an instrument's row: its phase while it runs, its outcome once it has ended.
QString StateWord(const Child& c) { return c.ended ? OutcomeText(c.code) : ShownPhase(c); }

// A percentage (and a bar) while a phase counts.
bool Counting(const Child& c) { return !c.ended && c.percent >= 0; }

// Left marked "not valid": the run wrote to the instrument and did not end verified.
bool Written(const Child& c) {
  // Ctrl+C right after the mark stops the run before its first chunk: nothing streamed, yet 136.
  return c.code != kExitOk && (c.streamed || c.code == kExitHalted || c.code == kExitMismatch ||
                               (c.marking && c.code == kExitInterrupted));
}

// The widths of the summary's columns in `room` columns, two blanks between them: the columns
// marked `cut` give way, each keeping at least the width of its heading (`least`) and sharing
// what is left above that in proportion to what more each would need; when even their headings
// are too wide, the last of them goes (the backup's path: a pipe or the JSON summary has it), then
// the one before. The others, the outcome's words among them, are never cut.
std::vector<int> FitColumns(const std::vector<int>& natural, const std::vector<int>& least,
                            const std::vector<bool>& cut, int room) {
  std::vector<int> widths = natural;
  for (;;) {
    int fixed = 0, present = 0, need = 0, spare = 0;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < natural.size(); ++i) {
      if (widths[i] == 0) continue;
      ++present;
      if (cut[i]) {
        cuts.push_back(i);
        need += least[i];
        spare += natural[i] - least[i];
      } else {
        fixed += natural[i];
      }
    }
    const int avail = room - fixed - 2 * std::max(0, present - 1);
    if (cuts.empty() || need + spare <= avail) {
      for (size_t i : cuts) widths[i] = natural[i];
      return widths;
    }
    if (need <= avail) {
      int given = 0;
      for (size_t k = 0; k < cuts.size(); ++k) {
        const size_t i = cuts[k];
        const int more = natural[i] - least[i];
        const int share = k + 1 < cuts.size() ? (avail - need) * more / std::max(1, spare) : avail - need - given;
        widths[i] = std::min(natural[i], least[i] + share);
        given += share;
      }
      return widths;
    }
    for (size_t i : cuts) widths[i] = natural[i];
    widths[cuts.back()] = 0;
  }
}

class Display {
 public:
  Display(std::vector<Child>& children, bool quiet, bool verbose, bool terminal)
      : children_(children), quiet_(quiet), sifted_(terminal && !verbose), block_(terminal && !quiet) {}

  // From here the rows are drawn (on a terminal): after the confirmation.
  void Start() {
    drawing_ = block_;
    size_ = SizeOf(STDERR_FILENO);
    if (drawing_) Draw();
  }

  // A line the child said, of its kind.
  void Relay(const Child& c, LineKind kind, const QString& line) {
    if (sifted_ && kind == LineKind::Information) return;
    Log(c, line.toUtf8());
  }

  // A line of the child's standard error (a diagnostic, whatever it says), behind the program's
  // name and the child's node: "qx14ctl: sim-2: …".
  void Log(const Child& c, QByteArray line) {
    static const QByteArray kOwnPrefix = "qx14ctl: ";
    if (line.startsWith(kOwnPrefix)) line.remove(0, kOwnPrefix.size());
    Say(kOwnPrefix + c.node.toUtf8() + ": " + line);
  }

  // A line of the parent's own, above the rows.
  void Say(const QByteArray& line) {
    if (!drawing_) {
      WriteAll(STDERR_FILENO, line + '\n');
      return;
    }
    Draw(line);
  }

  void Progress(Child& c, const QString& phase, int done, int total) {
    const int percent = total > 0 ? std::clamp(done, 0, total) * 100 / total : 0;
    if (phase != c.phase) c.tens_printed = 0;
    c.phase = phase;
    c.percent = percent;
    if (quiet_) return;
    if (block_ && !lines_only_) {
      dirty_ = true;
      return;
    }
    // One line per 10 % step reached; a jump over several prints only the last.
    const int tens = percent / 10;
    if (tens > c.tens_printed) {
      c.tens_printed = tens;
      WriteAll(STDERR_FILENO, QStringLiteral("%1: %2: %3 %\n").arg(c.node, phase).arg(tens * 10).toUtf8());
    }
  }

  void Changed() { dirty_ = true; }
  // A child stopped (SIGSTOP, a debugger) or continued: its line says so; without the lines, a
  // line of its own behind the node.
  void Stopped(const Child& c) { Note(c, ShownPhase(c)); }
  void Continued(const Child& c) { Note(c, Tr(kTextContinued)); }
  void Resized() {
    resized_ = true;
    dirty_ = true;
  }

  // How long poll() may sleep before the next redraw is due; -1: nothing to draw.
  int TimeoutMs() const {
    if (!drawing_ || !dirty_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_draw_ + kRedrawEvery - Clock::now());
    return std::max<int>(0, static_cast<int>(left.count()));
  }
  void Tick() {
    if (drawing_ && dirty_ && Clock::now() >= last_draw_ + kRedrawEvery) Draw();
  }
  // The rows end: wiped when the summary takes their place on the same terminal, else the last
  // picture stays.
  void Finish(bool summary_here) {
    if (drawing_) Draw({}, !summary_here);
    drawing_ = false;
  }

 private:
  void Note(const Child& c, const QString& text) {
    if (quiet_) return;
    if (drawing_ && !lines_only_) {
      dirty_ = true;
      return;
    }
    WriteAll(STDERR_FILENO, QStringLiteral("%1: %2\n").arg(c.node, text).toUtf8());
  }

  // The columns of one picture: every row is cut the same way.
  struct Columns {
    int node = 0;
    int identity = 0;  // 0: none
    int state = 0;     // the widest word of the rows that count
    int bar = 0;       // 0: none
  };

  // Over the block on the screen, from its first row: `above` (a line that stays, when given),
  // then the new block (when `block`), each line erased to its end; the old block's rows left
  // below them are blanked. Never an erase to the end of the screen: from the screen's top-left
  // corner, tmux moves the whole screen into its history first, a copy of the block at every redraw.
  void Draw(const QByteArray& above = {}, bool block = true) {
    // After a resize a line drawn for the old width may take several rows now.
    const int old_width = resized_ ? SizeOf(STDERR_FILENO).columns : size_.columns;
    int old_rows = 0;
    for (int length : drawn_) old_rows += RowsOf(length, old_width);
    QByteArray text = old_rows > 0 ? "\r\x1b[" + QByteArray::number(old_rows) + 'A' : QByteArray();
    if (resized_) size_ = SizeOf(STDERR_FILENO);
    resized_ = false;
    drawn_.clear();
    int rows = 0;
    const auto put = [&](const QByteArray& line) {
      const int length = static_cast<int>(QString::fromUtf8(line).size());
      // A line that fills its last row leaves the cursor on that row's last column: no erase there.
      text += length > 0 && length % size_.columns == 0 ? line + '\n' : line + "\x1b[K\n";
      rows += RowsOf(length, size_.columns);
      return length;
    };
    if (!above.isNull()) put(above);
    // The cursor's row under the block stays on the screen.
    const int room = size_.rows - 1;
    lines_only_ = room < kMinBlockRows;
    if (block && !lines_only_) {
      for (const QString& line : Picture(room)) drawn_.push_back(put(line.toUtf8()));
    }
    const int left = old_rows - rows;
    for (int i = 0; i < left; ++i) text += i + 1 < left ? QByteArray("\x1b[K\x1b[B") : QByteArray("\x1b[K");
    if (left > 1) text += "\x1b[" + QByteArray::number(left - 1) + 'A';
    WriteAll(STDERR_FILENO, text);
    dirty_ = false;
    last_draw_ = Clock::now();
  }

  static int RowsOf(int length, int width) { return std::max(1, (length + width - 1) / width); }

  // At most `room` lines: every instrument, or the running ones first (then the ended, in the
  // instruments' order) and a line that counts the rest.
  std::vector<QString> Picture(int room) const {
    std::vector<const Child*> shown, hidden;
    if (static_cast<int>(children_.size()) <= room) {
      for (const Child& c : children_) shown.push_back(&c);
    } else {
      std::vector<bool> picked(children_.size(), false);
      int left = room - 1;
      for (const bool running : {true, false}) {
        for (size_t i = 0; i < children_.size() && left > 0; ++i) {
          if (!picked[i] && children_[i].ended != running) {
            picked[i] = true;
            --left;
          }
        }
      }
      for (size_t i = 0; i < children_.size(); ++i) (picked[i] ? shown : hidden).push_back(&children_[i]);
    }
    const Columns columns = Layout(shown);
    std::vector<QString> lines;
    for (const Child* c : shown) lines.push_back(Line(*c, columns));
    if (!hidden.empty()) lines.push_back(Rest(hidden).left(Room()));
    return lines;
  }

  // Cut to width - 1 columns (the last column would wrap on some terminals).
  int Room() const { return std::max(1, size_.columns - 1); }

  // node  identity  phase  [####.....]  37 %: the bar is the first to go, then the identity's
  // beginning. The node column as wide as the widest node, the identity's the same in every row,
  // whichever rows are shown.
  Columns Layout(const std::vector<const Child*>& rows) const {
    Columns col;
    int identity = 0;
    for (const Child& c : children_) {
      col.node = std::max<int>(col.node, static_cast<int>(c.node.size()));
      identity = std::max<int>(identity, static_cast<int>(Printable(c.identity).size()));
    }
    int other = 0;  // the widest word of the rows that do not count
    bool counting = false;
    for (const Child* c : rows) {
      const int word = static_cast<int>(StateWord(*c).size());
      if (Counting(*c)) {
        counting = true;
        col.state = std::max(col.state, word);
      } else {
        other = std::max(other, word);
      }
    }
    constexpr int kPercent = 6;  // "  37 %"
    const int tail = std::max(counting ? col.state + kPercent : 0, other);
    int left = Room() - col.node - 2 - tail;
    if (identity > 0) {
      if (identity + 2 <= left) {
        col.identity = identity;
      } else if (left - 2 >= kMinIdentity) {
        col.identity = left - 2;
      }
      if (col.identity > 0) left -= col.identity + 2;
    }
    if (counting) {
      const int bar_room = left - (col.state + kPercent - tail) - 3;  // " [" and "]"
      if (bar_room >= kMinBar) col.bar = std::min(kMaxBar, bar_room);
    }
    return col;
  }

  QString Line(const Child& c, const Columns& col) const {
    QString line = c.node.leftJustified(col.node);
    if (col.identity > 0)
      line += QStringLiteral("  ") + CutFront(Printable(c.identity), col.identity).leftJustified(col.identity);
    line += QStringLiteral("  ");
    const QString word = StateWord(c);
    if (Counting(c)) {
      line += word.leftJustified(col.state);
      if (col.bar > 0) {
        const int filled = c.percent * col.bar / 100;
        line += QStringLiteral(" [") + QString(filled, u'#') + QString(col.bar - filled, u'.') + u']';
      }
      line += QStringLiteral(" %1 %").arg(c.percent, 3);
    } else {
      line += word;
    }
    return TrimEnd(line).left(Room());
  }

  // "… ещё 5: готово 3, идёт 2": the ended ones by their outcome, in the order first met, then
  // those still running.
  static QString Rest(const std::vector<const Child*>& hidden) {
    QStringList words;
    std::vector<int> counts;
    int running = 0;
    for (const Child* c : hidden) {
      if (!c->ended) {
        ++running;
        continue;
      }
      const QString word = StateWord(*c);
      const qsizetype at = words.indexOf(word);
      if (at < 0) {
        words << word;
        counts.push_back(1);
      } else {
        ++counts[static_cast<size_t>(at)];
      }
    }
    QStringList parts;
    for (qsizetype i = 0; i < words.size(); ++i)
      parts << QStringLiteral("%1 %2").arg(words[i]).arg(counts[static_cast<size_t>(i)]);
    if (running > 0) parts << QStringLiteral("%1 %2").arg(Tr(kTextRunningRows)).arg(running);
    return Tr(kTextMoreRows).arg(hidden.size()).arg(parts.join(QStringLiteral(", ")));
  }

  std::vector<Child>& children_;
  bool quiet_;
  bool sifted_;  // on a terminal, without -v: only the children's failures and warnings
  bool block_;   // on a terminal, without -q: the rows
  bool drawing_ = false;
  bool lines_only_ = false;  // too few rows for the block: the lines of a pipe
  bool dirty_ = false;
  bool resized_ = false;
  TerminalSize size_;
  std::vector<int> drawn_;  // the length of each line on the screen
  Clock::time_point last_draw_{};
};

// ---- The parent ----

class Parent {
 public:
  Parent(const AllRequest& request, const std::vector<AllTarget>& targets)
      : r_(request), display_(children_, request.quiet, request.verbose, ::isatty(STDERR_FILENO) == 1) {
    children_.reserve(targets.size());
    for (const AllTarget& t : targets) {
      Child c;
      c.node = t.node;
      c.denied = t.denied;
      if (t.denied) {
        c.ended = true;
        c.code = kExitNoAccess;
      }
      children_.push_back(std::move(c));
    }
  }

  int Run() {
    for (Child& c : children_) {
      if (c.ended) continue;
      if (!Spawn(c, r_)) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        WriteAll(STDERR_FILENO, (Tr(kTextSpawnFailed).arg(c.node, r_.program, why) + u'\n').toUtf8());
        c.ended = true;
        c.code = kExitFailed;
      }
    }
    if (r_.confirm) {
      Pump(true);
      Answer(Ask());
    }
    display_.Start();
    Pump(false);
    display_.Finish(SameTerminal(STDOUT_FILENO, STDERR_FILENO));
    PrintSummary();
    std::vector<int> codes;
    for (const Child& c : children_) codes.push_back(c.code);
    return MostSerious(codes);
  }

 private:
  // Reads the children until they have all ended, or (`until_waiting`) until each has ended or
  // waits for the confirmation.
  void Pump(bool until_waiting) {
    for (;;) {
      const bool done = std::all_of(children_.begin(), children_.end(),
                                    [&](const Child& c) { return c.ended || (until_waiting && c.waiting); });
      if (done) break;
      std::vector<pollfd> fds;
      std::vector<std::pair<Child*, int*>> owners;
      fds.push_back({signals_.Fd(), POLLIN, 0});
      owners.push_back({nullptr, nullptr});
      for (Child& c : children_) {
        for (int* fd : {&c.out, &c.err, &c.progress}) {
          if (*fd < 0) continue;
          fds.push_back({*fd, POLLIN, 0});
          owners.push_back({&c, fd});
        }
      }
      const int ready = ::poll(fds.data(), fds.size(), display_.TimeoutMs());
      if (ready < 0 && errno != EINTR) break;
      for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (owners[i].first == nullptr) {
          HandleSignals();
          continue;
        }
        Read(*owners[i].first, owners[i].second);
      }
      display_.Tick();
      for (Child& c : children_) {
        if (!c.ended && c.pid > 0 && !c.Open()) Reap(c);
      }
    }
    // Whatever the waiting children wrote before they asked.
    Drain();
  }

  void Drain() {
    for (Child& c : children_) {
      for (int* fd : {&c.out, &c.err, &c.progress}) {
        while (*fd >= 0) {
          pollfd p{*fd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0 || p.revents == 0) break;
          Read(c, fd);
        }
      }
    }
  }

  void HandleSignals() {
    for (const int sig : signals_.Take()) {
      if (sig == SIGWINCH) {
        display_.Resized();
        continue;
      }
      if (sig == SIGCHLD) {
        WatchStops();
        continue;
      }
      // A stopped child would sleep through it: it is continued, to stop between two chunks. A stop
      // whose SIGCHLD is still to be read counts too.
      WatchStops();
      for (const Child& c : children_) {
        if (c.ended || c.pid <= 0) continue;
        ::kill(c.pid, sig);
        if (c.stopped != 0) ::kill(c.pid, SIGCONT);
      }
      interrupted_ = true;
    }
  }

  // Children stopped or continued since the last look. Their ends are left to Reap, once their
  // output has been read.
  void WatchStops() {
    for (Child& c : children_) {
      if (c.ended || c.pid <= 0) continue;
      for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WSTOPPED | WCONTINUED | WNOHANG) != 0 ||
            info.si_pid != c.pid)
          break;
        if (info.si_code == CLD_STOPPED) {
          c.stopped = info.si_status;
          display_.Stopped(c);
        } else if (info.si_code == CLD_CONTINUED && c.stopped != 0) {
          c.stopped = 0;
          display_.Continued(c);
        }
      }
    }
  }

  void Read(Child& c, int* fd) {
    char buf[4096];
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      // The end of a stream: a last line without its line end still counts.
      if (fd == &c.err && !c.err_part.isEmpty()) display_.Log(c, c.err_part);
      if (fd == &c.progress && !c.progress_part.isEmpty()) Event(c, c.progress_part);
      c.err_part.clear();
      c.progress_part.clear();
      CloseFd(*fd);
      return;
    }
    const QByteArray data(buf, n);
    if (fd == &c.out) {
      c.stdout_text += data;
      return;
    }
    QByteArray& part = fd == &c.err ? c.err_part : c.progress_part;
    part += data;
    qsizetype end;
    while ((end = part.indexOf('\n')) >= 0) {
      const QByteArray line = part.left(end);
      part.remove(0, end + 1);
      if (fd == &c.err) {
        display_.Log(c, line);
      } else {
        Event(c, line);
      }
    }
  }

  void Event(Child& c, const QByteArray& line) {
    const QJsonObject e = QJsonDocument::fromJson(line).object();
    const QString event = e.value(QStringLiteral("event")).toString();
    if (event == QLatin1String("polled")) {
      c.polled = true;
      c.identity = e.value(QStringLiteral("identity")).toString();
      c.version = e.value(QStringLiteral("version")).toString();
      c.phase = Tr(kTextPhasePolled);
    } else if (event == QLatin1String("progress")) {
      const bool backup = e.value(QStringLiteral("phase")).toString() == QLatin1String("backup");
      if (!backup) c.streamed = true;
      display_.Progress(c, Tr(backup ? kTextPhaseBackup : kTextUpdating), e.value(QStringLiteral("done")).toInt(),
                        e.value(QStringLiteral("total")).toInt());
    } else if (event == QLatin1String("backup")) {
      c.backup = e.value(QStringLiteral("path")).toString();
    } else if (event == QLatin1String("checksum")) {
      c.has_checksum = true;
      c.checksum = static_cast<uint32_t>(e.value(QStringLiteral("value")).toDouble());
    } else if (event == QLatin1String("line")) {
      const QString kind = e.value(QStringLiteral("kind")).toString();
      // A kind not known here is shown: better one line too many than a failure unsaid.
      LineKind k = LineKind::Warning;
      for (const KindToken& t : kKindTokens)
        if (kind == QLatin1String(t.token)) k = t.kind;
      display_.Relay(c, k, e.value(QStringLiteral("text")).toString());
    } else if (event == QLatin1String("confirm")) {
      c.waiting = true;
      c.phase = Tr(kTextPhaseWaiting);
      c.percent = -1;
    } else if (event == QLatin1String("marking")) {
      c.marking = true;
    } else if (event == QLatin1String("end")) {
      c.end_told = true;
      c.told_code = e.value(QStringLiteral("exit_code")).toInt(kExitFailed);
    }
    display_.Changed();
  }

  void Reap(Child& c) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(c.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    QString said;
    c.code = got == c.pid ? ExitCodeOf(status, c, &said) : kExitFailed;
    c.ended = true;
    c.waiting = false;
    c.stopped = 0;
    if (!said.isEmpty()) display_.Log(c, said.toUtf8());
    display_.Changed();
  }

  // One question for every child that waits for it; true for yes.
  bool Ask() {
    std::vector<const Child*> asking;
    for (const Child& c : children_)
      if (!c.ended && c.waiting) asking.push_back(&c);
    if (asking.empty() || interrupted_) return false;
    QString text = Tr(kTextListHead).arg(QLatin1String(ImageVersion)) + u'\n';
    int node_width = 0;
    for (const Child* c : asking) node_width = std::max<int>(node_width, static_cast<int>(c->node.size()));
    for (const Child* c : asking) {
      text += QStringLiteral("  %1  %2  %3 → %4\n")
                  .arg(c->node.leftJustified(node_width), Printable(c->identity),
                       c->version.isEmpty() ? QStringLiteral("?") : Printable(c->version), QLatin1String(ImageVersion));
    }
    WriteAll(STDERR_FILENO, (text + Tr(kTextAskAll)).toUtf8());
    const std::optional<QByteArray> answer = ReadAnswer();
    if (!answer) WriteAll(STDERR_FILENO, QByteArrayLiteral("\n"));
    // A Ctrl+C in the question goes on to the children, who end with it.
    HandleSignals();
    if (interrupted_) return false;
    const QString a = QString::fromUtf8(answer.value_or(QByteArray())).trimmed().toLower();
    return answer && (a == QLatin1String("y") || a == QLatin1String("yes") || a == QStringLiteral("д") ||
                      a == QStringLiteral("да"));
  }

  // A line typed on standard input, or nothing at the end of input and on Ctrl+C or SIGTERM. Any
  // other signal (a resize, a child stopped) is seen to and the wait goes on.
  std::optional<QByteArray> ReadAnswer() {
    constexpr qsizetype kLongest = 63;  // the rest of a longer line is read and dropped
    QByteArray line;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0) {
        HandleSignals();
        if (interrupted_) return std::nullopt;
      }
      if (fds[0].revents == 0) continue;
      char byte = 0;
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return line.isEmpty() ? std::nullopt : std::optional<QByteArray>(line);
      if (byte == '\n') return line;
      if (line.size() < kLongest) line += byte;
    }
  }

  // The answer on each waiting child's channel; a child that would ask later reads the end.
  void Answer(bool yes) {
    const QByteArray line = yes ? QByteArrayLiteral("yes\n") : QByteArrayLiteral("no\n");
    for (Child& c : children_) {
      if (c.progress < 0) continue;
      if (c.waiting) WriteAll(c.progress, line);
      ::shutdown(c.progress, SHUT_WR);
      c.waiting = false;
      if (!c.ended && yes) c.phase = Tr(kTextPhasePolled);
    }
  }

  // The version the instrument runs after the update: the image's; the one it had, when nothing
  // was written; none when it was left without working firmware.
  static QString VersionAfter(const Child& c) {
    if (c.code == kExitOk) return QLatin1String(ImageVersion);
    if (Written(c)) return QStringLiteral("—");
    return c.version.isEmpty() ? Tr(kTextVersionKept) : Tr(kTextVersionKeptAt).arg(Printable(c.version));
  }

  QString Result(const Child& c) const {
    if (r_.command == QLatin1String("checksum")) {
      if (!c.has_checksum) return QString();
      // As the event log writes checksums; the JSON keeps the number.
      return QStringLiteral("%1").arg(c.checksum, 6, 16, QLatin1Char('0')).toUpper();
    }
    return c.backup;
  }

  void PrintSummary() {
    const bool info = r_.command == QLatin1String("info");
    const bool checksum = r_.command == QLatin1String("checksum");
    if (r_.json) {
      QJsonArray rows;
      for (const Child& c : children_) {
        QJsonObject o;
        o[QStringLiteral("device")] = c.node;
        o[QStringLiteral("identity")] = c.identity.isEmpty() ? QJsonValue() : QJsonValue(c.identity);
        o[QStringLiteral("version")] = c.version.isEmpty() ? QJsonValue() : QJsonValue(c.version);
        o[QStringLiteral("outcome")] = QLatin1String(OutcomeOf(c.code).token);
        o[QStringLiteral("exit_code")] = c.code;
        if (info) {
          const QJsonDocument doc = QJsonDocument::fromJson(c.stdout_text);
          o[QStringLiteral("info")] = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue();
        } else if (checksum) {
          o[QStringLiteral("checksum")] = c.has_checksum ? QJsonValue(static_cast<qint64>(c.checksum)) : QJsonValue();
        } else {
          o[QStringLiteral("backup")] = c.backup.isEmpty() ? QJsonValue() : QJsonValue(c.backup);
        }
        if (r_.command == QLatin1String("update")) o[QStringLiteral("image_version")] = QLatin1String(ImageVersion);
        rows.append(o);
      }
      r_.out(QJsonDocument(rows).toJson(QJsonDocument::Indented));
      return;
    }
    QByteArray text;
    // Each instrument's own lines first, as a single info prints them.
    if (info) {
      for (const Child& c : children_) {
        if (c.stdout_text.isEmpty()) continue;
        text += c.stdout_text;
        if (!c.stdout_text.endsWith('\n')) text += '\n';
        text += '\n';
      }
    }
    std::vector<QStringList> table;
    const bool update = r_.command == QLatin1String("update");
    QStringList head = {Tr(kColumnNode), Tr(kColumnIdentity), Tr(kColumnOutcome)};
    if (update) head << Tr(kColumnVersion);
    if (!info) head << Tr(checksum ? kColumnChecksum : kColumnBackup);
    table.push_back(head);
    for (const Child& c : children_) {
      QStringList row = {c.node, Printable(c.identity), OutcomeText(c.code)};
      if (update) row << VersionAfter(c);
      if (!info) row << Result(c);
      table.push_back(row);
    }
    std::vector<int> widths(head.size(), 0);
    for (const QStringList& row : table)
      for (qsizetype i = 0; i < row.size(); ++i) widths[i] = std::max<int>(widths[i], static_cast<int>(row[i].size()));
    // On a terminal the table fits its width: the identity and the backup's path give way.
    std::vector<bool> cut(head.size(), false);
    cut[1] = true;
    if (!info && !checksum) cut.back() = true;
    if (::isatty(STDOUT_FILENO) == 1) {
      std::vector<int> least;
      for (const QString& h : head) least.push_back(static_cast<int>(h.size()));
      widths = FitColumns(widths, least, cut, TerminalColumns(STDOUT_FILENO) - 1);
    }
    for (const QStringList& row : table) {
      QString line;
      for (qsizetype i = 0; i < row.size(); ++i) {
        if (widths[i] == 0) continue;
        line += (cut[i] ? CutFront(row[i], widths[i]) : row[i]).leftJustified(widths[i] + 2);
      }
      text += line.trimmed().toUtf8() + '\n';
    }
    r_.out(text);
  }

  const AllRequest& r_;
  std::vector<Child> children_;
  ParentSignals signals_;
  Display display_;
  bool interrupted_ = false;
};

}  // namespace

int MostSerious(const std::vector<int>& codes) {
  const auto rank = [](int code) {
    return static_cast<size_t>(std::find(std::begin(kSeverityOrder), std::end(kSeverityOrder), code) -
                               std::begin(kSeverityOrder));
  };
  int worst = kExitOk;
  for (int code : codes) {
    if (code == kExitOk) continue;
    if (rank(code) == std::size(kSeverityOrder)) code = kExitFailed;
    if (worst == kExitOk || rank(code) < rank(worst)) worst = code;
  }
  return worst;
}

// ---- The child's side ----

bool IsChannelFromParent(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
  length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  // A socket pair's peer is the process that made it; an unconnected socket has none (pid 0).
  ucred peer{};
  length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  const pid_t parent = ::getppid();
  return parent > 0 && peer.pid == parent;
}

void ChildReport::Send(const QByteArray& json_object) { WriteAll(fd_, json_object + '\n'); }

void ChildReport::Polled(const PollReadings& r) {
  QJsonObject o;
  o[QStringLiteral("event")] = QStringLiteral("polled");
  if (r.identity_read) o[QStringLiteral("identity")] = r.identity;
  if (r.version.size() == kVersionTextLength) o[QStringLiteral("version")] = r.version;
  if (r.valid_read) o[QStringLiteral("firmware_valid")] = r.firmware_valid;
  if (r.battery_read) o[QStringLiteral("battery_low")] = r.battery_low;
  Send(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Once per percent: some 200 lines for a whole update.
void ChildReport::Progress(const char* phase, int done, int total) {
  const int percent = total > 0 ? done * 100 / total : 0;
  if (phase_ == QLatin1String(phase) && percent == percent_) return;
  phase_ = QLatin1String(phase);
  percent_ = percent;
  Send(QByteArrayLiteral("{\"event\":\"progress\",\"phase\":\"") + phase + "\",\"done\":" + QByteArray::number(done) +
       ",\"total\":" + QByteArray::number(total) + '}');
}

void ChildReport::Backup(const QString& path) {
  QJsonObject o;
  o[QStringLiteral("event")] = QStringLiteral("backup");
  o[QStringLiteral("path")] = path;
  Send(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void ChildReport::Checksum(uint32_t value) {
  Send(QByteArrayLiteral("{\"event\":\"checksum\",\"value\":") + QByteArray::number(value) + '}');
}

void ChildReport::Line(LineKind kind, const QString& text) {
  QJsonObject o;
  o[QStringLiteral("event")] = QStringLiteral("line");
  for (const KindToken& t : kKindTokens)
    if (t.kind == kind) o[QStringLiteral("kind")] = QLatin1String(t.token);
  o[QStringLiteral("text")] = text;
  Send(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void ChildReport::Marking() { Send(QByteArrayLiteral("{\"event\":\"marking\"}")); }

void ChildReport::End(int code) {
  Send(QByteArrayLiteral("{\"event\":\"end\",\"exit_code\":") + QByteArray::number(code) + '}');
}

bool ChildReport::Confirmed(const std::function<bool()>& interrupted) {
  Send(QByteArrayLiteral("{\"event\":\"confirm\"}"));
  constexpr qsizetype kLongest = 16;
  QByteArray answer;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(fd_, &byte, 1);
    if (n < 0 && errno == EINTR) {
      if (interrupted && interrupted()) return false;
      continue;
    }
    if (n <= 0) return false;
    if (byte == '\n') break;
    if (answer.size() < kLongest) answer += byte;
  }
  return answer.trimmed() == "yes";
}

void ReportingConsole::SetProgressPosition(int pos) {
  // The backup's lines while the command waits between them (position k after line k), then the
  // update's committed pages once the stream has begun.
  if (backing_up) {
    report_.Progress("backup", pos + 1, 128);
  } else if (max_ == kPageCount) {
    report_.Progress("update", std::clamp(pos, 0, max_), max_);
  }
}

// ---- The parent ----

int RunAll(const AllRequest& request, const std::vector<AllTarget>& targets) {
  Parent parent(request, targets);
  return parent.Run();
}

}  // namespace qx14::ctl

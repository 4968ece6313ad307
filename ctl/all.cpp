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
// On a terminal one line per instrument, redrawn in place at most ten times a second and cut to
// the terminal's width; the children's log lines scroll above them. Otherwise one line per
// instrument per 10 %, behind its node, as a single command prints them.

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

class Display {
 public:
  Display(std::vector<Child>& children, bool quiet, bool terminal)
      : children_(children), quiet_(quiet), terminal_(terminal && !quiet) {
    for (const Child& c : children_) node_width_ = std::max<int>(node_width_, static_cast<int>(c.node.size()));
  }

  // From here the lines are drawn (on a terminal): after the confirmation.
  void Start() {
    drawing_ = terminal_;
    width_ = TerminalWidth();
    if (drawing_) Draw();
  }

  // A child's line, behind the program's name and the child's node: "qx14ctl: sim-2: …".
  void Log(const Child& c, QByteArray line) {
    static const QByteArray kOwnPrefix = "qx14ctl: ";
    if (line.startsWith(kOwnPrefix)) line.remove(0, kOwnPrefix.size());
    const QByteArray text = kOwnPrefix + c.node.toUtf8() + ": " + line + '\n';
    if (!drawing_) {
      WriteAll(STDERR_FILENO, text);
      return;
    }
    WriteAll(STDERR_FILENO, Erase() + text);
    drawn_.clear();
    Draw();
  }

  void Progress(Child& c, const QString& phase, int done, int total) {
    const int percent = total > 0 ? std::clamp(done, 0, total) * 100 / total : 0;
    if (phase != c.phase) c.tens_printed = 0;
    c.phase = phase;
    c.percent = percent;
    if (quiet_) return;
    if (terminal_) {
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
  // The last picture stays on the screen.
  void Finish() {
    if (drawing_) Draw();
    drawing_ = false;
  }

 private:
  void Note(const Child& c, const QString& text) {
    if (quiet_) return;
    if (drawing_) {
      dirty_ = true;
      return;
    }
    WriteAll(STDERR_FILENO, QStringLiteral("%1: %2\n").arg(c.node, text).toUtf8());
  }

  // Up to the first line drawn, erasing to the end of the screen. After a resize a line drawn
  // for the old width may take several rows now.
  QByteArray Erase() {
    if (drawn_.empty()) return QByteArray();
    int rows = 0;
    const int width = resized_ ? TerminalWidth() : width_;
    for (int length : drawn_) rows += std::max(1, (length + width - 1) / width);
    return "\r\x1b[" + QByteArray::number(rows) + "A\x1b[J";
  }

  void Draw() {
    QByteArray text = Erase();
    if (resized_) width_ = TerminalWidth();
    resized_ = false;
    drawn_.clear();
    for (const Child& c : children_) {
      const QString line = Line(c);
      drawn_.push_back(static_cast<int>(line.size()));
      text += line.toUtf8() + "\x1b[K\n";
    }
    WriteAll(STDERR_FILENO, text);
    dirty_ = false;
    last_draw_ = Clock::now();
  }

  // node  identity  phase  [####.....]  37 %, cut to width - 1 columns (the last column would
  // wrap on some terminals): the bar is the first to go, then the identity's beginning.
  QString Line(const Child& c) const {
    const int room = std::max(1, width_ - 1);
    const QString node = c.node.leftJustified(node_width_);
    const QString phase = c.ended ? Tr(OutcomeOf(c.code).text) : ShownPhase(c);
    const QString percent = !c.ended && c.percent >= 0 ? QStringLiteral("%1 %").arg(c.percent, 3) : QString();
    QString line = node + QStringLiteral("  ") + phase + (percent.isEmpty() ? QString() : u' ' + percent);
    if (line.size() >= room) return line.left(room);
    int left = room - static_cast<int>(line.size());
    QString identity = Printable(c.identity);
    // Identities of one model differ at their end: that part stays.
    if (identity.size() + 2 > left) identity = left >= 2 + 8 ? u'…' + identity.right(left - 3) : QString();
    if (!identity.isEmpty()) left -= static_cast<int>(identity.size()) + 2;
    QString bar;
    constexpr int kBarMax = 30;
    if (!percent.isEmpty() && left >= 2 + 2 + 5) {
      const int width = std::min(kBarMax, left - 3);
      const int filled = c.percent * width / 100;
      bar = QStringLiteral(" [") + QString(filled, u'#') + QString(width - filled, u'.') + u']';
    }
    return node + (identity.isEmpty() ? QString() : QStringLiteral("  ") + identity) + QStringLiteral("  ") + phase +
           bar + (percent.isEmpty() ? QString() : u' ' + percent);
  }

  std::vector<Child>& children_;
  bool quiet_;
  bool terminal_;
  bool drawing_ = false;
  bool dirty_ = false;
  bool resized_ = false;
  int width_ = 80;
  int node_width_ = 0;
  std::vector<int> drawn_;  // the length of each line on the screen
  Clock::time_point last_draw_{};
};

// ---- The parent ----

class Parent {
 public:
  Parent(const AllRequest& request, const std::vector<AllTarget>& targets)
      : r_(request), display_(children_, request.quiet, ::isatty(STDERR_FILENO) == 1) {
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
    display_.Finish();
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
      display_.Progress(c, Tr(backup ? kTextPhaseBackup : kTextUpdating), e.value(QStringLiteral("done")).toInt(),
                        e.value(QStringLiteral("total")).toInt());
    } else if (event == QLatin1String("backup")) {
      c.backup = e.value(QStringLiteral("path")).toString();
    } else if (event == QLatin1String("checksum")) {
      c.has_checksum = true;
      c.checksum = static_cast<uint32_t>(e.value(QStringLiteral("value")).toDouble());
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
    QStringList head = {Tr(kColumnNode), Tr(kColumnIdentity), Tr(kColumnOutcome)};
    if (!info) head << Tr(checksum ? kColumnChecksum : kColumnBackup);
    table.push_back(head);
    for (const Child& c : children_) {
      QStringList row = {c.node, Printable(c.identity), Tr(OutcomeOf(c.code).text)};
      if (!info) row << Result(c);
      table.push_back(row);
    }
    std::vector<int> widths(head.size(), 0);
    for (const QStringList& row : table)
      for (qsizetype i = 0; i < row.size(); ++i) widths[i] = std::max<int>(widths[i], static_cast<int>(row[i].size()));
    for (const QStringList& row : table) {
      QString line;
      for (qsizetype i = 0; i < row.size(); ++i)
        line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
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

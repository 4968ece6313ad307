#include "ctl/all.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "ctl/all_display.h"
#include "ctl/child_report.h"
#include "ctl/command.h"
#include "ctl/console.h"
#include "ctl/link.h"
#include "ctl/output.h"
#include "ctl/signals.h"
#include "ctl/verbs.h"
#include "firmware/image_store.h"
#include "platform/printable.h"
#include "service/attach.h"
#include "service/poll.h"
#include "service/update.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace qx14::ctl {
namespace {

const char kTextNoAccessSkipped[] = "%1: нет доступа, пропущен";
const char kTextListHead[] = "qx14ctl: прошивка этих приборов будет обновлена до версии %1:";
const char kTextAskAll[] =
    "qx14ctl: обновить прошивку этих приборов? Настройки каждого будут сохранены до начала. [д/Н] ";
const char kTextSpawnFailed[] = "qx14ctl: %1: не удалось запустить %2: %3";
const char kTextKilled[] = "завершился по сигналу %1";
const char kTextKilledWriting[] =
    "завершился по сигналу %1 во время записи в прибор: прошивка прибора не отмечена рабочей (136), запустите "
    "обновление снова";
const char kColumnNode[] = "Прибор";
const char kColumnIdentity[] = "Идентификатор";
const char kColumnOutcome[] = "Итог";
const char kColumnBackup[] = "Копия настроек";
const char kColumnChecksum[] = "Контрольная сумма";
const char kColumnVersion[] = "Версия";
const char kTextVersionKept[] = "прежняя";
const char kTextVersionKeptAt[] = "%1 (прежняя)";

QString Tr(const char* text) { return QString::fromUtf8(text); }

// "9 (SIGKILL)"
QString SignalNamed(int sig) {
  const QString name = SignalName(sig);
  return name == QString::number(sig) ? name : QStringLiteral("%1 (%2)").arg(sig).arg(name);
}

// ---- One child ----

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moved to 10 and up: a dup2 onto 0..3 in the child then always copies, and so clears
// close-on-exec, whatever numbers the pipes got here.
int High(int fd) {
  // The old number is closed even when the copy fails, so the caller must replace it with the
  // result; -1 then means failure.
  if (fd < 0) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// Each child records into a file of its own: QX14_RECORD=a/traffic.rec becomes
// a/traffic-hidraw3.rec for /dev/hidraw3.
std::string RecordingFor(const std::string& path, const QString& node) {
  const std::string base = node.section(u'/', -1).toStdString();
  // Only a dot inside the file name, and not at its start, splits off an extension. In
  // "a.b/traffic" the dot stands before the slash, so the result is "a.b/traffic-hidraw3";
  // "a/.rec" becomes "a/.rec-hidraw3".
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
    // An empty QX14_RECORD= is passed on as it is: a suffix added to it would turn it into a file
    // name.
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

// ---- The parent ----

class Parent {
 public:
  Parent(const AllRequest& request, const std::vector<AllTarget>& targets)
      : r_(request),
        signals_(request.signal_owner ? *request.signal_owner : own_signals_.emplace()),
        display_(children_, request.quiet, request.verbose, ::isatty(STDERR_FILENO) == 1) {
    signals_.WatchChildren();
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
      // Rebuilt on every round because streams close along the way. `owners` runs parallel to
      // `fds`; its null entry in front marks the signal pipe.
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
      // EINTR means that a handler has just run. Its byte is in the pipe, so the next round
      // handles the signal; the revents of this round are skipped.
      if (ready < 0 && errno != EINTR) break;
      for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        // Any event counts, not just POLLIN: a hang-up without data must also reach Read, which
        // then sees the end and closes the stream.
        if (fds[i].revents == 0) continue;
        if (owners[i].first == nullptr) {
          HandleSignals();
          continue;
        }
        Read(*owners[i].first, owners[i].second);
      }
      display_.Tick();
      for (Child& c : children_) {
        // A child is reaped only after all its streams have ended, so its last events and log
        // lines are taken in before its outcome is settled.
        if (!c.ended && c.pid > 0 && !c.Open()) Reap(c);
      }
    }
    // Whatever the waiting children wrote before they asked.
    Drain();
  }

  void Drain() {
    for (Child& c : children_) {
      for (int* fd : {&c.out, &c.err, &c.progress}) {
        // Takes what is there without waiting. Log lines and the confirm event travel in separate
        // pipes, so the event may be seen before lines that were written earlier.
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
    // Standard output is kept whole for the summary, so the results of several children don't mix.
    if (fd == &c.out) {
      c.stdout_text += data;
      return;
    }
    // A read may end in the middle of a line or hold several. The unfinished rest waits in `part`
    // for the next read, and each complete line is handed on without its line end.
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
      display_.Relay(c, KindOfToken(e.value(QStringLiteral("kind")).toString()),
                     e.value(QStringLiteral("text")).toString());
    } else if (event == QLatin1String("confirm")) {
      c.waiting = true;
      c.phase = Tr(kTextPhaseWaiting);
      c.percent = -1;
    } else if (event == QLatin1String("marking")) {
      c.marking = true;
    } else if (event == QLatin1String("end")) {
      c.end_told = true;
      c.told_code = e.value(QStringLiteral("exit_code")).toInt(kExitFailed);
      c.reason = e.value(QStringLiteral("reason")).toString();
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
        o[QStringLiteral("outcome")] = QLatin1String(OutcomeToken(c.code));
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
        o[QStringLiteral("reason")] = c.reason.isEmpty() ? QJsonValue() : QJsonValue(c.reason);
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
    // Why each one failed, below the table: a line is too long for a column.
    for (const Child& c : children_) {
      if (!c.reason.isEmpty())
        text += (c.node + QStringLiteral(": ") + Tr(kTextReason).arg(Printable(c.reason))).toUtf8() + '\n';
    }
    r_.out(text);
  }

  const AllRequest& r_;
  std::vector<Child> children_;
  std::optional<Signals> own_signals_;  // RunAll called without the run's
  Signals& signals_;
  Display display_;
  bool interrupted_ = false;
};

}  // namespace

// A lower position in kSeverityOrder is more serious, and success is the result only when no code
// says otherwise, which includes an empty list. A code missing from that list is treated as
// kExitFailed.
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

int RunAll(const AllRequest& request, const std::vector<AllTarget>& targets) {
  // Its end of scope restores the caller's signal handlers, after the summary has been written.
  Parent parent(request, targets);
  return parent.Run();
}

int RunEveryInstrument(Command& command) {
  const Options& o = command.options();
  CommandLink& link = command.link();
  std::vector<AllTarget> targets;
  for (HidDevice* d : link.Instruments()) targets.push_back({NodeOf(d->Key()), false});
  if (!link.DeniedInstruments().empty()) command.Say(Tr(kAccessHint));
  for (const std::string& key : link.DeniedInstruments()) {
    command.Say(Tr(kTextNoAccessSkipped).arg(NodeOf(key)));
    targets.push_back({NodeOf(key), true});
  }
  if (targets.empty()) {
    command.Say(Tr(kTextConnect).trimmed());
    return kExitNoInstrument;
  }
  std::sort(targets.begin(), targets.end(), [](const AllTarget& a, const AllTarget& b) {
    return std::pair(a.node.size(), a.node) < std::pair(b.node.size(), b.node);
  });
  const bool update = o.command == QLatin1String("update");
  if (update) {
    if (const QString refused = UpdateUnconfirmable(o); !refused.isEmpty()) {
      command.Say(refused);
      return kExitRefused;
    }
  }
  AllRequest r;
  r.command = o.command;
  r.confirm = update && !o.yes;
  r.json = o.json;
  r.quiet = o.verbosity.quiet;
  r.verbose = o.verbosity.verbose;
  r.program = QCoreApplication::applicationFilePath();
  r.out = [&command](const QByteArray& text) { command.output().Text(text); };
  r.signal_owner = &command.signal_owner();
  if (o.sim) r.child_args << QStringLiteral("--sim");
  if (o.verbosity.quiet) r.child_args << QStringLiteral("-q");
  if (o.verbosity.verbose) r.child_args << QStringLiteral("-v");
  r.child_args << o.command;
  if (o.output_set) r.child_args << QStringLiteral("--output") << o.output;
  if (o.yes) r.child_args << QStringLiteral("--yes");
  if (o.allow_low_battery) r.child_args << QStringLiteral("--allow-low-battery");
  if (o.json && o.command == QLatin1String("info")) r.child_args << QStringLiteral("--json");
  return RunAll(r, targets);
}

}  // namespace qx14::ctl

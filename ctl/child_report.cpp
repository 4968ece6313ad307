#include "ctl/child_report.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>

#include "device/commands.h"
#include "firmware/image_store.h"

namespace qx14::ctl {
namespace {

struct KindName {
  LineKind kind;
  const char* token;
};
constexpr KindName kKindTokens[] = {
    {LineKind::Failure, "failure"},
    {LineKind::Warning, "warning"},
    {LineKind::Information, "information"},
};

}  // namespace

const char* KindToken(LineKind kind) {
  for (const KindName& t : kKindTokens)
    if (t.kind == kind) return t.token;
  return "warning";
}

LineKind KindOfToken(const QString& token) {
  for (const KindName& t : kKindTokens)
    if (token == QLatin1String(t.token)) return t.kind;
  return LineKind::Warning;
}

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
  o[QStringLiteral("kind")] = QLatin1String(KindToken(kind));
  o[QStringLiteral("text")] = text;
  Send(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void ChildReport::Marking() { Send(QByteArrayLiteral("{\"event\":\"marking\"}")); }

void ChildReport::End(int code, const QString& reason) {
  QJsonObject o;
  o[QStringLiteral("event")] = QStringLiteral("end");
  o[QStringLiteral("exit_code")] = code;
  if (!reason.isEmpty()) o[QStringLiteral("reason")] = reason;
  Send(QJsonDocument(o).toJson(QJsonDocument::Compact));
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

}  // namespace qx14::ctl

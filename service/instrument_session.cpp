#include "service/instrument_session.h"

#include "device/commands.h"
#include "device/hid_controller.h"
#include "platform/logging.h"

namespace qx14 {

InstrumentSession::InstrumentSession(Desktop& desktop, SessionTimers& timers, SessionView& view)
    : backup_files(SystemBackupFileCalls()),
      desktop_(desktop),
      timers_(timers),
      view_(view),
      link_(desktop),
      image_(std::make_unique<ImageWorkCopy>()) {}

InstrumentSession::InstrumentSession(Desktop& desktop, SessionView& view)
    : backup_files(SystemBackupFileCalls()),
      own_timers_(std::make_unique<PreciseSessionTimers>([this](SessionTimer timer) { Tick(timer); })),
      desktop_(desktop),
      timers_(*own_timers_),
      view_(view),
      link_(desktop),
      image_(std::make_unique<ImageWorkCopy>()) {}

InstrumentSession::~InstrumentSession() = default;

void InstrumentSession::Tick(SessionTimer timer) {
  switch (timer) {
    case SessionTimer::Poll: PollOnce(); break;
    case SessionTimer::Stream: StreamNextChunk(); break;
    case SessionTimer::Finish: FinishUpdate(); break;
  }
}

QString InstrumentSession::Warn(const QString& line) const {
  qCWarning(lcService, "%s", qUtf8Printable(line));
  return line;
}

QString InstrumentSession::WarnFailed(const QString& context) const {
  const std::string& why = link_.LastError();
  return Warn(context + QStringLiteral(": ") + (why.empty() ? QStringLiteral("failed") : QString::fromStdString(why)));
}

QString InstrumentSession::WarnRaised(const QString& context, uint8_t code, const std::exception& e) const {
  const HidDevice* device = CurrentDevice();
  const std::string why = device && !device->LastError().empty() ? device->LastError() : e.what();
  return Warn(context + QStringLiteral(": ") + QString::fromStdString(CommandName(code)) + QStringLiteral(": ") +
              QString::fromStdString(why));
}

QString InstrumentSession::ConnectedLine() const {
  return QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" подключен");
}

void InstrumentSession::ShowAccessDenied() {
  if (CurrentDevice()) return;
  no_access_shown_ = true;
  view_.SetStatusText(QString::fromUtf8(kTextNoAccess));
}

void InstrumentSession::Attach(HidDevice* device) {
  // Until its first complete poll the label says what it said before any access trouble.
  if (no_access_shown_) view_.SetStatusText(QString::fromUtf8(kTextConnect));
  no_access_shown_ = false;
  ModelText = QStringLiteral("14");
  // Kept on purpose: the caption names the instrument "пинцет" once one is attached, unlike the
  // caption at start.
  view_.SetCaption(QStringLiteral("Прошивка версии ") + QString::fromLatin1(ImageVersion) +
                   QStringLiteral(" для пинцет QX-") + ModelText);
  desktop_.LogLine(ConnectedLine());
  link_.CurrentDevice = device;
  ++attachments_;
  device->CheckOut();  // false on a repeated attachment: still checked out from before
  image_->LoadWorkImage();
}

void InstrumentSession::InstrumentRemoved() {
  const bool run_active = UpdateRunning();
  // Streaming or finishing, or halted with the failed chunk's box still open (an unplug in the
  // middle of a chunk fails its transaction first): the instrument keeps its "not valid" mark, and
  // the log says what to do. Not during the update start, which says itself why it ended.
  const bool run_cut =
      run_active && !run_end_told_ && (outcome_ == RunOutcome::Streaming || outcome_ == RunOutcome::Halted);
  desktop_.LogLine(QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" отключен"));
  if (run_cut) desktop_.LogMessage(LogLines(kTextUnpluggedLines));
  timers_.Start(SessionTimer::Poll);
  timers_.Stop(SessionTimer::Finish);
  timers_.Stop(SessionTimer::Stream);
  view_.SetProgressPosition(0);
  link_.CurrentDevice = nullptr;
  if (run_active && outcome_ == RunOutcome::Streaming) EndRun(RunOutcome::Detached);
}

}  // namespace qx14

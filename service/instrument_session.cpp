// The instrument session: its attachment, its timers' ticks, and the checksum read-out; the poll,
// the options, the backup and the update run are its parts, each in its own file.
#include "service/instrument_session.h"

#include "device/hid_controller.h"

namespace qx14 {

InstrumentSession::InstrumentSession(Desktop& desktop, SessionTimers& timers, SessionView& view)
    : backup_files(SystemBackupFileCalls()),
      desktop_(desktop),
      timers_(timers),
      view_(view),
      link_(desktop),
      image_(std::make_unique<ImageWorkCopy>()),
      poll_(*this),
      options_(*this),
      backup_(*this),
      run_(*this) {}

InstrumentSession::InstrumentSession(Desktop& desktop, SessionView& view)
    : backup_files(SystemBackupFileCalls()),
      own_timers_(std::make_unique<PreciseSessionTimers>([this](SessionTimer timer) { Tick(timer); })),
      desktop_(desktop),
      timers_(*own_timers_),
      view_(view),
      link_(desktop),
      image_(std::make_unique<ImageWorkCopy>()),
      poll_(*this),
      options_(*this),
      backup_(*this),
      run_(*this) {}

InstrumentSession::~InstrumentSession() = default;

void InstrumentSession::Tick(SessionTimer timer) {
  switch (timer) {
    case SessionTimer::Poll: PollOnce(); break;
    case SessionTimer::Stream: StreamNextChunk(); break;
    case SessionTimer::Finish: FinishUpdate(); break;
  }
}

QString InstrumentSession::ConnectedLine() const {
  return QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" подключен");
}

void InstrumentSession::Attach(HidDevice* device) {
  poll_.Attached();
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
  const bool run_active = run_.Running();
  // Streaming or finishing, or halted with the failed chunk's box still open (an unplug in the
  // middle of a chunk fails its transaction first): the instrument keeps its "not valid" mark, and
  // the log says what to do.
  const bool run_cut = run_.CutByRemoval();
  desktop_.LogLine(QStringLiteral("Пинцет QX-") + ModelText + QStringLiteral(" отключен"));
  if (run_cut) desktop_.LogMessage(LogLines(kTextUnpluggedLines));
  timers_.Start(SessionTimer::Poll);
  timers_.Stop(SessionTimer::Finish);
  timers_.Stop(SessionTimer::Stream);
  view_.SetProgressPosition(0);
  link_.CurrentDevice = nullptr;
  if (run_active) run_.EndByRemoval();
}

std::optional<ChecksumReadout> InstrumentSession::ReadImageChecksum() {
  // Between two chunks of a run the instrument's loader expects the next chunk or a commit: a
  // command of its own there is input it was never promised.
  if (UpdateRunning()) {
    checksum_reason_.clear();
    return std::nullopt;
  }
  return ReadChecksum(link_, desktop_, checksum_reason_);
}

}  // namespace qx14

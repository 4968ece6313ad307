#pragma once
// The window MForm: fixed size, every control at its pixel place, three timers, the HID
// controller. Its handlers are one-line adapters onto the instrument session's operations; the
// window is the session's desktop (event log, pauses, boxes), its timers and its view.

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "device/hid_controller.h"
#include "platform/port.h"
#include "platform/precise_timer.h"
#include "service/attach.h"
#include "service/front_end.h"
#include "service/instrument_session.h"

namespace qx14 {

// Asked when the window is closed while an update streams or finishes.
inline const char kTextCloseQuestion[] =
    "Идёт обновление прошивки. Прервать его? Прибор останется с недействительной прошивкой до следующего обновления.";

// Logged when SIGTERM or SIGINT comes while a run writes: the run goes on to its end, then the
// window closes.
inline const char kTextCloseAfterRun[] = "Получен сигнал завершения: программа закроется по окончании обновления";
inline constexpr std::array kTextCloseAfterRunLines{"Получен сигнал завершения:", "программа закроется",
                                                    "по окончании обновления"};

class TMForm : public QWidget, public Desktop, public SessionTimers, public SessionView {
  Q_OBJECT
 public:
  // Creates the components in the order of the form definition, binds the handlers, starts
  // Timer1, then runs FormCreate. `end_companions` is the start-up shell's step that ends the
  // companion programs; FormCreate runs it first (none in tests).
  explicit TMForm(std::unique_ptr<HidBackend> backend, std::function<void()> end_companions = {},
                  QWidget* parent = nullptr);
  ~TMForm() override;

  // Kept on purpose: the window's size and every control's place are as users have always seen them.
  static constexpr int kClientWidth = 587;
  static constexpr int kClientHeight = 230;
  static constexpr int kLogRowHeight = 14;
  // B1 and G6 keep their hint texts here, though hints are off for them.
  static constexpr const char* kHintProperty = "hint";

  // Components, named as the form definition names them.
  PreciseTimer* Timer2 = nullptr;
  PreciseTimer* Timer3 = nullptr;
  QPushButton* B1 = nullptr;
  QLabel* Label1 = nullptr;
  QProgressBar* Pr1 = nullptr;
  QListWidget* LB = nullptr;
  HidDeviceController* HID = nullptr;
  PreciseTimer* Timer1 = nullptr;
  QGroupBox* G6 = nullptr;
  QCheckBox* C1 = nullptr;
  QCheckBox* C2 = nullptr;
  QCheckBox* C3 = nullptr;
  QPushButton* Button1 = nullptr;
  QLineEdit* E1 = nullptr;
  QCheckBox* C4 = nullptr;

  // Handlers.
  void FormCreate();
  void HIDDeviceChange();
  bool HIDEnumerate(HidDevice* HidDev, int Idx);
  void HIDRemoval(HidDevice* HidDev);
  void Timer1Timer();
  void B1Click();
  void Timer2Timer();
  void Timer3Timer();
  void C2Click();
  void C3Click();
  void C1Click();
  void Button1Click();
  void HIDDeviceCreateError(HidDeviceController* Controller, const HidPresentDevice& PnPInfo, bool& Handled,
                            bool& RetryCreate);
  void HIDArrival(HidDevice* HidDev);  // bound to nothing
  void FormClose();
  void G6Click();
  void C4Click();

  // The instrument session behind the window, and what attaches instruments to it.
  InstrumentSession& Session() { return *session_; }
  InstrumentAttacher& Attacher() { return *attacher_; }
  // Taken per instrument on attachment; nullptr (the default) takes no lock.
  void SetInstrumentGuard(InstrumentGuard* guard) { attacher_->SetGuard(guard); }

  // The window's pauses, boxes and questions go to `desktop` instead of the real ones, its log
  // lines still to LB; nullptr restores the real ones. Tests record them there.
  void RouteDesktop(Desktop* desktop) { routed_ = desktop; }

  // Desktop: the event log LB, the protocol's pause, the desktop's boxes.
  void LogLine(const QString& line) override;
  void Sleep(int ms) override;
  void MessageBox(const QString& text, const QString& caption, BoxIcon icon) override;
  bool QuestionBox(const QString& text) override;

  // SessionTimers: Timer1 (poll), Timer2 (stream), Timer3 (finish).
  void Start(SessionTimer timer) override;
  void Stop(SessionTimer timer) override;
  bool Running(SessionTimer timer) const override;

  // SessionView
  void ClearLog() override;
  void SetCaption(const QString& text) override;
  void SetStatusText(const QString& text) override;
  void SetUpdateEnabled(bool on) override;
  void SetOptionsEnabled(bool on) override;
  void SetOptionChecked(Option option, bool on) override;
  void SetProgressMaximum(int max) override;
  void SetProgressPosition(int pos) override;
  void RunEnded(RunOutcome outcome) override;

  // SIGTERM or SIGINT reached the event loop (the start-up's signal watch calls this). Outside a
  // run, and before the update start's first write, the window closes as by its close button.
  // Once the run writes it goes on to its end and then the window closes; a second signal stops
  // it between two chunks.
  void SignalReceived();
  // True while a SIGTERM or SIGINT waits that SignalReceived has not been called for: the update
  // start's backup holds the loop, and the start stops before its first write on one. None: no
  // signal is watched.
  std::function<bool()> signal_pending;

  // For a caller that places the window itself once it is shown: it is not centred again when the
  // window manager reports the frame.
  void KeepPlacement() { frame_known_ = true; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Moves the window so that its frame (where the window system has told it) is centred.
  void CentreOnScreen();
  // The selected log lines (all of them with `all`), one per line, into the clipboard.
  void CopyLog(bool all);
  PreciseTimer* TimerOf(SessionTimer timer) const;
  QCheckBox* BoxOf(Option option) const;
  // A box's change handler: the user's change goes to the instrument, the session's own does not.
  void OptionBoxChanged(Option option);
  // With a traffic recording on, says which handler the following transfers belong to, so that a
  // recording can be driven again through the window.
  void NoteAction(const char* what) const;
  void ShowChecksum(const std::optional<ChecksumReadout>& readout);
  // Once the run is no longer under way: the close question is withdrawn, and a window that a
  // signal asked to close closes.
  void FollowRun();
  // Asked by the session before the first write and between two chunks: whether a signal stops it.
  bool StopAsked() const;
  std::function<void()> end_companions_;
  Desktop* routed_ = nullptr;
  std::unique_ptr<InstrumentSession> session_;
  std::unique_ptr<InstrumentAttacher> attacher_;  // declared last, gone first
  bool centred_ = false;
  // Where CentreOnScreen put the window and with which frame margins: once the window manager
  // adds its frame the window is centred again, unless someone has moved it since.
  QPoint centred_at_;
  QPoint centred_client_;
  QMargins centred_margins_;
  bool frame_known_ = false;
  bool asking_to_close_ = false;
  // The run ended while the close question was open: its answer no longer counts.
  bool close_question_withdrawn_ = false;
  // SIGTERM and SIGINT heard while the current run writes.
  int run_signals_ = 0;

 public:
  QAction* CopyAction = nullptr;     // "Копировать", Ctrl+C: the selected log lines
  QAction* CopyAllAction = nullptr;  // "Копировать всё"
};

}  // namespace qx14

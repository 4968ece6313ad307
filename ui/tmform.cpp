#include "ui/tmform.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <algorithm>

#include "service/options.h"
#include "service/update.h"
#include "ui/message_box.h"

namespace qx14 {
namespace {

// Faces the form asks for, with what a Debian desktop has in their place.
QFont Face(const QStringList& families, int pixel_height, bool bold) {
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(pixel_height);
  font.setBold(bold);
  return font;
}

// Liberation Sans runs about as wide as Tahoma; DejaVu Sans is wider and would cut the captions
// of C2 and C3 at their fixed widths.
QFont Tahoma(int pixel_height) { return Face({"Tahoma", "Liberation Sans", "DejaVu Sans"}, pixel_height, false); }
QFont MsSansSerifBold(int pixel_height) {
  return Face({"MS Sans Serif", "Liberation Sans", "DejaVu Sans"}, pixel_height, true);
}

// The event log's rows. Every row is 14 pixels high, whatever the font says. The log asks one
// row for its size (uniform sizes keep a long log fast), so every row answers with the width of
// the widest line: the horizontal scroll bar then reaches the end of every line. A line that does
// not show whole shows whole in its tooltip.
class LogRowDelegate : public QStyledItemDelegate {
 public:
  explicit LogRowDelegate(QListWidget* log) : QStyledItemDelegate(log) {
    // Lines are only appended; the log's clear starts the widths afresh.
    connect(log->model(), &QAbstractItemModel::modelReset, this, &LogRowDelegate::Forget);
    connect(log->model(), &QAbstractItemModel::rowsRemoved, this, &LogRowDelegate::Forget);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Each line is measured once, when the log first asks after it came.
    const QAbstractItemModel* model = index.model();
    for (const int rows = model->rowCount(index.parent()); measured_ < rows; ++measured_) {
      widest_ = std::max(widest_, LineWidth(option, model->index(measured_, index.column(), index.parent())));
    }
    return {std::max(widest_, LineWidth(option, index)), TMForm::kLogRowHeight};
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() != QEvent::ToolTip || !index.isValid()) {
      return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    // The row's rectangle is as wide as the widest line; the line's own text may end sooner.
    const int right = option.rect.left() + LineWidth(option, index);
    if (option.rect.left() < 0 || right > view->viewport()->width()) {
      QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view->viewport(), option.rect);
    } else {
      QToolTip::hideText();
    }
    return true;
  }

 private:
  void Forget() {
    measured_ = 0;
    widest_ = 0;
  }
  int LineWidth(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return QStyledItemDelegate::sizeHint(option, index).width();
  }

  mutable int measured_ = 0;  // rows whose width is in widest_
  mutable int widest_ = 0;
};

template <typename W>
W* Place(W* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

PreciseTimer* MakeTimer(QObject* owner, const char* name, SessionTimer which) {
  auto* timer = new PreciseTimer(owner);
  timer->setObjectName(QString::fromLatin1(name));
  timer->setInterval(kSessionTimerIntervalMs[static_cast<int>(which)]);
  return timer;
}

QString Caption(Option option) { return QString::fromUtf8(SpecOf(option).caption); }

}  // namespace

TMForm::TMForm(std::unique_ptr<HidBackend> backend, std::function<void()> end_companions, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      end_companions_(std::move(end_companions)),
      session_(std::make_unique<InstrumentSession>(*this, *this, *this)) {
  setObjectName(QStringLiteral("MForm"));
  setWindowTitle(QStringLiteral("Прошивка"));
  setFixedSize(kClientWidth, kClientHeight);
  setFont(Tahoma(11));

  Label1 = Place(new QLabel(QStringLiteral("Пинцет QX"), this), "Label1", 16, 80, 94, 20);
  Label1->setFont(MsSansSerifBold(16));
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  B1 = Place(new QPushButton(QStringLiteral("Обновить прошивку"), this), "B1", 8, 8, 369, 42);
  B1->setFont(MsSansSerifBold(13));
  B1->setEnabled(false);
  B1->setProperty(kHintProperty, QStringLiteral("Жмем для обновления прошивки"));
  B1->setAutoDefault(true);  // Enter presses the focused button
  connect(B1, &QPushButton::clicked, this, &TMForm::B1Click);

  Pr1 = Place(new QProgressBar(this), "Pr1", 8, 56, 369, 16);
  Pr1->setRange(0, 127);
  Pr1->setValue(0);
  Pr1->setTextVisible(false);

  LB = Place(new QListWidget(this), "LB", 383, 8, 202, 218);
  LB->setFont(Tahoma(12));
  LB->setItemDelegate(new LogRowDelegate(LB));
  // One row's size for all (LogRowDelegate answers for the widest line): appending to a long log
  // stays cheap.
  LB->setUniformItemSizes(true);
  // The user may select lines to copy them; the program itself never selects one.
  LB->setSelectionMode(QAbstractItemView::ExtendedSelection);
  LB->setTextElideMode(Qt::ElideNone);
  LB->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  LB->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  CopyAction = new QAction(QStringLiteral("Копировать"), LB);
  CopyAction->setObjectName(QStringLiteral("CopyAction"));
  CopyAction->setShortcut(QKeySequence::Copy);
  CopyAction->setShortcutContext(Qt::WidgetShortcut);
  CopyAction->setEnabled(false);
  connect(CopyAction, &QAction::triggered, this, [this] { CopyLog(false); });
  CopyAllAction = new QAction(QStringLiteral("Копировать всё"), LB);
  CopyAllAction->setObjectName(QStringLiteral("CopyAllAction"));
  connect(CopyAllAction, &QAction::triggered, this, [this] { CopyLog(true); });
  LB->addAction(CopyAction);
  LB->addAction(CopyAllAction);
  LB->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(LB, &QListWidget::itemSelectionChanged, this,
          [this] { CopyAction->setEnabled(!LB->selectedItems().isEmpty()); });

  G6 = Place(new QGroupBox(QStringLiteral("Дополнительно"), this), "G6", 8, 112, 369, 114);
  G6->setFont(Tahoma(13));
  G6->setProperty(kHintProperty, QStringLiteral("Рокировка длительного и короткого поворота по часовой в RLC режиме"));
  G6->installEventFilter(this);

  C1 = Place(new QCheckBox(Caption(Option::AutoSave), G6), "C1", 15, 93, 258, 17);
  C1->setFont(Tahoma(13));
  C1->setToolTip(QStringLiteral("Авто сохранение последнего режима при выключении"));
  C1->setVisible(false);

  C2 = Place(new QCheckBox(Caption(Option::CapacitanceU), G6), "C2", 15, 24, 322, 17);
  C2->setFont(Tahoma(13));
  C2->setToolTip(QStringLiteral("Рокировка длительного(2 пика) и короткого (1пик) поворота по часовой"));

  C3 = Place(new QCheckBox(Caption(Option::MenuSwap), G6), "C3", 15, 47, 194, 17);
  C3->setFont(Tahoma(13));
  C3->setToolTip(QStringLiteral("Рокировка  поворота  по часовой  и против часовой"));

  C4 = Place(new QCheckBox(Caption(Option::Rework), G6), "C4", 15, 70, 298, 17);
  // The boxes of the options the user may not change stay disabled.
  C1->setEnabled(SpecOf(Option::AutoSave).changeable);
  C4->setEnabled(SpecOf(Option::Rework).changeable);

  // A box raises its handler on every change of state, the program's own changes included.
  connect(C1, &QCheckBox::toggled, this, &TMForm::C1Click);
  connect(C2, &QCheckBox::toggled, this, &TMForm::C2Click);
  connect(C3, &QCheckBox::toggled, this, &TMForm::C3Click);
  connect(C4, &QCheckBox::toggled, this, &TMForm::C4Click);

  // Below the client area: never seen, yet reachable with Tab.
  Button1 = Place(new QPushButton(QStringLiteral("Button1"), this), "Button1", 16, 232, 75, 25);
  Button1->setAutoDefault(true);
  connect(Button1, &QPushButton::clicked, this, &TMForm::Button1Click);

  E1 = Place(new QLineEdit(QStringLiteral("E1"), this), "E1", 104, 234, 121, 21);

  setTabOrder(B1, LB);
  setTabOrder(LB, C1);
  setTabOrder(C1, C2);
  setTabOrder(C2, C3);
  setTabOrder(C3, C4);
  setTabOrder(C4, Button1);
  setTabOrder(Button1, E1);

  Timer2 = MakeTimer(this, "Timer2", SessionTimer::Stream);
  connect(Timer2, &PreciseTimer::timeout, this, &TMForm::Timer2Timer);
  Timer3 = MakeTimer(this, "Timer3", SessionTimer::Finish);
  connect(Timer3, &PreciseTimer::timeout, this, &TMForm::Timer3Timer);

  HID = new HidDeviceController(std::move(backend), this);
  HID->setObjectName(QStringLiteral("HID"));
  attacher_ = std::make_unique<InstrumentAttacher>(*HID, *session_);
  // OnEnumerate, OnDeviceChange, OnDeviceCreateError and OnRemoval to the handlers below; none to
  // OnArrival.
  HID->OnEnumerate = [this](HidDevice* dev, int idx) { return HIDEnumerate(dev, idx); };
  HID->OnDeviceChange = [this] { HIDDeviceChange(); };
  HID->OnRemoval = [this](HidDevice* dev) { HIDRemoval(dev); };
  HID->OnDeviceCreateError = [this](HidDeviceController* c, const HidPresentDevice& info, bool& handled,
                                    bool& retry) { HIDDeviceCreateError(c, info, handled, retry); };

  session_->stop_requested = [this] { return StopAsked(); };

  Timer1 = MakeTimer(this, "Timer1", SessionTimer::Poll);
  connect(Timer1, &PreciseTimer::timeout, this, &TMForm::Timer1Timer);
  Timer1->start();

  FormCreate();
}

TMForm::~TMForm() {
  Timer1->stop();
  Timer2->stop();
  Timer3->stop();
  // The controller, and with it every device object, goes with the window.
  attacher_->ForgetInstruments();
}

// --- Handlers ---------------------------------------------------------------------------------

void TMForm::NoteAction(const char* what) const {
  if (TransferRecorder* recorder = HID->Recorder()) recorder->Note(std::string("action: ") + what);
}

void TMForm::OptionBoxChanged(Option option) {
  // The session sets the boxes disarmed when it shows what the instrument holds.
  if (session_->OptionsArmed()) NoteAction(qPrintable(QStringLiteral("option ") + QLatin1String(SpecOf(option).box)));
  session_->ChangeOption(option, BoxOf(option)->isChecked());
}

void TMForm::FormCreate() {
  if (end_companions_) end_companions_();
  SetCaption(StartCaption());
}
void TMForm::HIDDeviceChange() { attacher_->DevicesChanged(); }  // enumerate again, attach the instrument
bool TMForm::HIDEnumerate(HidDevice* HidDev, int) { return attacher_->ConsiderDevice(HidDev); }  // attach if ours
void TMForm::HIDRemoval(HidDevice* HidDev) { attacher_->DeviceRemoved(HidDev); }  // back to idle if it was ours
void TMForm::Timer1Timer() { NoteAction("poll"); session_->PollOnce(); }  // read what the instrument reports
void TMForm::B1Click() {
  NoteAction("update");
  // Back up, mark, start streaming. Busy: a box of the run waits, perhaps out of sight; the click
  // brings it to the front.
  if (session_->StartUpdate() == RunOutcome::Busy) RaiseOpenBox();
}
void TMForm::Timer2Timer() { session_->StreamNextChunk(); }  // one chunk, a page commit after every 16th
void TMForm::Timer3Timer() { session_->FinishUpdate(); }  // version text, checksum, valid mark
void TMForm::C2Click() { OptionBoxChanged(Option::CapacitanceU); }  // write the capacitance-U cell
void TMForm::C3Click() { OptionBoxChanged(Option::MenuSwap); }  // write the menu-swap cell
void TMForm::C1Click() { OptionBoxChanged(Option::AutoSave); }  // write the auto-save cell
void TMForm::Button1Click() {  // into E1; nothing goes out while a run streams or finishes
  if (session_->UpdateRunning()) return;
  NoteAction("checksum");
  ShowChecksum(session_->ReadImageChecksum());
}
void TMForm::HIDDeviceCreateError(HidDeviceController*, const HidPresentDevice& PnPInfo, bool& Handled, bool&) {
  attacher_->CreateFailed(PnPInfo, Handled);  // an instrument without access: say how to get it
}
void TMForm::HIDArrival(HidDevice*) {}  // bound to nothing: the device change does the work
void TMForm::FormClose() { attacher_->LetGo(); }  // let the instrument and its lock go
void TMForm::G6Click() {}  // nothing, as ever
void TMForm::C4Click() { OptionBoxChanged(Option::Rework); }  // write the rework cell

void TMForm::ShowChecksum(const std::optional<ChecksumReadout>& readout) {
  // Whatever the report holds, answered or not; nothing after a platform error.
  if (readout) E1->setText(QString::number(readout->value));
}

// --- Desktop, timers and view of the session ------------------------------------------------------------------------------------

void TMForm::LogLine(const QString& line) {
  LB->addItem(line);
  LB->scrollToBottom();
}

void TMForm::CopyLog(bool all) {
  QStringList lines;
  for (int row = 0; row < LB->count(); ++row) {
    QListWidgetItem* item = LB->item(row);
    if (all || item->isSelected()) lines << item->text();
  }
  if (lines.isEmpty()) return;
  QGuiApplication::clipboard()->setText(lines.join(u'\n') + u'\n');
}
void TMForm::ClearLog() { LB->clear(); }
void TMForm::Sleep(int ms) {
  if (routed_) {
    routed_->Sleep(ms);
    return;
  }
  PreciseSleep(ms);
}
void TMForm::MessageBox(const QString& text, const QString& caption, BoxIcon icon) {
  // A halted run's box, or a refused start's, comes while the close question may still claim an
  // update.
  FollowRun();
  if (routed_) {
    routed_->MessageBox(text, caption, icon);
    return;
  }
  // Without an owner, yet in front of the window: a box behind it would wait unseen.
  const BoxesAbove above(this);
  qx14::MessageBox(text, caption, icon);
}
bool TMForm::QuestionBox(const QString& text) {
  if (routed_) return routed_->QuestionBox(text);
  const BoxesAbove above(this);
  return qx14::QuestionBox(text);
}
void TMForm::SetCaption(const QString& text) { setWindowTitle(text); }

void TMForm::SetStatusText(const QString& text) {
  Label1->setText(text);
  // The label sizes itself to its text, keeping its place.
  Label1->resize(Label1->sizeHint().width(), Label1->height());
}

void TMForm::SetUpdateEnabled(bool on) { B1->setEnabled(on); }
// C1 and C4 were disabled on their own, so they stay disabled when the group comes back.
void TMForm::SetOptionsEnabled(bool on) { G6->setEnabled(on); }
// A change of state raises the box's handler, as a user's click does.
void TMForm::SetOptionChecked(Option option, bool on) { BoxOf(option)->setChecked(on); }
void TMForm::SetProgressMaximum(int max) { Pr1->setMaximum(max); }

void TMForm::SetProgressPosition(int pos) {
  // The bar keeps its position within its range, rather than ignoring a value outside it.
  Pr1->setValue(qBound(Pr1->minimum(), pos, Pr1->maximum()));
}

void TMForm::Start(SessionTimer timer) {
  // Switching on a running timer leaves its phase alone.
  PreciseTimer* t = TimerOf(timer);
  if (!t->isActive()) t->start();
}

void TMForm::Stop(SessionTimer timer) { TimerOf(timer)->stop(); }
bool TMForm::Running(SessionTimer timer) const { return TimerOf(timer)->isActive(); }

PreciseTimer* TMForm::TimerOf(SessionTimer timer) const {
  switch (timer) {
    case SessionTimer::Poll: return Timer1;
    case SessionTimer::Stream: return Timer2;
    case SessionTimer::Finish: return Timer3;
  }
  return Timer1;
}

QCheckBox* TMForm::BoxOf(Option option) const {
  switch (option) {
    case Option::AutoSave: return C1;
    case Option::CapacitanceU: return C2;
    case Option::MenuSwap: return C3;
    case Option::Rework: return C4;
  }
  return C1;
}

// --- Events -----------------------------------------------------------------------------------

void TMForm::CentreOnScreen() {
  QScreen* s = screen();
  if (!s) return;
  const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  QRect frame = QRect(QPoint(0, 0), size()).marginsAdded(margins);
  frame.moveCenter(s->availableGeometry().center());
  // move() places the frame's top-left corner for a top-level window.
  move(frame.topLeft());
  centred_at_ = frame.topLeft();
  centred_client_ = frame.topLeft() + QPoint(margins.left(), margins.top());
  centred_margins_ = margins;
  frame_known_ = !margins.isNull();
}

void TMForm::showEvent(QShowEvent* event) {
  if (!centred_) {
    centred_ = true;
    CentreOnScreen();
  }
  QWidget::showEvent(event);
}

bool TMForm::event(QEvent* event) {
  // A window manager reports the frame only after the window is mapped: centre once more when it
  // does, unless the window has been moved from where it was centred.
  if (centred_ && !frame_known_ && (event->type() == QEvent::Move || event->type() == QEvent::Expose ||
                                    event->type() == QEvent::Resize || event->type() == QEvent::UpdateRequest)) {
    const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    if (!margins.isNull()) {
      // Depending on the window manager the frame or the client area stayed where it was put.
      const bool unmoved = pos() == centred_at_ || geometry().topLeft() == centred_client_;
      if (unmoved && margins != centred_margins_) {
        CentreOnScreen();
      }
      frame_known_ = true;
    }
  }
  return QWidget::event(event);
}

void TMForm::closeEvent(QCloseEvent* event) {
  // While a run streams or finishes, leaving would leave the instrument marked not valid: ask.
  // Nothing else asks: a refused start or a halted run has nothing left to break, and its open
  // box goes with the window.
  if (session_->RunUnderWay()) {
    if (asking_to_close_) {
      event->ignore();
      return;
    }
    asking_to_close_ = true;
    close_question_withdrawn_ = false;
    const bool leave = QuestionBox(QString::fromUtf8(kTextCloseQuestion));
    asking_to_close_ = false;
    // Withdrawn when the run ended meanwhile: a run that succeeded lets the window close as the
    // user asked; any other end keeps it open, so that its log and label say what to do.
    const bool go = close_question_withdrawn_ ? session_->LastRunOutcome() == RunOutcome::Succeeded : leave;
    if (!go) {
      event->ignore();
      return;
    }
  }
  FormClose();
  event->accept();
  // Closing ends the application, also while a message box waits inside a handler: exit() ends
  // every running loop, the box's included. Without a running loop there is nothing to end.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

void TMForm::FollowRun() {
  if (session_->RunUnderWay()) return;
  if (asking_to_close_ && !close_question_withdrawn_) {
    close_question_withdrawn_ = true;
    WithdrawDesktopQuestion(QString::fromUtf8(kTextCloseQuestion));
  }
  if (run_signals_ > 0) {
    // A signal asked to close: once the run's operation has returned.
    run_signals_ = 0;
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) close();
    });
  }
}

void TMForm::RunEnded(RunOutcome outcome) {
  if (outcome == RunOutcome::Stopped) {
    // Stopped on a second signal between two chunks: halted, the instrument marked not valid.
    SetStatusText(QString::fromUtf8(kTextHaltedStatus));
    LogMessage(LogLines(kTextHaltedLines));
  }
  FollowRun();
}

void TMForm::SignalReceived() {
  if (!session_->RunUnderWay()) {
    close();
    return;
  }
  // Stopping now would leave the instrument marked not valid: the run has a few seconds left.
  if (++run_signals_ == 1) LogMessage(LogLines(kTextCloseAfterRunLines));
}

bool TMForm::StopAsked() const {
  // Streaming: the second signal stops the run. Before the first write: a signal that the loop
  // could not deliver while the backup held it stops the start untouched; the window closes
  // once the start has returned and the loop hears it.
  if (session_->RunUnderWay()) return run_signals_ >= 2;
  // The window's backup goes on to its end and is kept: the start stops once it is saved.
  if (session_->BackingUp()) return false;
  return signal_pending && signal_pending();
}

bool TMForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == G6 && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && G6->rect().contains(mouse->position().toPoint())) G6Click();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace qx14

#include "ui/tmform.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>
#include <QFont>
#include <QMouseEvent>
#include <QScreen>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QThread>

#include "service/attach.h"
#include "service/options.h"
#include "service/poll.h"
#include "service/update.h"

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

// Every log row is 14 pixels high, whatever the font says.
class FixedRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(TMForm::kLogRowHeight);
    return size;
  }
};

template <typename W>
W* Place(W* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

PreciseTimer* MakeTimer(QObject* owner, const char* name, int interval_ms) {
  auto* timer = new PreciseTimer(owner);
  timer->setObjectName(QString::fromLatin1(name));
  timer->setInterval(interval_ms);
  return timer;
}

}  // namespace

TMForm::TMForm(std::unique_ptr<HidBackend> backend, std::function<void()> end_companions, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      end_companions_(std::move(end_companions)) {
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
  LB->setItemDelegate(new FixedRowDelegate(LB));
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

  // The first letter of C1's caption is the Latin capital A.
  C1 = Place(new QCheckBox(QStringLiteral("Aвто сохранение последнего режима"), G6), "C1", 15, 93, 258, 17);
  C1->setFont(Tahoma(13));
  C1->setToolTip(QStringLiteral("Авто сохранение последнего режима при выключении"));
  C1->setEnabled(false);
  C1->setVisible(false);

  C2 = Place(new QCheckBox(QStringLiteral("Изменение U при подключенной емкости >1мкФ"), G6), "C2", 15, 24, 322, 17);
  C2->setFont(Tahoma(13));
  C2->setToolTip(QStringLiteral("Рокировка длительного(2 пика) и короткого (1пик) поворота по часовой"));

  C3 = Place(new QCheckBox(QStringLiteral("Рокировка действий в меню"), G6), "C3", 15, 47, 194, 17);
  C3->setFont(Tahoma(13));
  C3->setToolTip(QStringLiteral("Рокировка  поворота  по часовой  и против часовой"));

  C4 = Place(new QCheckBox(QStringLiteral("Доработка прибора QX14  (см. форум)"), G6), "C4", 15, 70, 298, 17);
  C4->setEnabled(false);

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

  Timer2 = MakeTimer(this, "Timer2", 2);
  connect(Timer2, &PreciseTimer::timeout, this, &TMForm::Timer2Timer);
  Timer3 = MakeTimer(this, "Timer3", 1);
  connect(Timer3, &PreciseTimer::timeout, this, &TMForm::Timer3Timer);

  HID = new HidDeviceController(std::move(backend), this);
  HID->setObjectName(QStringLiteral("HID"));
  // The same binding as every test's: OnEnumerate, OnDeviceChange, OnDeviceCreateError and
  // OnRemoval to the handlers below (which are the service's), none to OnArrival.
  BindInstrumentHandlers(*HID);

  Timer1 = MakeTimer(this, "Timer1", 1000);
  connect(Timer1, &PreciseTimer::timeout, this, &TMForm::Timer1Timer);
  Timer1->start();

  SetForm(this);
  FormCreate();
}

TMForm::~TMForm() {
  Timer1->stop();
  Timer2->stop();
  Timer3->stop();
  // The controller, and with it every device object, goes with the window.
  ForgetInstruments();
  if (Form() == this) SetForm(nullptr);
}

// --- Handlers ---------------------------------------------------------------------------------

// With a traffic recording on, says which handler the following transfers belong to, so that a
// recording can be driven again through the window.
static void NoteAction(const char* what) {
  if (TransferRecorder* recorder = ActiveTransferRecorder()) recorder->Note(std::string("action: ") + what);
}

void TMForm::FormCreate() {
  if (end_companions_) end_companions_();
  SetCaption(StartCaption());
}
void TMForm::HIDDeviceChange() { qx14::HIDDeviceChange(HID); }
bool TMForm::HIDEnumerate(HidDevice* HidDev, int Idx) { return qx14::HIDEnumerate(HidDev, Idx); }
void TMForm::HIDRemoval(HidDevice* HidDev) { qx14::HIDRemoval(HidDev); }
void TMForm::Timer1Timer() {
  NoteAction("poll");
  qx14::Timer1Timer();
}
void TMForm::B1Click() {
  NoteAction("update");
  qx14::B1Click();
}
void TMForm::Timer2Timer() { qx14::Timer2Timer(); }
void TMForm::Timer3Timer() { qx14::Timer3Timer(); }
void TMForm::C2Click() {
  if (OptionsArmed) NoteAction("option C2");  // the poll sets boxes disarmed
  qx14::C2Click();
}
void TMForm::C3Click() {
  if (OptionsArmed) NoteAction("option C3");  // the poll sets boxes disarmed
  qx14::C3Click();
}
void TMForm::C1Click() {
  if (OptionsArmed) NoteAction("option C1");  // the poll sets boxes disarmed
  qx14::C1Click();
}
void TMForm::Button1Click() {
  NoteAction("checksum");
  qx14::Button1Click();
}
void TMForm::HIDDeviceCreateError(HidDeviceController* Controller, const HidPresentDevice& PnPInfo, bool& Handled,
                                  bool& RetryCreate) {
  qx14::HIDDeviceCreateError(Controller, PnPInfo, Handled, RetryCreate);
}
void TMForm::HIDArrival(HidDevice*) {}
void TMForm::FormClose() { qx14::FormClose(); }
void TMForm::G6Click() {}
void TMForm::C4Click() {
  if (OptionsArmed) NoteAction("option C4");  // the poll sets boxes disarmed
  qx14::C4Click();
}

// --- Panel ------------------------------------------------------------------------------------

void TMForm::AppendLog(const QString& line) {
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
void TMForm::SetCaption(const QString& text) { setWindowTitle(text); }

void TMForm::SetStatusText(const QString& text) {
  Label1->setText(text);
  // The label sizes itself to its text, keeping its place.
  Label1->resize(Label1->sizeHint().width(), Label1->height());
}

void TMForm::SetUpdateEnabled(bool on) { B1->setEnabled(on); }
// C1 and C4 were disabled on their own, so they stay disabled when the group comes back.
void TMForm::SetOptionsEnabled(bool on) { G6->setEnabled(on); }
bool TMForm::OptionChecked(OptionBox box) const { return BoxOf(box)->isChecked(); }
void TMForm::SetOptionChecked(OptionBox box, bool on) { BoxOf(box)->setChecked(on); }
void TMForm::SetProgressMaximum(int max) { Pr1->setMaximum(max); }

void TMForm::SetProgressPosition(int pos) {
  // The bar keeps its position within its range, rather than ignoring a value outside it.
  Pr1->setValue(qBound(Pr1->minimum(), pos, Pr1->maximum()));
}

void TMForm::SetChecksumText(const QString& text) { E1->setText(text); }

void TMForm::StartTimer(FormTimer timer) {
  // Switching on a running timer leaves its phase alone.
  PreciseTimer* t = TimerOf(timer);
  if (!t->isActive()) t->start();
}

void TMForm::StopTimer(FormTimer timer) { TimerOf(timer)->stop(); }
bool TMForm::TimerRunning(FormTimer timer) const { return TimerOf(timer)->isActive(); }

PreciseTimer* TMForm::TimerOf(FormTimer timer) const {
  switch (timer) {
    case FormTimer::Timer1: return Timer1;
    case FormTimer::Timer2: return Timer2;
    case FormTimer::Timer3: return Timer3;
  }
  return Timer1;
}

QCheckBox* TMForm::BoxOf(OptionBox box) const {
  switch (box) {
    case OptionBox::C1: return C1;
    case OptionBox::C2: return C2;
    case OptionBox::C3: return C3;
    case OptionBox::C4: return C4;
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
  if (UpdateRunning()) {
    if (asking_to_close_) {
      event->ignore();
      return;
    }
    asking_to_close_ = true;
    const bool leave = QuestionBox(QString::fromUtf8(kTextCloseQuestion));
    asking_to_close_ = false;
    if (!leave) {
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

bool TMForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == G6 && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && G6->rect().contains(mouse->position().toPoint())) G6Click();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace qx14

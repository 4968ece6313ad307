/*
 * Builds the control window for one simulated instrument and keeps it in step with what that
 * instrument holds. User actions go to the backend (plugging, access) or to the instrument (cells,
 * version, faults), and ShowState then reads the result back instead of trusting the widgets.
 * Alongside this, a transfer watch feeds OnTransfer, which recognises an update from the reports
 * alone, counts stored pages and moves an armed fault into the instrument. OnTransfer changes no
 * widget itself; its results appear at the next ShowState, which the refresh timer also calls.
 */
#include "sim/demo/sim_window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "device/commands.h"
#include "firmware/image_store.h"

namespace qx14::demo {
namespace {

// Tests for a successful Set whose command code, in byte 18, is `code`. The size test comes first,
// so a short report is rejected before its bytes are looked at.
bool IsSet(const sim::Transfer& t, uint8_t code) {
  return t.kind == sim::Transfer::Set && t.ok && t.size >= sim::kSimReportSize && t.bytes[18] == code;
}

bool IsUpdateStart(const sim::Transfer& t) {
  if (!IsSet(t, cmdWriteCell)) return false;
  // The cell address is sent high byte first: bytes 0x01 and 0x2C give 0x012C, which is 300.
  const int address = t.bytes[1] << 8 | t.bytes[2];
  return address == cellFirmwareValid && t.bytes[3] == kFirmwareUpdating;
}

// A commit without the marker in byte 2 is not counted as a stored page.
bool IsStoredCommit(const sim::Transfer& t) { return IsSet(t, cmdCommitPage) && t.bytes[2] == kCommitMarker; }

QString Printable(const std::string& text) {
  QString out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes outside 0x20..0x7E, NUL padding included, each become a middle dot, so the text keeps
    // its full length: "1.4" followed by two NULs shows as "1.4··".
    out += (u >= 0x20 && u < 0x7F) ? QChar(u) : QChar(u'·');
  }
  return out;
}

// Pads to at least six digits, so 0xAB12 gives "0x00AB12". A value above 24 bits is not cut and
// shows more digits. The prefix is added after toUpper, which keeps its x small.
QString Hex24(uint32_t value) {
  return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(6, u'0');
}

// Hands back the same pointer with its own type, so a widget can be made, named and stored in its
// member in one expression.
template <typename W>
W* Named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

// The reference points into the constant table and so stays valid for the whole run.
const DemoFaultRow& RowOf(DemoFault fault) {
  for (const DemoFaultRow& row : kDemoFaults)
    if (row.fault == fault) return row;
  return kDemoFaults[0];  // every enumerator has a row
}

sim::Faults FaultsFor(DemoFault fault, int count) {
  const DemoFaultRow& row = RowOf(fault);
  sim::Faults f;
  // Only the field the row points to is set; the others keep their defaults. BusyAnswers with a
  // count of 3 sets busy_answers to 3, while UnplugMidUpdate ignores the count and sets
  // vanish_after to 100 * 17 = 1700 commands.
  f.*row.field = row.counted ? count : row.value;
  return f;
}

QString FaultName(DemoFault fault) { return QString::fromUtf8(RowOf(fault).name); }

bool FaultCounted(DemoFault fault) { return RowOf(fault).counted; }

QString ArmedText(DemoFault fault, int count) {
  if (!FaultCounted(fault)) return FaultName(fault);
  return QStringLiteral("%1 ×%2").arg(FaultName(fault)).arg(count);
}

SimWindow::SimWindow(sim::SimBackend& backend, sim::Instrument& instrument, QWidget* parent)
    : QWidget(parent, Qt::Window), backend_(backend), instrument_(instrument) {
  setObjectName(QStringLiteral("SimWindow"));
  setWindowTitle(QStringLiteral("Имитатор прибора"));
  // The tool's window decides when the demo ends; closing this one closes it (see AttachSimulator).
  setAttribute(Qt::WA_QuitOnClose, false);

  // Compact enough to stand beside the tool on a 1024x600 screen.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(4);
  auto group = [this, layout](const QString& title) {
    auto* box = new QGroupBox(title, this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(3);
    grid->setColumnStretch(1, 1);
    layout->addWidget(box);
    return grid;
  };

  QGridLayout* link = group(QStringLiteral("Подключение"));
  plug_ = Named(new QPushButton(QStringLiteral("Подключить")), "Plug");
  unplug_ = Named(new QPushButton(QStringLiteral("Отключить")), "Unplug");
  link->addWidget(plug_, 0, 0, 1, 2);
  link->addWidget(unplug_, 0, 2);

  QGridLayout* reports = group(QStringLiteral("Что сообщает прибор"));
  no_access_ = Named(new QCheckBox(QStringLiteral("Нет доступа (нет правила udev)")), "NoAccess");
  // The backend may start without access (QX14_SIM_NO_ACCESS); unticking then lets the tool in.
  no_access_->setChecked(!backend_.Accessible());
  // Placed in the connection group, since access decides whether the tool can open the device at
  // all.
  link->addWidget(no_access_, 1, 0, 1, 3);
  low_battery_ = Named(new QCheckBox(QStringLiteral("Батарея разряжена")), "LowBattery");
  low_battery_->setChecked(instrument_.battery_reading == sim::Instrument::kLowBatteryReading);
  reports->addWidget(low_battery_, 0, 0, 1, 3);
  firmware_valid_ = Named(new QSpinBox, "FirmwareValid");
  // A cell is written as one byte; this range keeps the cast in WriteFirmwareValid free of loss.
  firmware_valid_->setRange(0, 255);
  firmware_valid_->setToolTip(QStringLiteral("1: прошивка действительна, 136: идёт обновление"));
  write_firmware_valid_ = Named(new QPushButton(QStringLiteral("Записать")), "WriteFirmwareValid");
  reports->addWidget(new QLabel(QStringLiteral("Признак прошивки:")), 1, 0);
  reports->addWidget(firmware_valid_, 1, 1);
  reports->addWidget(write_firmware_valid_, 1, 2);
  version_ = Named(new QLineEdit, "VersionText");
  version_->setMaxLength(kVersionTextLength);
  // The upper bound in the pattern is separate from setMaxLength above, so a change of the version
  // length must reach both.
  version_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[ -~]{0,5}")), version_));
  write_version_ = Named(new QPushButton(QStringLiteral("Записать")), "WriteVersion");
  reports->addWidget(new QLabel(QStringLiteral("Версия:")), 2, 0);
  reports->addWidget(version_, 2, 1);
  reports->addWidget(write_version_, 2, 2);

  QGridLayout* faults = group(QStringLiteral("Неисправность при следующем обновлении"));
  fault_kind_ = Named(new QComboBox, "FaultKind");
  // The enumerator travels as item data, and the handlers read that rather than the row index, so
  // the table can be reordered freely.
  for (const DemoFaultRow& row : kDemoFaults) fault_kind_->addItem(QString::fromUtf8(row.name), static_cast<int>(row.fault));
  // The list gets a row of its own, so that the longest name shows whole.
  fault_kind_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  fault_count_ = Named(new QSpinBox, "FaultCount");
  // The same bounds to which ArmFault clamps its count.
  fault_count_->setRange(1, kMaxFaultCount);
  fault_count_->setSuffix(QStringLiteral(" раз"));
  faults->addWidget(fault_kind_, 0, 0, 1, 3);
  faults->addWidget(fault_count_, 1, 0);
  arm_ = Named(new QPushButton(QStringLiteral("Взвести")), "ArmFault");
  disarm_ = Named(new QPushButton(QStringLiteral("Снять")), "Disarm");
  faults->addWidget(arm_, 1, 1);
  faults->addWidget(disarm_, 1, 2);

  QGridLayout* state = group(QStringLiteral("Сейчас в приборе"));
  state_plugged_ = Named(new QLabel, "StatePlugged");
  state_valid_ = Named(new QLabel, "StateValid");
  state_version_ = Named(new QLabel, "StateVersion");
  state_pages_ = Named(new QLabel, "StatePages");
  state_checksum_ = Named(new QLabel, "StateChecksum");
  state_fault_ = Named(new QLabel, "StateFault");
  int row = 0;
  for (QLabel* l : {state_plugged_, state_valid_, state_version_, state_pages_, state_checksum_, state_fault_}) {
    l->setWordWrap(true);
    state->addWidget(l, row++, 0, 1, 3);
  }
  layout->addStretch(1);

  // Signals are connected only now that the check boxes hold their starting values; otherwise
  // setting those values could already send a change notice or write the battery reading.
  connect(plug_, &QPushButton::clicked, this, &SimWindow::Plug);
  connect(unplug_, &QPushButton::clicked, this, &SimWindow::Unplug);
  // As installing the rule and running udevadm trigger: a "change" notice, the tool tries again.
  connect(no_access_, &QCheckBox::toggled, this, [this](bool denied) {
    // Access has to change before the notice: the backend calls its handler at once, and a tool
    // that retries from there would still meet the old setting.
    backend_.SetAccessible(!denied);
    backend_.ChangeNotice();
  });
  connect(low_battery_, &QCheckBox::toggled, this, [this](bool low) {
    instrument_.SetLowBattery(low);
    ShowState();
  });
  connect(write_firmware_valid_, &QPushButton::clicked, this, &SimWindow::WriteFirmwareValid);
  connect(write_version_, &QPushButton::clicked, this, &SimWindow::WriteVersion);
  connect(fault_kind_, &QComboBox::currentIndexChanged, this, &SimWindow::FaultKindChanged);
  connect(arm_, &QPushButton::clicked, this, [this] {
    ArmFault(static_cast<DemoFault>(fault_kind_->currentData().toInt()), fault_count_->value());
  });
  connect(disarm_, &QPushButton::clicked, this, &SimWindow::Disarm);

  // The callback uses `this`, so the subscription is kept in a member and must not outlive the
  // window.
  watch_ = instrument_.WatchTransfers([this](const sim::Transfer& t) { OnTransfer(t); });

  refresh_ = Named(new QTimer(this), "Refresh");
  refresh_->setInterval(kRefreshMs);
  connect(refresh_, &QTimer::timeout, this, &SimWindow::Refresh);
  refresh_->start();

  setFixedWidth(340);
  // The list was filled before its signal was connected, so the count box has to be set once by
  // hand. ShowState likewise fills the labels and inputs for the first time.
  FaultKindChanged();
  ShowState();
}

SimWindow::~SimWindow() = default;

void SimWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // Reported only when the close went through; an ignored close event leaves the window open and
  // sends nothing.
  if (event->isAccepted()) emit Closed();
}

void SimWindow::Plug() {
  if (Plugged()) return;
  // The backend notifies its handler before Plug returns, so key_ is still the old key during that
  // call and Plugged() is false there. Each plugging gives a new key.
  key_ = backend_.Plug(&instrument_);
  ShowState();
}

void SimWindow::Unplug() {
  if (!Plugged()) return;
  backend_.Unplug(key_);
  ShowState();
}

// key_ is kept after unplugging, so the backend is asked each time. This also covers an instrument
// that vanished by itself during an update.
bool SimWindow::Plugged() const { return !key_.empty() && backend_.IsPlugged(key_); }

// Replaces a fault armed earlier and leaves the instrument alone until the next update. Counts are
// clamped, so 0 becomes 1 and 150 becomes 99; faults without a count store 1, which FaultsFor
// ignores.
void SimWindow::ArmFault(DemoFault fault, int count) {
  armed_ = fault;
  armed_count_ = FaultCounted(fault) ? std::clamp(count, 1, kMaxFaultCount) : 1;
  ShowState();
}

void SimWindow::Disarm() {
  armed_.reset();
  instrument_.faults = sim::Faults{};
  applied_.clear();
  ShowState();
}

void SimWindow::Refresh() {
  // Every transfer has been seen as it happened; dropping them keeps a long demo small.
  instrument_.ClearTraffic();
  ShowState();
}

// The flag set at the update start is cleared by the first chunk even when nothing is armed. A
// fault armed in the middle of an update therefore waits for the next one instead of striking at a
// later chunk.
void SimWindow::OnTransfer(const sim::Transfer& t) {
  if (IsUpdateStart(t)) {
    ++update_starts_;
    pages_stored_ = 0;
    awaiting_first_chunk_ = true;
  } else if (IsSet(t, cmdLoadChunk) && awaiting_first_chunk_) {
    // Faults strike from the streaming on, not in the update start's own transactions.
    awaiting_first_chunk_ = false;
    if (armed_) {
      // Replaces the whole set, dropping anything still pending from an earlier fault. The name is
      // saved before armed_ is reset because it is read from armed_, and ShowState needs it
      // afterwards.
      instrument_.faults = FaultsFor(*armed_, armed_count_);
      applied_ = FaultName(*armed_);
      armed_.reset();
    }
  } else if (IsStoredCommit(t)) {
    ++pages_stored_;
  }
}

void SimWindow::ShowState() {
  const bool plugged = Plugged();
  plug_->setEnabled(!plugged);
  unplug_->setEnabled(plugged);

  state_plugged_->setText(plugged ? QStringLiteral("Подключен: да") : QStringLiteral("Подключен: нет"));

  const int valid = instrument_.Cell(cellFirmwareValid);
  const std::string version = instrument_.VersionText();
  // The inputs follow the instrument when it changes underneath them (an update writes both),
  // and otherwise keep what the user is typing.
  if (valid != shown_valid_) {
    // shown_valid_ starts empty, and an empty optional equals no number, so the first call always
    // fills the input. The same holds for shown_version_.
    shown_valid_ = valid;
    firmware_valid_->setValue(valid);
  }
  if (version != shown_version_) {
    shown_version_ = version;
    // The input gets the text up to the first NUL, or all of it when there is none, while
    // shown_version_ keeps the full text for the comparison.
    version_->setText(QString::fromStdString(version.substr(0, version.find('\0'))));
  }
  QString meaning;
  if (valid == kFirmwareValid) meaning = QStringLiteral(" (действительна)");
  if (valid == kFirmwareUpdating) meaning = QStringLiteral(" (идёт обновление)");
  state_valid_->setText(QStringLiteral("Признак прошивки: %1%2").arg(valid).arg(meaning));

  state_version_->setText(QStringLiteral("Версия: %1").arg(Printable(version)));
  state_pages_->setText(QStringLiteral("Страниц записано: %1 из %2").arg(pages_stored_).arg(kPageCount));

  const uint32_t checksum = instrument_.ImageChecksum();
  state_checksum_->setText(QStringLiteral("Контрольная сумма: %1%2")
                               .arg(Hex24(checksum))
                               .arg(checksum == ExpectedImageChecksum ? QStringLiteral(" = образ") : QString()));

  // An armed fault goes first because applied_ may still name an earlier one. After the first
  // chunk, Pending() separates a fault still acting from one that is used up.
  if (armed_) {
    state_fault_->setText(QStringLiteral("Взведена: %1").arg(ArmedText(*armed_, armed_count_)));
  } else if (!applied_.isEmpty() && instrument_.faults.Pending()) {
    state_fault_->setText(QStringLiteral("Действует: %1").arg(applied_));
  } else if (!applied_.isEmpty()) {
    state_fault_->setText(QStringLiteral("Сработала: %1").arg(applied_));
  } else {
    state_fault_->setText(QStringLiteral("Неисправность: нет"));
  }
}

void SimWindow::WriteFirmwareValid() {
  instrument_.SetCell(cellFirmwareValid, static_cast<uint8_t>(firmware_valid_->value()));
  ShowState();
}

void SimWindow::WriteVersion() {
  // The text goes in as typed; ShowState then reads the instrument's version back.
  instrument_.SetVersionText(version_->text().toStdString());
  ShowState();
}

void SimWindow::FaultKindChanged() {
  // Greys out the count for faults whose value is fixed in the table.
  fault_count_->setEnabled(FaultCounted(static_cast<DemoFault>(fault_kind_->currentData().toInt())));
}

}  // namespace qx14::demo

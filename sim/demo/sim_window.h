#pragma once
// The simulator's control window "Имитатор прибора": plugs and unplugs the simulated instrument,
// changes what it reports and arms one fault for the next update. It touches nothing but the
// instrument and the backend, through the same calls the tests use, and shows the instrument's
// state as it reads it from the instrument itself.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>
#include <iterator>
#include <optional>
#include <string>

#include "sim/sim_backend.h"
#include "sim/sim_instrument.h"

namespace qx14::demo {

enum class DemoFault {
  BusyAnswers,      // the instrument answers "busy" n times
  FailedSends,      // n command reports are not received
  FailedReads,      // n answers cannot be read
  EchoErrors,       // n answers carry a wrong echo
  WrongChunkSum,    // n chunk sums are answered wrong
  WrongChecksum,    // the image checksum is answered wrong
  UnplugMidUpdate,  // the instrument vanishes after kVanishAfterPages pages
};

// Pages of an update after which the "unplug" fault strikes; each page is 16 chunks and a commit.
// The fault is applied at the first chunk, which counts as the first command.
inline constexpr int kVanishAfterPages = 100;
inline constexpr int kCommandsPerPage = 17;
inline constexpr int kMaxFaultCount = 99;

// The faults the window offers, one row each, in the order of its list.
struct DemoFaultRow {
  DemoFault fault;
  const char* name;            // as the window shows it (UTF-8)
  int sim::Faults::*field;     // what arming it sets in the instrument
  bool counted;                // the count given goes in; otherwise `value` does
  int value;
};

inline constexpr DemoFaultRow kDemoFaults[] = {
    {DemoFault::BusyAnswers, "Ответ «занят»", &sim::Faults::busy_answers, true, 0},
    {DemoFault::FailedSends, "Команда не доходит", &sim::Faults::fail_sends, true, 0},
    {DemoFault::FailedReads, "Ответ не читается", &sim::Faults::fail_reads, true, 0},
    {DemoFault::EchoErrors, "Ошибка эха", &sim::Faults::corrupt_echoes, true, 0},
    {DemoFault::WrongChunkSum, "Неверная сумма блока", &sim::Faults::wrong_chunk_sums, true, 0},
    // The instrument is asked for its checksum once per update.
    {DemoFault::WrongChecksum, "Неверная контрольная сумма", &sim::Faults::wrong_checksums, false, 1},
    {DemoFault::UnplugMidUpdate, "Отключение во время обновления", &sim::Faults::vanish_after, false,
     kVanishAfterPages * kCommandsPerPage},
};
inline constexpr int kDemoFaultCount = static_cast<int>(std::size(kDemoFaults));

const DemoFaultRow& RowOf(DemoFault fault);
// What arming `fault` with `count` puts into the instrument's faults when the update starts.
sim::Faults FaultsFor(DemoFault fault, int count);
QString FaultName(DemoFault fault);
// Whether the count matters for this fault.
bool FaultCounted(DemoFault fault);
// The fault as the armed state names it: with its count where the count matters.
QString ArmedText(DemoFault fault, int count);

class SimWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRefreshMs = 200;

  // Watches every transfer of the instrument until destroyed.
  SimWindow(sim::SimBackend& backend, sim::Instrument& instrument, QWidget* parent = nullptr);
  ~SimWindow() override;

  void Plug();
  void Unplug();
  bool Plugged() const;

  // The fault waits for the next update start (the firmware-valid cell written with the
  // "updating" mark) and goes into the instrument's faults with the first chunk after it.
  void ArmFault(DemoFault fault, int count);
  // Forgets an armed fault and clears whatever faults the instrument still has pending.
  void Disarm();
  std::optional<DemoFault> ArmedFault() const { return armed_; }

  // Drops the instrument's traffic log and shows the state.
  void Refresh();
  // Pages the instrument stored since the last update start it saw.
  int PagesStored() const { return pages_stored_; }
  // Update starts seen since the window was made.
  int UpdateStarts() const { return update_starts_; }

 signals:
  // The user closed the window.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnTransfer(const sim::Transfer& t);
  void ShowState();
  void WriteFirmwareValid();
  void WriteVersion();
  void FaultKindChanged();

  sim::SimBackend& backend_;
  sim::Instrument& instrument_;
  sim::Instrument::Subscription watch_;
  std::string key_;
  std::optional<DemoFault> armed_;
  int armed_count_ = 1;
  QString applied_;
  int pages_stored_ = 0;
  int update_starts_ = 0;
  bool awaiting_first_chunk_ = false;
  std::optional<int> shown_valid_;
  std::optional<std::string> shown_version_;

  QPushButton* plug_ = nullptr;
  QPushButton* unplug_ = nullptr;
  QCheckBox* no_access_ = nullptr;
  QCheckBox* low_battery_ = nullptr;
  QSpinBox* firmware_valid_ = nullptr;
  QPushButton* write_firmware_valid_ = nullptr;
  QLineEdit* version_ = nullptr;
  QPushButton* write_version_ = nullptr;
  QComboBox* fault_kind_ = nullptr;
  QSpinBox* fault_count_ = nullptr;
  QPushButton* arm_ = nullptr;
  QPushButton* disarm_ = nullptr;
  QLabel* state_plugged_ = nullptr;
  QLabel* state_valid_ = nullptr;
  QLabel* state_version_ = nullptr;
  QLabel* state_pages_ = nullptr;
  QLabel* state_checksum_ = nullptr;
  QLabel* state_fault_ = nullptr;
  QTimer* refresh_ = nullptr;
};

}  // namespace qx14::demo

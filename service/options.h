#pragma once
// The instrument's four options: one table says, for each, its cell, what a change writes, how its
// value shows, whether the user may change it, and its names in the window and on the command line.

#include <QString>
#include <array>
#include <cstdint>

#include "device/commands.h"

namespace qx14 {

class InstrumentLink;
class InstrumentSession;
class SessionView;

enum class Option { AutoSave, CapacitanceU, MenuSwap, Rework };
inline constexpr int kOptionCount = 4;

enum class ShownChecked { WhenOne, WhenZero, WhenNotZero };

struct OptionSpec {
  Option option;
  const char* name;  // on the command line and in JSON
  const char* box;   // the window's check box
  uint16_t cell;
  uint8_t ticked;    // what a change to checked writes
  uint8_t unticked;  // what a change to unchecked writes
  ShownChecked shown;
  bool changeable;      // the user may change it (the others stay disabled in the window)
  const char* caption;  // the box's caption
};

// In the window's order. Kept on purpose: the first letter of auto-save's caption is the Latin
// capital A, and rework's caption has two blanks before its bracket, as users have always seen them.
inline constexpr std::array<OptionSpec, kOptionCount> kOptions = {{
    {Option::AutoSave, "auto-save", "C1", cellAutoSave, 1, 0, ShownChecked::WhenOne, false,
     "Aвто сохранение последнего режима"},
    {Option::CapacitanceU, "capacitance-u", "C2", cellCapacitanceU, 0, 1, ShownChecked::WhenZero, true,
     "Изменение U при подключенной емкости >1мкФ"},
    {Option::MenuSwap, "menu-swap", "C3", cellMenuSwap, 1, 0, ShownChecked::WhenNotZero, true,
     "Рокировка действий в меню"},
    {Option::Rework, "rework", "C4", cellRework, 0, 1, ShownChecked::WhenZero, false,
     "Доработка прибора QX14  (см. форум)"},
}};

inline const OptionSpec& SpecOf(Option option) { return kOptions[static_cast<int>(option)]; }

// How the window shows a cell's value.
inline bool ShowsChecked(const OptionSpec& spec, uint8_t value) {
  switch (spec.shown) {
    case ShownChecked::WhenOne: return value == 1;
    case ShownChecked::WhenZero: return value == 0;
    case ShownChecked::WhenNotZero: return value != 0;
  }
  return false;
}

// Any option by its name or its box's name, case-insensitive, '_' taken for '-'; nullptr for
// anything else.
const OptionSpec* FindOption(const QString& name);
// The same, only when the user may change it.
const OptionSpec* FindChangeableOption(const QString& name);

// What the latest synchronisation read of one option.
struct OptionReading {
  uint8_t value = 0;     // the cell's value
  bool checked = false;  // as the window shows it
};

// The option cells of the attached instrument as the window's boxes show them, with the guard that
// keeps the boxes' own change handlers from writing back what the session set. Owned by the
// instrument session, which forwards its option operations here.
class InstrumentOptions {
 public:
  // The options of `session`, on its view and link.
  explicit InstrumentOptions(InstrumentSession& session);
  InstrumentOptions(const InstrumentOptions&) = delete;
  InstrumentOptions& operator=(const InstrumentOptions&) = delete;

  // InstrumentSession::SyncOptions, ChangeOption, OptionsArmed, LastOptions, LastOptionReason.
  void Sync();
  bool Change(Option option, bool checked);
  bool Armed() const { return armed_; }
  const std::array<OptionReading, kOptionCount>& Last() const { return readings_; }
  const QString& LastChangeReason() const { return change_reason_; }

 private:
  SessionView& view_;
  InstrumentLink& link_;
  bool armed_ = false;
  std::array<OptionReading, kOptionCount> readings_{};
  QString change_reason_;
};

}  // namespace qx14

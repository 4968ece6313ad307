#pragma once
// The instrument's four options: one table says, for each, its cell, what a change writes, how its
// value shows, whether the user may change it, and its names in the window and on the command line.

#include <QString>
#include <array>
#include <cstdint>

#include "device/commands.h"

namespace qx14 {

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

}  // namespace qx14

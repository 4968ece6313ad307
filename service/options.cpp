#include "service/options.h"

#include <cstdint>

#include "device/cells.h"
#include "device/commands.h"
#include "service/panel.h"

namespace qx14 {

namespace {

// A box's cell and the values a user's change writes.
struct Option {
  OptionBox box;
  uint16_t cell;
  uint8_t ticked;
  uint8_t unticked;
};

constexpr Option kC1{OptionBox::C1, cellAutoSave, 1, 0};
constexpr Option kC2{OptionBox::C2, cellCapacitanceU, 0, 1};
constexpr Option kC3{OptionBox::C3, cellMenuSwap, 1, 0};
constexpr Option kC4{OptionBox::C4, cellRework, 0, 1};

uint8_t g_last_values[4] = {};

void SetBox(OptionBox box, bool on) {
  if (Panel* form = Form()) form->SetOptionChecked(box, on);
}

void WriteOption(const Option& option) {
  if (!OptionsArmed) return;
  Panel* form = Form();
  if (!form) return;
  WriteCell(option.cell, form->OptionChecked(option.box) ? option.ticked : option.unticked);
}

}  // namespace

void SyncOptions() {
  // Setting a box raises its click handler; disarmed, the handler writes nothing back.
  OptionsArmed = false;
  // One answer byte for all four reads: a read that raised leaves the previous byte in it.
  uint8_t value = 0;
  ReadCell(cellAutoSave, value);
  g_last_values[0] = value;
  SetBox(OptionBox::C1, value == 1);
  ReadCell(cellCapacitanceU, value);
  g_last_values[1] = value;
  SetBox(OptionBox::C2, value == 0);
  ReadCell(cellMenuSwap, value);
  g_last_values[2] = value;
  SetBox(OptionBox::C3, value != 0);
  ReadCell(cellRework, value);
  g_last_values[3] = value;
  SetBox(OptionBox::C4, value == 0);
  OptionsArmed = true;
}

void C1Click() { WriteOption(kC1); }
void C2Click() { WriteOption(kC2); }
void C3Click() { WriteOption(kC3); }
void C4Click() { WriteOption(kC4); }

uint16_t OptionCell(OptionBox box) {
  switch (box) {
    case OptionBox::C1: return kC1.cell;
    case OptionBox::C2: return kC2.cell;
    case OptionBox::C3: return kC3.cell;
    case OptionBox::C4: return kC4.cell;
  }
  return kC1.cell;
}

uint8_t LastOptionCellValue(OptionBox box) { return g_last_values[static_cast<int>(box)]; }

}  // namespace qx14

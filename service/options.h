#pragma once
// The four option boxes and their cells.

#include <cstdint>

#include "ui/panel.h"

namespace qx14 {

// False while SyncOptions sets the boxes, so that its own changes are never written back.
extern bool OptionsArmed;

void SyncOptions();
void C1Click();
void C2Click();
void C3Click();
void C4Click();

// The cell behind a box, and the value SyncOptions last read from it (for reports; not read back).
uint16_t OptionCell(OptionBox box);
uint8_t LastOptionCellValue(OptionBox box);

}  // namespace qx14

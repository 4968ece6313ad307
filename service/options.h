#pragma once
// The four option boxes and their cells.

#include <cstdint>

#include "service/panel.h"
#include "service/session.h"

namespace qx14 {

void SyncOptions();
void C1Click();
void C2Click();
void C3Click();
void C4Click();

// The cell behind a box, and the value SyncOptions last read from it (for reports; not read back).
uint16_t OptionCell(OptionBox box);
uint8_t LastOptionCellValue(OptionBox box);

}  // namespace qx14

#pragma once
// The four option boxes and their cells.

namespace qx14 {

// False while SyncOptions sets the boxes, so that its own changes are never written back.
extern bool OptionsArmed;

void SyncOptions();
void C1Click();
void C2Click();
void C3Click();
void C4Click();

}  // namespace qx14

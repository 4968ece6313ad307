#pragma once
// The four option boxes and their cells.

#include "service/session.h"

namespace qx14 {

void SyncOptions();
void C1Click();
void C2Click();
void C3Click();
void C4Click();

}  // namespace qx14

/*
 * Holds the one shared link state; its reset assigns in place, so the header's references to the
 * members stay valid.
 */
#include "device/link_state.h"

#include <algorithm>
#include <iterator>

namespace qx14 {

LinkState g_link;

void LinkState::Reset() {
  std::fill(std::begin(OutReport), std::end(OutReport), uint8_t{0});
  std::fill(std::begin(InReport), std::end(InReport), uint8_t{0});
  LastHidResult = 0;
  VerifyMismatch = 0;
  CurrentDevice = nullptr;
  ModelText.clear();
}

}  // namespace qx14

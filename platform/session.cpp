#include "platform/session.h"

#include <algorithm>
#include <vector>

namespace qx14 {
namespace {
// A function-local list: state objects register from static constructors of other files.
std::vector<SessionState*>& Registry() {
  static std::vector<SessionState*> states;
  return states;
}
}  // namespace

SessionState::SessionState() { Registry().push_back(this); }

SessionState::~SessionState() {
  auto& states = Registry();
  states.erase(std::remove(states.begin(), states.end(), this), states.end());
}

void ResetSession() {
  for (SessionState* state : Registry()) state->Reset();
}

}  // namespace qx14

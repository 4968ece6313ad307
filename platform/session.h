#pragma once
// The state of one session with the instrument (report buffers, the attached device, the poll's
// results, the update run's position and guards) lives in one state object per layer. Each
// registers itself here, so that one call puts all of it back to how a fresh process starts.

namespace qx14 {

class SessionState {
 public:
  SessionState();
  virtual ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Back to the values of a fresh start.
  virtual void Reset() = 0;
};

// Resets every registered state object, in the order they registered.
void ResetSession();

}  // namespace qx14

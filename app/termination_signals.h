#pragma once
// SIGTERM and SIGINT for the window: a logout, a service manager or Ctrl+C in the terminal it was
// started from must not end it in the middle of an update, which would leave the instrument marked
// not valid. The handler only writes the signal's number into a pipe; a socket notifier on the
// pipe's other end hands each signal to the event loop. SIGHUP is ignored: the window does not
// need the terminal it came from.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace qx14 {

class TerminationSignals : public QObject {
 public:
  // `on_signal` runs in the event loop, once per signal that arrived. One watch at a time.
  explicit TerminationSignals(std::function<void()> on_signal, QObject* parent = nullptr);
  // The former dispositions of the three signals come back.
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // A signal arrived that `on_signal` has not run for yet: the loop has not run since.
  bool Pending() const;

 private:
  void Deliver();

  std::function<void()> on_signal_;
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace qx14

#pragma once
// Records a controller's events as short lines ("arrival A", "removal A", "change", "error U"),
// naming devices by the names a test gave their keys, and catches qWarning output.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "device/hid_controller.h"

namespace qx14::testing {

class EventRecorder {
 public:
  void Name(const std::string& key, const std::string& name) { names_[key] = name; }
  std::string NameOf(const std::string& key) const {
    auto it = names_.find(key);
    return it == names_.end() ? key : it->second;
  }

  // Binds every event; create errors are handled (skipped, retried at the next notice).
  void Bind(HidDeviceController& c) {
    c.OnArrival = [this](HidDevice* d) { Note("arrival " + NameOf(d->Key())); };
    c.OnRemoval = [this](HidDevice* d) { Note("removal " + NameOf(d->Key())); };
    c.OnDeviceChange = [this] { Note("change"); };
    c.OnDeviceCreateError = [this](HidDeviceController*, const HidPresentDevice& info, bool& handled, bool& retry) {
      if (handled || retry) flags_not_false_on_entry = true;
      Note("error " + NameOf(info.key));
      handled = true;
    };
  }

  // Call at the start and end of a handler that should not be entered twice at once.
  void Enter() { max_depth = std::max(max_depth, ++depth); }
  void Leave() { --depth; }

  std::vector<std::string> events;
  int depth = 0;
  int max_depth = 0;
  bool flags_not_false_on_entry = false;

 private:
  void Note(const std::string& e) {
    Enter();
    events.push_back(e);
    Leave();
  }
  std::map<std::string, std::string> names_;
};

// Delivers what is queued in the event loop, including what the deliveries queue in turn.
inline void Deliver() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Collects qWarning/qCritical output while it lives.
class WarningCatcher {
 public:
  WarningCatcher() {
    Current() = this;
    previous_ = qInstallMessageHandler(&Handle);
  }
  ~WarningCatcher() {
    qInstallMessageHandler(previous_);
    Current() = nullptr;
  }
  QStringList warnings;

 private:
  static WarningCatcher*& Current() {
    static WarningCatcher* current = nullptr;
    return current;
  }
  static void Handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg && Current()) Current()->warnings.push_back(text);
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace qx14::testing

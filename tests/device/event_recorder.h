#pragma once
// Records a controller's events as short lines ("arrival A", "removal A", "change", "error U"),
// naming devices by the names a test gave their keys.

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

}  // namespace qx14::testing

/*
 * Keeps one unowned window pointer and ties the log sink to it.
 */
#include "service/panel.h"

namespace qx14 {
namespace {
Panel* g_form = nullptr;
}  // namespace

Panel* Form() { return g_form; }

void SetForm(Panel* panel) {
  g_form = panel;
  if (panel) {
    // The sink captures the raw pointer, so call SetForm(nullptr) before the panel is destroyed.
    SetLogSink([panel](const QString& line) { panel->AppendLog(line); });
  } else {
    SetLogSink({});
  }
}

}  // namespace qx14

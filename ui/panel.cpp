/*
 * Keeps one process-wide panel pointer and three replaceable hooks; each call goes to its hook if
 * one is set, else to a fallback that needs no window.
 */
#include "ui/panel.h"

#include <cstdio>

#include "ui/precise_timer.h"

namespace qx14 {
namespace {
// Not owned: whoever sets it must clear it with SetForm(nullptr) before the panel is destroyed.
Panel* g_form = nullptr;
SleepHook g_sleep;
MessageBoxHook g_box;
QuestionBoxHook g_question;
}  // namespace

Panel* Form() { return g_form; }
void SetForm(Panel* panel) { g_form = panel; }

void LogLine(const QString& line) {
  if (g_form) g_form->AppendLog(line);
}

void Sleep(int ms) {
  if (g_sleep) {
    g_sleep(ms);
    return;
  }
  // Widened before multiplying: 3000 ms is 3,000,000,000 ns, too much for a 32-bit int.
  WaitUntil(MonotonicNs() + int64_t{ms} * 1'000'000);
}

void SetSleepHook(SleepHook hook) { g_sleep = std::move(hook); }

void MessageBox(const QString& text, const QString& caption, BoxIcon icon) {
  if (g_box) {
    g_box(text, caption, icon);
    return;
  }
  // No window toolkit yet: at least leave a trace.
  std::fprintf(stderr, "%s%s%s\n", qPrintable(caption), caption.isEmpty() ? "" : ": ", qPrintable(text));
  (void)icon;
}

void SetMessageBoxHook(MessageBoxHook hook) { g_box = std::move(hook); }

bool QuestionBox(const QString& text) {
  if (g_question) return g_question(text);
  std::fprintf(stderr, "%s (no)\n", qPrintable(text));
  return false;
}

void SetQuestionBoxHook(QuestionBoxHook hook) { g_question = std::move(hook); }

}  // namespace qx14

/*
 * Forwards message and question boxes to hooks set at run time; without a hook, both print to
 * standard error and a question counts as no.
 */
#include "platform/port.h"

#include <cstdio>

#include "platform/precise_timer.h"

namespace qx14 {
namespace {
MessageBoxHook g_box;
QuestionBoxHook g_question;
}  // namespace

// Widened before multiplying: 3000 ms is 3,000,000,000 ns, more than a 32-bit int holds.
void PreciseSleep(int ms) { WaitUntil(MonotonicNs() + int64_t{ms} * 1'000'000); }

void MessageBox(const QString& text, const QString& caption, BoxIcon icon) {
  if (g_box) {
    g_box(text, caption, icon);
    return;
  }
  // No window toolkit yet: at least leave a trace.
  std::fprintf(stderr, "%s%s%s\n", qPrintable(caption), caption.isEmpty() ? "" : ": ", qPrintable(text));
  (void)icon;
}

// An empty hook brings the standard error output back.
void SetMessageBoxHook(MessageBoxHook hook) { g_box = std::move(hook); }

bool QuestionBox(const QString& text) {
  if (g_question) return g_question(text);
  std::fprintf(stderr, "%s (no)\n", qPrintable(text));
  return false;
}

void SetQuestionBoxHook(QuestionBoxHook hook) { g_question = std::move(hook); }

}  // namespace qx14

#include "platform/port.h"

#include <cstdio>

#include "platform/precise_timer.h"

namespace qx14 {
namespace {
LogSink g_log;
SleepHook g_sleep;
MessageBoxHook g_box;
QuestionBoxHook g_question;
}  // namespace

void LogLine(const QString& line) {
  if (g_log) g_log(line);
}

void SetLogSink(LogSink sink) { g_log = std::move(sink); }

void Sleep(int ms) {
  if (g_sleep) {
    g_sleep(ms);
    return;
  }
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

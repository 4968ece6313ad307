#pragma once
// The firmware update run: start, streaming ticks, finishing tick; and the checksum read-out.

#include <functional>

#include "service/session.h"

namespace qx14 {

void B1Click();      // update start
void Timer2Timer();  // one chunk per tick, a page commit after every 16th
void Timer3Timer();  // version text, checksum, valid mark
void Button1Click(); // the instrument's image checksum into E1
// After a device change: a halted run whose instrument is no longer the attached one ends in idle,
// as a streaming or finishing run does at its next tick.
void EndHaltedRunIfReplaced();

// How the latest update start or run stands, for a caller that reports it (the command line).
// Nothing in the run reads it.
enum class RunOutcome {
  None,              // no update start yet
  NoInstrument,      // B1 pressed without an attached instrument
  StandInRefused,    // the stand-in image and a physical instrument
  BackupFailed,      // the settings could not be saved; nothing was written
  Cancelled,         // the front end stopped the start before its first write; nothing was written
  MarkFailed,        // the instrument did not take the "not valid" mark; nothing was streamed
  Streaming,         // started; streaming or finishing
  Halted,            // a chunk sum differed or a chunk or commit transaction raised an error
  Detached,          // the run's instrument went away
  Succeeded,         // the checksum matched and the instrument confirmed the valid mark
  ChecksumMismatch,  // streamed to the end, but the checksum did not match (mark stays 136)
  NotMarkedValid,    // the checksum matched, but the mark's write failed or it did not read back 1
};
RunOutcome LastRunOutcome();
// A front end that stops on request (the command line on Ctrl+C) ends the update start before its
// first write to the instrument: by throwing UpdateStartCancelled from its progress display while
// the backup reads the cells (no file is made), or by answering true when `cancelled` is asked
// once the backup is saved (the file stays). The start then returns to idle with the instrument
// untouched, RunOutcome::Cancelled. The window sets neither; an empty check never cancels.
struct UpdateStartCancelled {};
void SetUpdateStartCancel(std::function<bool()> cancelled);
// Whether the latest checksum read-out (Button1Click) got the instrument's answer.
bool LastChecksumAnswered();
// A run is streaming or finishing (or one of its handlers waits in a box): leaving now would leave
// the instrument marked not valid.
bool UpdateRunning();

inline const char kTextUpdating[] = "Обновление прошивки";
inline const char kTextChunkFailed[] = "Сбой записи 1 ";
inline const char kTextSuccess[] = "Процесс завершен успешно !!";
inline const char kTextCrcFailed[] = "Ошибка проверки CRC";
inline const char kTextStandInRefused[] = "В этой сборке нет образа прошивки прибора, обновление отменено";
// The instrument did not take the "not valid" mark: streaming would leave it marked valid.
inline const char kTextMarkFailed[] = "Прибор не подтвердил начало обновления, обновление отменено";
// Followed by the instrument's checksum (or kTextNoAnswer) and the expected one, six hex digits.
inline const char kTextCrcDevice[] = "CRC прибора ";
inline const char kTextCrcExpected[] = ", ожидалась ";
inline const char kTextNoAnswer[] = "нет ответа";
// The run halted: only unplugging the instrument brings the tool back.
inline const char kTextHalted[] = "Обновление прервано: отключите прибор, подключите его снова и повторите обновление";
inline const char kTextOtherInstrument[] = "Обновление прервано: подключен другой прибор";
// The image arrived and its checksum matched, but the instrument did not confirm the valid mark.
inline const char kTextNotMarkedValid[] = "Прошивка не отмечена рабочей, повторите обновление";
inline const char kTextLowBatteryQuestion[] =
    "Батарея прибора разряжена. Обновление может прерваться и оставить прибор без рабочей прошивки. Продолжить?";

}  // namespace qx14

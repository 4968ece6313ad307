#pragma once
// The firmware update run's outcomes and texts, and the checksum read-out.

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

namespace qx14 {

class Desktop;
class InstrumentLink;

// How an update start or run stands.
enum class RunOutcome {
  None,              // no update start yet
  NoInstrument,      // started without an attached instrument
  Busy,              // a run is streaming or finishing, or a start is under way: nothing done
  NotAsked,          // the low-battery question was answered No, or things changed while it was open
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
  Stopped,           // stopped on the front end's request between two chunks (mark stays 136)
};

// The instrument's checksum of its stored image, as the read-out got it.
struct ChecksumReadout {
  bool answered = false;  // the transaction succeeded
  uint32_t value = 0;     // the answer's bytes 1..3, least significant first
};

// Kept on purpose: the pause after the checksum's answer, as the instrument has always had it.
inline constexpr int kChecksumPauseMs = 10;

// A checksum as the log shows it: six upper-case hex digits.
QString ChecksumText(uint32_t value);
// The log lines after kTextCrcFailed: the instrument's checksum (kTextNoAnswer when it did not
// answer) and the expected one.
QStringList CrcMismatchLines(const ChecksumReadout& device, uint32_t expected);

// The checksum read-out on the link's attached instrument: nullopt without one or after a
// platform error. `reason` gets the journal line of a read-out that raised or was not answered;
// it is emptied otherwise.
std::optional<ChecksumReadout> ReadChecksum(InstrumentLink& link, Desktop& desktop, QString& reason);

// Kept on purpose, byte for byte (the blank before "!!" included): the event log's and boxes' texts.
inline const char kTextUpdating[] = "Обновление прошивки";
inline const char kTextChunkFailed[] = "Сбой записи 1 ";
inline const char kTextSuccess[] = "Процесс завершен успешно !!";
inline const char kTextCrcFailed[] = "Ошибка проверки CRC";

// The texts added since. The event log is 202 pixels wide: each message it writes has its lines
// (k…Lines), each fitting that width in the log's font, which joined with blanks give the message
// whole, as a box or a terminal shows it.
inline const char kTextStandInRefused[] = "В этой сборке нет образа прошивки прибора, обновление отменено";
inline constexpr std::array kTextStandInRefusedLines{"В этой сборке нет образа", "прошивки прибора,",
                                                     "обновление отменено"};
// The instrument did not take the "not valid" mark: streaming would leave it marked valid.
inline const char kTextMarkFailed[] = "Прибор не подтвердил начало обновления, обновление отменено";
inline constexpr std::array kTextMarkFailedLines{"Прибор не подтвердил", "начало обновления,", "обновление отменено"};
// After kTextCrcFailed: "CRC прибора <its checksum or kTextNoAnswer>," and "ожидалась <expected>",
// six hex digits each (CrcMismatchLines).
inline const char kTextCrcDevice[] = "CRC прибора ";
inline const char kTextCrcExpected[] = "ожидалась ";
inline const char kTextNoAnswer[] = "нет ответа";
// The run halted: only unplugging the instrument brings the tool back.
inline const char kTextHalted[] = "Обновление прервано: отключите прибор, подключите его снова и повторите обновление";
inline constexpr std::array kTextHaltedLines{"Обновление прервано:", "отключите прибор,", "подключите его снова",
                                             "и повторите обновление"};
// The status label of a halted run.
inline const char kTextHaltedStatus[] = "Обновление прервано";
// The run's instrument was unplugged while it streamed or finished.
inline const char kTextUnplugged[] = "Обновление прервано: подключите прибор и повторите обновление";
inline constexpr std::array kTextUnpluggedLines{"Обновление прервано:", "подключите прибор", "и повторите обновление"};
inline const char kTextOtherInstrument[] = "Обновление прервано: подключен другой прибор";
inline constexpr std::array kTextOtherInstrumentLines{"Обновление прервано:", "подключен другой прибор"};
// The image arrived and its checksum matched, but the instrument did not confirm the valid mark.
inline const char kTextNotMarkedValid[] = "Прошивка не отмечена рабочей, повторите обновление";
inline constexpr std::array kTextNotMarkedValidLines{"Прошивка не отмечена", "рабочей, повторите", "обновление"};
// "Да" to the low-battery question came after its instrument was unplugged (or replaced) while the
// question was open: the answer is not taken for whatever is attached now.
inline const char kTextAnswerDropped[] = "Прибор отключался, пока был открыт вопрос, обновление отменено";
inline constexpr std::array kTextAnswerDroppedLines{"Прибор отключался, пока", "был открыт вопрос,",
                                                    "обновление отменено"};
inline const char kTextLowBatteryQuestion[] =
    "Батарея прибора разряжена. Обновление может прерваться и оставить прибор без рабочей прошивки. Продолжить?";

}  // namespace qx14

// The event log's lines can be read: every line of the messages added to the program fits the
// log's width in the log's font, and a line that cannot fit (a path) can still be read by
// scrolling along it or in its tooltip, and copied whole.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "service/attach.h"
#include "service/backup.h"
#include "service/update.h"
#include "tests/support/event_loop.h"
#include "tests/support/no_devices.h"
#include "tests/support/qt_print.h"
#include "ui/tmform.h"

namespace qx14 {
namespace {

using testing::NoDevices;
using testing::SpinUntil;

const QString kPath =
    QStringLiteral("Файл: /home/user/Documents/qx14/A0123456789ABCDEF0123456789ABCDEF01D1.45_1432_150324.hex");

// A message added to the program, as the log writes it; `whole` is its text in a box or on a
// terminal (empty where only the lines exist).
struct Message {
  QString name;
  QString whole;
  QStringList lines;
};

std::vector<Message> AddedMessages() {
  std::vector<Message> messages = {
      {"halted", kTextHalted, LogLines(kTextHaltedLines)},
      {"unplugged", kTextUnplugged, LogLines(kTextUnpluggedLines)},
      {"other instrument", kTextOtherInstrument, LogLines(kTextOtherInstrumentLines)},
      {"not marked valid", kTextNotMarkedValid, LogLines(kTextNotMarkedValidLines)},
      {"stand-in refused", kTextStandInRefused, LogLines(kTextStandInRefusedLines)},
      {"mark failed", kTextMarkFailed, LogLines(kTextMarkFailedLines)},
      {"backup failed", kTextBackupFailed, LogLines(kTextBackupFailedLines)},
      {"access hint", kAccessHint, LogLines(kAccessHintLines)},
      {"instrument busy", kTextInstrumentBusy, LogLines(kTextInstrumentBusyLines)},
      {"close after the run", kTextCloseAfterRun, LogLines(kTextCloseAfterRunLines)},
      {"answer dropped", kTextAnswerDropped, LogLines(kTextAnswerDroppedLines)},
      // Its second and third lines are a path and a file error: they may not fit.
      {"backup not written", {}, {kTextBackupWriteFailed}},
      {"checksum not answered", "CRC прибора нет ответа, ожидалась FFFFFF", CrcMismatchLines({false, 0}, 0xFFFFFF)},
  };
  QStringList read_failed = LogLines(kTextBackupReadFailedLines);
  read_failed.back() += QStringLiteral("2047");
  messages.push_back({"cell not read", "Не удалось прочитать ячейку 2047", read_failed});
  // Every hex digit, six times over, on either side.
  for (uint32_t digit = 0; digit < 16; ++digit) {
    const uint32_t value = digit * 0x111111;
    const QString hex = QStringLiteral("%1").arg(value, 6, 16, QLatin1Char('0')).toUpper();
    messages.push_back(
        {"checksum " + hex, "CRC прибора " + hex + ", ожидалась " + hex, CrcMismatchLines({true, value}, value)});
  }
  return messages;
}

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<TMForm>(std::make_unique<NoDevices>());
    form->Timer1->stop();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QToolTip::hideText();
  }
  void TearDown() override {
    QToolTip::hideText();
    form.reset();
  }

  QListWidget* Log() const { return form->LB; }
  // The width a line needs in the log: its text in the log's font and the row's text margins.
  int Needed(const QString& line) const {
    const int margin = Log()->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, Log()) + 1;
    return QFontMetrics(Log()->font()).horizontalAdvance(line) + 2 * margin;
  }
  int Usable() const { return Log()->viewport()->width(); }
  void Settle() const { QCoreApplication::processEvents(); }
  // Hovers the row and answers the tooltip it shows, empty for none.
  QString TooltipAt(int row) const {
    const QPoint at = Log()->visualItemRect(Log()->item(row)).center();
    QHelpEvent help(QEvent::ToolTip, at, Log()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(Log()->viewport(), &help);
    Settle();
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  }

  std::unique_ptr<TMForm> form;
};

// A box and a terminal show a message whole: its log lines are that text, broken at blanks.
TEST_F(EventLog, EachMessageIsItsWholeTextBrokenAtBlanks) {
  for (const Message& m : AddedMessages()) {
    if (m.whole.isEmpty()) continue;
    SCOPED_TRACE(m.name.toStdString());
    EXPECT_EQ(m.lines.join(u' '), m.whole);
    for (const QString& line : m.lines) {
      EXPECT_FALSE(line.isEmpty());
      EXPECT_EQ(line, line.trimmed()) << "no line begins or ends with a blank";
    }
  }
}

// Measured where the log is narrowest: its vertical scroll bar shown.
TEST_F(EventLog, EveryAddedLineFitsTheLogsWidthInItsFont) {
  for (int i = 0; i < 30; ++i) form->LogLine(QStringLiteral("Сбой чтения"));
  Settle();
  ASSERT_TRUE(Log()->verticalScrollBar()->isVisible());
  SCOPED_TRACE(QFontInfo(Log()->font()).family().toStdString());
  ASSERT_GT(Usable(), 150);
  for (const Message& m : AddedMessages()) {
    SCOPED_TRACE(m.name.toStdString());
    for (const QString& line : m.lines) EXPECT_LE(Needed(line), Usable()) << line.toStdString();
  }
  // The window writes a message as its lines, one row each.
  const QStringList halted = LogLines(kTextHaltedLines);
  form->ClearLog();
  form->LogMessage(halted);
  QStringList rows;
  for (int row = 0; row < Log()->count(); ++row) rows << Log()->item(row)->text();
  EXPECT_EQ(rows, halted);
}

// The horizontal scroll bar reaches the end of the longest line, wherever that line is.
TEST_F(EventLog, TheScrollBarSpansTheLongestLine) {
  struct Case {
    const char* name;
    QStringList before_clear;  // written, then the log is cleared
    QStringList lines;
  };
  QStringList many(20, QStringLiteral("Повтор команды 21"));
  const std::vector<Case> cases = {
      {"short, then long", {}, {"Пинцет QX-14 подключен", kPath}},
      {"long, then short",
       {},
       {"Настройки прибора сохранены в", "папку \"Мои документы/qx14\"", kPath, "Сбой чтения", "Ошибка протокола 22",
        "Пинцет QX-14 отключен"}},
      {"long among many", {}, QStringList{kPath} + many},
      {"short after a clear", {kPath}, {"Пинцет QX-14 подключен", "Сбой чтения"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form->ClearLog();
    for (const QString& line : c.before_clear) form->LogLine(line);
    Settle();
    form->ClearLog();
    for (const QString& line : c.lines) form->LogLine(line);
    Settle();

    int widest = 0;
    for (const QString& line : c.lines) widest = std::max(widest, Needed(line));
    QScrollBar* bar = Log()->horizontalScrollBar();
    EXPECT_EQ(bar->isVisible(), widest > Usable());
    EXPECT_GE(bar->maximum() + Usable(), widest);
    // Scrolled to its end, the longest line's end is in view.
    bar->setValue(bar->maximum());
    Settle();
    for (int row = 0; row < Log()->count(); ++row) {
      const QString line = Log()->item(row)->text();
      if (Needed(line) != widest) continue;
      EXPECT_LE(Log()->visualItemRect(Log()->item(row)).left() + widest, Usable()) << line.toStdString();
    }
    bar->setValue(0);
  }
}

// Hovering a line that does not show whole shows it whole; a line that shows whole gets no tooltip.
TEST_F(EventLog, ACutLineShowsWholeInItsTooltip) {
  const QString short_line = QStringLiteral("Пинцет QX-14 подключен");
  form->LogLine(short_line);
  form->LogLine(kPath);
  Settle();
  ASSERT_GT(Needed(kPath), Usable());

  EXPECT_EQ(TooltipAt(0), QString());
  EXPECT_EQ(TooltipAt(1), kPath);

  // Scrolled to the path's end, the short line is cut on the left: whole in its tooltip too.
  QToolTip::hideText();
  ASSERT_TRUE(SpinUntil([] { return !QToolTip::isVisible(); }, 5000));
  Log()->horizontalScrollBar()->setValue(Log()->horizontalScrollBar()->maximum());
  Settle();
  EXPECT_EQ(TooltipAt(0), short_line);
}

// A cut line is selected and copied whole.
TEST_F(EventLog, ACutLineIsCopiedWhole) {
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  form->LogLine(QStringLiteral("Пинцет QX-14 подключен"));
  form->LogLine(kPath);
  Settle();
  QApplication::clipboard()->setText(QStringLiteral("before"));
  QTest::mouseClick(Log()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    Log()->visualItemRect(Log()->item(1)).topLeft() + QPoint(20, 7));
  ASSERT_EQ(Log()->selectedItems().size(), 1);
  QTest::keyClick(Log(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), kPath + "\n");
}

}  // namespace
}  // namespace qx14

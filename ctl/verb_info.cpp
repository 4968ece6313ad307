// info: one complete poll, as lines in Russian or (--json) one JSON object with English keys.

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "ctl/child_report.h"
#include "ctl/command.h"
#include "ctl/link.h"
#include "ctl/output.h"
#include "ctl/verbs.h"
#include "device/commands.h"
#include "platform/printable.h"
#include "service/instrument_session.h"
#include "service/options.h"
#include "service/poll.h"

namespace qx14::ctl {
namespace {

QString Tr(const char* text) { return QString::fromUtf8(text); }

QByteArray InfoJson(const PollReadings& r, const QString& node, bool complete) {
  QJsonObject battery;
  if (r.battery_read) {
    battery[QStringLiteral("reading")] = r.battery_reading;
    battery[QStringLiteral("scale")] = r.battery_scale;
    battery[QStringLiteral("level_v")] = r.battery_level;
    battery[QStringLiteral("low")] = r.battery_low;
  }
  QJsonObject options;
  for (const OptionSpec& o : kOptions) {
    const OptionReading& reading = r.options[static_cast<int>(o.option)];
    QJsonObject one;
    one[QStringLiteral("box")] = QLatin1String(o.box);
    one[QStringLiteral("cell")] = o.cell;
    // The cell's raw value, and whether the option is on as the window's box shows it: the
    // cells differ in which value means on (C2 is on at 0).
    one[QStringLiteral("value")] = reading.value;
    one[QStringLiteral("on")] = reading.checked;
    one[QStringLiteral("changeable")] = o.changeable;
    options[QLatin1String(o.name)] = one;
  }
  QJsonObject root;
  root[QStringLiteral("device")] = node;
  root[QStringLiteral("complete")] = complete;
  if (r.valid_read) {
    root[QStringLiteral("firmware_valid")] = r.firmware_valid == kFirmwareValid;
    root[QStringLiteral("firmware_valid_mark")] = r.firmware_valid;
  }
  if (r.version.size() == kVersionTextLength) root[QStringLiteral("version")] = r.version;
  if (r.battery_read) root[QStringLiteral("battery")] = battery;
  if (r.identity_read) root[QStringLiteral("identity")] = r.identity;
  root[QStringLiteral("options")] = options;
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QString OptionLine(const OptionSpec& o, const OptionReading& reading) {
  return QStringLiteral("%1 %2: %3 (ячейка %4 = %5)")
      .arg(QLatin1String(o.box), QString::fromUtf8(o.caption),
           reading.checked ? QStringLiteral("вкл") : QStringLiteral("выкл"))
      .arg(o.cell)
      .arg(reading.value);
}

QStringList InfoLines(const PollReadings& r, const QString& node) {
  QStringList lines;
  lines << QStringLiteral("Прибор: ") + node;
  if (r.valid_read) {
    lines << QStringLiteral("Отметка прошивки: %1 (%2)")
                 .arg(r.firmware_valid)
                 .arg(r.firmware_valid == kFirmwareValid ? QStringLiteral("рабочая") : QStringLiteral("не рабочая"));
  }
  // The instrument's own bytes: printable, whatever it sends. JSON has escapes of its own.
  if (r.version.size() == kVersionTextLength) {
    lines << Tr(r.firmware_valid == kFirmwareValid ? kTextCurrentVersion : kTextReloadFirmware) + Printable(r.version);
  }
  if (r.battery_read) {
    lines << QStringLiteral("Батарея: %1").arg(r.battery_level, 0, 'f', 2) +
                 (r.battery_low ? QStringLiteral(" — ") + Tr(kTextChargeBattery) : QString());
  }
  if (r.identity_read) lines << QStringLiteral("Идентификатор: ") + Printable(r.identity);
  for (const OptionSpec& o : kOptions) lines << OptionLine(o, r.options[static_cast<int>(o.option)]);
  return lines;
}

}  // namespace

// Printed only after a complete poll: a script never gets half a state.
int RunInfo(Command& command) {
  InstrumentSession& session = command.session();
  const bool complete = command.Poll();
  if (command.Interrupted()) return command.Interrupt();
  if (!complete) return command.NoAnswer();
  const PollReadings& r = session.LastPoll();
  if (command.report()) command.report()->Polled(r);
  const QString node = NodeOf(session.CurrentDevice()->Key());
  if (command.options().json) {
    command.output().Text(InfoJson(r, node, complete));
    return kExitOk;
  }
  for (const QString& line : InfoLines(r, node)) command.output().Line(line);
  return kExitOk;
}

}  // namespace qx14::ctl

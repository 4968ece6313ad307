// The option table's look-ups, and the option cells of the attached instrument.
#include "service/options.h"

#include "device/instrument_link.h"
#include "service/front_end.h"
#include "service/instrument_session.h"
#include "service/journal.h"

namespace qx14 {

const OptionSpec* FindOption(const QString& name) {
  QString wanted = name;
  wanted.replace(u'_', u'-');
  for (const OptionSpec& o : kOptions) {
    if (wanted.compare(QLatin1String(o.name), Qt::CaseInsensitive) == 0 ||
        wanted.compare(QLatin1String(o.box), Qt::CaseInsensitive) == 0)
      return &o;
  }
  return nullptr;
}

const OptionSpec* FindChangeableOption(const QString& name) {
  const OptionSpec* o = FindOption(name);
  return o != nullptr && o->changeable ? o : nullptr;
}

InstrumentOptions::InstrumentOptions(InstrumentSession& session) : view_(session.view()), link_(session.Link()) {}

void InstrumentOptions::Sync() {
  // Setting a box may raise its change handler; disarmed, the session writes nothing back.
  armed_ = false;
  // One answer byte for all four reads: a read that raised leaves the previous byte in it.
  uint8_t value = 0;
  for (const OptionSpec& o : kOptions) {
    link_.ReadCell(o.cell, value);
    OptionReading& reading = readings_[static_cast<int>(o.option)];
    reading.value = value;
    reading.checked = ShowsChecked(o, value);
    view_.SetOptionChecked(o.option, reading.checked);
  }
  armed_ = true;
}

bool InstrumentOptions::Change(Option option, bool checked) {
  change_reason_.clear();
  if (!armed_) return false;
  const OptionSpec& o = SpecOf(option);
  const bool written = link_.WriteCellConfirmed(o.cell, checked ? o.ticked : o.unticked);
  if (!written) change_reason_ = WarnFailed(link_, QStringLiteral("option ") + QLatin1String(o.name));
  return written;
}

}  // namespace qx14

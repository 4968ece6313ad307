// The option cells of an instrument session.
#include "service/options.h"

#include "service/instrument_session.h"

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

void InstrumentSession::SyncOptions() {
  // Setting a box may raise its change handler; disarmed, the session writes nothing back.
  options_armed_ = false;
  // One answer byte for all four reads: a read that raised leaves the previous byte in it.
  uint8_t value = 0;
  for (const OptionSpec& o : kOptions) {
    link_.ReadCell(o.cell, value);
    OptionReading& reading = options_[static_cast<int>(o.option)];
    reading.value = value;
    reading.checked = ShowsChecked(o, value);
    view_.SetOptionChecked(o.option, reading.checked);
  }
  options_armed_ = true;
}

bool InstrumentSession::ChangeOption(Option option, bool checked) {
  option_reason_.clear();
  if (!options_armed_) return false;
  const OptionSpec& o = SpecOf(option);
  const bool written = link_.WriteCellConfirmed(o.cell, checked ? o.ticked : o.unticked);
  if (!written) option_reason_ = WarnFailed(QStringLiteral("option ") + QLatin1String(o.name));
  return written;
}

}  // namespace qx14

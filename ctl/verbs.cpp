#include "ctl/verbs.h"

namespace qx14::ctl {
namespace {

// clang-format off
const Verb kVerbs[] = {
    // name      arguments     n  help
    //           json   output yes    low    all    instrument check                 run
    {"list",     "",           0, "приборы: узел, доступ (ok, no-access, busy, unchecked), идентификатор",
                 false, false, false, false, false, false,     nullptr,              RunList},
    {"info",     "",           0, "полный опрос: отметка и версия прошивки, батарея, идентификатор, опции",
                 true,  false, false, false, true,  true,      nullptr,              RunInfo},
    {"backup",   "",           0, "сохранить настройки (по умолчанию в <документы>/qx14); выводит путь",
                 false, true,  false, false, true,  true,      nullptr,              RunBackup},
    {"update",   "",           0, "сохранить настройки, затем обновить прошивку до встроенного образа",
                 false, false, true,  true,  true,  true,      nullptr,              RunUpdate},
    {"checksum", "",           0, "контрольная сумма образа, записанного в приборе",
                 false, false, false, false, true,  true,      nullptr,              RunChecksum},
    {"option",   "ИМЯ on|off", 2, "capacitance-u (C2) или menu-swap (C3)",
                 false, false, false, false, false, true,      CheckOptionArguments, RunOption},
};
// clang-format on

// The options a verb may take, as its usage line shows them after its name and arguments.
struct OptionShown {
  bool Verb::*takes;
  const char* shown;
};
const OptionShown kOptionsShown[] = {
    {&Verb::json, "[--json]"},
    {&Verb::output, "[--output ПАПКА|ФАЙЛ]"},
    {&Verb::yes, "[--yes]"},
    {&Verb::allow_low_battery, "[--allow-low-battery]"},
};

// The same commands, options and exit codes as the man page and the completion.
const char kUsageHead[] =
    "Использование: qx14ctl [--device УЗЕЛ|--all] [--sim] [-q|-v] КОМАНДА [АРГУМЕНТЫ]\n"
    "\n"
    "Обслуживание прибора QX-14 из командной строки: то же, что делает окно qx14flash.\n"
    "\n"
    "Команды:\n";
const char kUsageTail[] =
    "\n"
    "Ключи:\n"
    "  --device УЗЕЛ   прибор, если подключено несколько (/dev/hidrawN)\n"
    "  --all           info, backup, update, checksum: все подключённые приборы сразу, каждый в своём\n"
    "                  сеансе; для update одно подтверждение; в конце сводка (--json: массив JSON)\n"
    "  --sim           симулированный прибор вместо настоящих\n"
    "  -q, --quiet     только результаты и ошибки: без строк журнала и хода работы\n"
    "  -v, --verbose   ещё и тексты состояния окна и предупреждения диагностики\n"
    "  -h, --help      эта справка\n"
    "  --version       версия программы и встроенной прошивки\n"
    "\n"
    "Коды выхода: 0 успех, 1 сбой, 2 ошибка вызова, 3 нет прибора, 4 нет доступа, 5 несколько приборов,\n"
    "6 прибор занят, 7 настройки не сохранены, 8 обновление остановлено, 9 прошивка не отмечена рабочей,\n"
    "10 отказ, 130 прервано. С --all самый серьёзный из кодов приборов: 8, 9, 130, 7, 10, 6, 4, 3, 1.\n";

// A verb's line: its synopsis in a column this wide, then its help; a longer synopsis gets a line
// of its own and the help goes below it, in the same column.
constexpr int kSynopsisWidth = 28;

}  // namespace

std::span<const Verb> Verbs() { return kVerbs; }

const Verb* FindVerb(std::span<const Verb> verbs, const QString& name) {
  for (const Verb& v : verbs) {
    if (name == QLatin1String(v.name)) return &v;
  }
  return nullptr;
}

QString VerbNames(std::span<const Verb> verbs, bool Verb::*takes) {
  QStringList names;
  for (const Verb& v : verbs) {
    if (v.*takes) names << QLatin1String(v.name);
  }
  if (names.size() < 2) return names.join(QString());
  const QString last = names.takeLast();
  return names.join(QStringLiteral(", ")) + QStringLiteral(" и ") + last;
}

QByteArray UsageText(std::span<const Verb> verbs) {
  QString lines;
  for (const Verb& v : verbs) {
    QString synopsis = QLatin1String(v.name);
    if (*v.arguments) synopsis += u' ' + QString::fromUtf8(v.arguments);
    for (const OptionShown& o : kOptionsShown) {
      if (v.*o.takes) synopsis += u' ' + QString::fromUtf8(o.shown);
    }
    lines += QStringLiteral("  ");
    if (synopsis.size() <= kSynopsisWidth) {
      lines += synopsis.leftJustified(kSynopsisWidth) + u' ';
    } else {
      lines += synopsis + u'\n' + QString(kSynopsisWidth + 3, u' ');
    }
    lines += QString::fromUtf8(v.help) + u'\n';
  }
  return QByteArray(kUsageHead) + lines.toUtf8() + QByteArray(kUsageTail);
}

}  // namespace qx14::ctl

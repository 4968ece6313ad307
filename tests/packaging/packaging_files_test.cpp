// The files that go with the binary: the udev rule must match the instrument the code looks for
// and the package's scripts must apply it to an instrument plugged in on install and removal,
// the desktop entry must start the installed binary and find the installed icon, and the AppStream
// metainfo must name that entry, that icon and the instrument.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QXmlStreamReader>
#include <ostream>

#include "device/commands.h"

namespace qx14 {
namespace {

QString ReadText(const char* path) {
  QFile file(QString::fromUtf8(path));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
  return QString::fromUtf8(file.readAll());
}

QString Hex4(uint16_t id) { return QString::number(id, 16).rightJustified(4, u'0'); }

struct Match {
  QString key;
  QString op;
  QString value;
};

// The rule's non-comment lines, each split into its key, operator and value.
std::vector<std::vector<Match>> RuleLines(const QString& text) {
  static const QRegularExpression kMatch(QStringLiteral(R"(^\s*([A-Za-z{}]+)\s*(==|!=|\+=|-=|:=|=)\s*\"([^\"]*)\"\s*$)"));
  std::vector<std::vector<Match>> lines;
  for (const QString& line : text.split(u'\n')) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#')) continue;
    std::vector<Match> matches;
    for (const QString& part : trimmed.split(u',')) {
      const auto m = kMatch.match(part);
      EXPECT_TRUE(m.hasMatch()) << "cannot read: " << part.toStdString();
      if (m.hasMatch()) matches.push_back({m.captured(1), m.captured(2), m.captured(3)});
    }
    lines.push_back(matches);
  }
  return lines;
}

TEST(UdevRule, GivesTheSeatAccessToTheInstrumentsHidrawNodeOnly) {
  const auto lines = RuleLines(ReadText(QX14_UDEV_RULE));
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<Match> expected = {
      {QStringLiteral("KERNEL"), QStringLiteral("=="), QStringLiteral("hidraw*")},
      // sysfs spells the IDs in lower-case hex, four digits.
      {QStringLiteral("ATTRS{idVendor}"), QStringLiteral("=="), Hex4(kInstrumentVendorId)},
      {QStringLiteral("ATTRS{idProduct}"), QStringLiteral("=="), Hex4(kInstrumentProductId)},
      {QStringLiteral("TAG"), QStringLiteral("+="), QStringLiteral("uaccess")},
  };
  ASSERT_EQ(lines[0].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[0][i].key, expected[i].key) << i;
    EXPECT_EQ(lines[0][i].op, expected[i].op) << i;
    EXPECT_EQ(lines[0][i].value, expected[i].value) << i;
  }
}

TEST(UdevRule, RunsBeforeTheSeatRulesApplyTheTag) {
  // 73-seat-late.rules turns the uaccess tag into an ACL; a tag added later is never applied.
  const QString name = QFileInfo(QString::fromUtf8(QX14_UDEV_RULE)).fileName();
  const auto m = QRegularExpression(QStringLiteral(R"(^(\d\d)-.*\.rules$)")).match(name);
  ASSERT_TRUE(m.hasMatch()) << name.toStdString();
  EXPECT_LT(m.captured(1).toInt(), 73);
}

// The udevadm calls a maintainer script makes, in order, each with its arguments and without
// what follows on the line ("control --reload-rules").
QStringList UdevadmCalls(const QString& script) {
  static const QRegularExpression kCall(QStringLiteral(R"(^udevadm\s+([^|;&]*[^|;&\s]))"));
  QStringList calls;
  for (const QString& line : script.split(u'\n')) {
    const auto m = kCall.match(line.trimmed());
    if (m.hasMatch()) calls.append(m.captured(1));
  }
  return calls;
}

struct MaintainerScript {
  const char* name;
  const char* path;
  friend void PrintTo(const MaintainerScript& s, std::ostream* os) { *os << s.name; }
};

class UdevReload : public ::testing::TestWithParam<MaintainerScript> {};

// Installing and removing the rule both reach an instrument that is plugged in: udev reads the
// rules again, and a "change" event makes it apply them to the hidraw nodes present.
TEST_P(UdevReload, ReloadsTheRulesThenTriggersTheHidrawDevices) {
  const QStringList expected = {QStringLiteral("control --reload-rules"),
                                QStringLiteral("trigger --subsystem-match=hidraw --action=change")};
  EXPECT_EQ(UdevadmCalls(ReadText(GetParam().path)).join(u'\n').toStdString(), expected.join(u'\n').toStdString());
}

INSTANTIATE_TEST_SUITE_P(Debian, UdevReload,
                         ::testing::Values(MaintainerScript{"postinst", QX14_POSTINST},
                                           MaintainerScript{"postrm", QX14_POSTRM}),
                         [](const auto& info) { return std::string(info.param.name); });

QMap<QString, QString> DesktopEntry(const QString& text) {
  QMap<QString, QString> keys;
  bool in_entry = false;
  for (const QString& line : text.split(u'\n')) {
    if (line.startsWith(u'[')) {
      in_entry = line == QStringLiteral("[Desktop Entry]");
      continue;
    }
    const int eq = line.indexOf(u'=');
    if (in_entry && eq > 0) keys.insert(line.left(eq), line.mid(eq + 1));
  }
  return keys;
}

TEST(DesktopEntry, StartsTheInstalledBinaryWithTheInstalledIcon) {
  const auto keys = DesktopEntry(ReadText(QX14_DESKTOP_FILE));
  EXPECT_EQ(keys.value(QStringLiteral("Type")), QStringLiteral("Application"));
  EXPECT_EQ(keys.value(QStringLiteral("Exec")), QStringLiteral(QX14_TOOL_NAME));
  EXPECT_EQ(keys.value(QStringLiteral("Icon")), QFileInfo(QString::fromUtf8(QX14_ICON_FILE)).completeBaseName());
  EXPECT_EQ(keys.value(QStringLiteral("Terminal")), QStringLiteral("false"));
  EXPECT_FALSE(keys.value(QStringLiteral("Name")).isEmpty());
  EXPECT_TRUE(keys.value(QStringLiteral("Name[ru]")).contains(QStringLiteral("QX-14")));
  EXPECT_TRUE(keys.value(QStringLiteral("Name[ru]")).contains(QRegularExpression(QStringLiteral("[а-я]"))));
  EXPECT_TRUE(keys.value(QStringLiteral("Categories")).endsWith(u';'));
}

TEST(Icon, IsAWellFormedScalableSvg) {
  QXmlStreamReader xml(ReadText(QX14_ICON_FILE));
  bool root_seen = false;
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement && !root_seen) {
      root_seen = true;
      EXPECT_EQ(xml.name(), QStringLiteral("svg"));
      EXPECT_FALSE(xml.attributes().value(QStringLiteral("viewBox")).isEmpty()) << "a scalable icon needs a viewBox";
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line " << xml.lineNumber();
  EXPECT_TRUE(root_seen);
}

std::string Std(const QString& text) { return text.toStdString(); }

// The metainfo's elements that other files must agree with: the text of the first of each simple
// element, and every <modalias> and <binary> under <provides>.
struct MetaInfo {
  QString type;
  QMap<QString, QString> first;
  QStringList modaliases;
  QStringList binaries;
  QString launchable_type;
};

MetaInfo ReadMetaInfo(const QString& text) {
  MetaInfo info;
  QXmlStreamReader xml(text);
  QStringList path;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      path.append(xml.name().toString());
      if (path.size() == 1) info.type = xml.attributes().value(QStringLiteral("type")).toString();
      if (path.size() == 2 && xml.name() == QStringLiteral("launchable")) {
        info.launchable_type = xml.attributes().value(QStringLiteral("type")).toString();
      }
      // Translated names and summaries carry xml:lang; the first occurrence is the untranslated one.
      static const QStringList kTextElements = {QStringLiteral("id"), QStringLiteral("name"),
                                                QStringLiteral("summary"), QStringLiteral("launchable"),
                                                QStringLiteral("icon"), QStringLiteral("project_license")};
      if (path.size() == 2 && kTextElements.contains(path.last()) && !info.first.contains(path.last())) {
        const QString name = path.last();
        const QString value = xml.readElementText().trimmed();
        info.first.insert(name, value);
        path.removeLast();
        continue;
      }
      if (path.size() == 3 && path[1] == QStringLiteral("provides")) {
        const QString name = path.last();
        const QString value = xml.readElementText().trimmed();
        if (name == QStringLiteral("modalias")) info.modaliases.append(value);
        if (name == QStringLiteral("binary")) info.binaries.append(value);
        path.removeLast();
      }
    } else if (token == QXmlStreamReader::EndElement) {
      path.removeLast();
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line " << xml.lineNumber();
  return info;
}

TEST(MetaInfo, NamesTheDesktopEntryTheIconTheBinaryAndTheInstrument) {
  const QFileInfo file(QString::fromUtf8(QX14_METAINFO_FILE));
  const MetaInfo info = ReadMetaInfo(ReadText(QX14_METAINFO_FILE));
  EXPECT_EQ(Std(info.type), "desktop-application");
  // Software centres find the file by its id.
  EXPECT_EQ(Std(file.fileName()), Std(info.first.value(QStringLiteral("id")) + QStringLiteral(".metainfo.xml")));
  EXPECT_EQ(Std(info.launchable_type), "desktop-id");
  EXPECT_EQ(Std(info.first.value(QStringLiteral("launchable"))), Std(QFileInfo(QString::fromUtf8(QX14_DESKTOP_FILE)).fileName()));
  EXPECT_EQ(Std(info.first.value(QStringLiteral("icon"))), Std(QFileInfo(QString::fromUtf8(QX14_ICON_FILE)).completeBaseName()));
  EXPECT_EQ(Std(info.first.value(QStringLiteral("project_license"))), "MIT");
  EXPECT_EQ(info.binaries.join(u' ').toStdString(), QX14_TOOL_NAME);
  // The kernel's USB modalias spells the IDs in upper-case hex, four digits each.
  const QString modalias = QStringLiteral("usb:v%1p%2*")
                               .arg(Hex4(kInstrumentVendorId).toUpper(), Hex4(kInstrumentProductId).toUpper());
  EXPECT_EQ(info.modaliases.join(u' ').toStdString(), modalias.toStdString());
}

TEST(MetaInfo, NamesTheWindowAsTheDesktopEntryDoes) {
  const MetaInfo info = ReadMetaInfo(ReadText(QX14_METAINFO_FILE));
  const auto keys = DesktopEntry(ReadText(QX14_DESKTOP_FILE));
  EXPECT_EQ(Std(info.first.value(QStringLiteral("name"))), Std(keys.value(QStringLiteral("Name"))));
  EXPECT_EQ(Std(info.first.value(QStringLiteral("summary"))), Std(keys.value(QStringLiteral("Comment"))));
}

}  // namespace
}  // namespace qx14

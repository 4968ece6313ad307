// Runs the tool's start-up on a HID backend without devices and reports on stdout:
//   window<TAB><caption>                       the window exists, before it is shown
//   scale<TAB><device pixel ratio><TAB><w>x<h>  of the window, and its size
//   qt<TAB><direction><TAB><platform>           what Qt's own options could change
//   box<TAB><text><TAB><caption><TAB><icon>     a message box
//   end                                         the start-up returned
// Modes (first argument):
//   hold       keep the window open until stdin closes, then close it
//   box-close  open the desktop message box from a handler, then close the window under it
// The instance guard's places are the test's (tests/support/guard_places.h).

#include <unistd.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "app/startup.h"
#include "platform/port.h"
#include "tests/support/guard_places.h"
#include "tests/support/no_devices.h"
#include "ui/message_box.h"
#include "ui/tmform.h"

namespace {

void Print(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

void PrintBox(const QString& text, const QString& caption, qx14::BoxIcon icon) {
  Print(QStringLiteral("box\t%1\t%2\t%3").arg(text, caption, icon == qx14::BoxIcon::Error ? "error" : "none"));
}

}  // namespace

int main(int argc, char** argv) {
  const bool box_close = argc > 1 && std::strcmp(argv[1], "box-close") == 0;
  qx14::SetMessageBoxHook(&PrintBox);

  qx14::StartOptions options;
  options.desktop_message_box = false;
  options.guard_places = qx14::testing::TestGuardPlaces();
  options.on_window = [box_close](qx14::TMForm& form) {
    form.Timer1->stop();  // keep the poll out of what this helper reports
    Print(QStringLiteral("window\t") + form.windowTitle());
    Print(QStringLiteral("scale\t%1\t%2x%3").arg(form.devicePixelRatioF()).arg(form.width()).arg(form.height()));
    Print(QStringLiteral("qt\t%1\t%2")
              .arg(form.layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr", QGuiApplication::platformName()));
    if (box_close) {
      QTimer::singleShot(0, &form, [&form] {
        QTimer::singleShot(100, &form, [&form] { form.close(); });
        qx14::ShowDesktopMessageBox(QStringLiteral("text"), QString(), qx14::BoxIcon::None);
        Print(QStringLiteral("box returned"));
      });
      return;
    }
    auto* input = new QSocketNotifier(0, QSocketNotifier::Read, &form);
    QObject::connect(input, &QSocketNotifier::activated, &form, [&form, input] {
      char buffer[64];
      if (::read(0, buffer, sizeof buffer) <= 0) {
        input->setEnabled(false);
        form.close();
      }
    });
  };
  const int code = qx14::RunTool(
      argc, argv, [] { return std::make_unique<qx14::testing::NoDevices>(); }, options);
  Print(QStringLiteral("end"));
  return code;
}

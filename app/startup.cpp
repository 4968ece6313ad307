#include "app/startup.h"

#include <QApplication>

#include "app/instance_guard.h"
#include "ui/message_box.h"
#include "ui/tmform.h"

namespace qx14 {

void DisableScreenScaling() {
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_SCALE_FACTOR", "1");
  qunsetenv("QT_SCREEN_SCALE_FACTORS");
  qunsetenv("QT_USE_PHYSICAL_DPI");
}

int RunTool(int argc, char** argv, const BackendFactory& make_backend, const StartOptions& options) {
  // The guard comes before the application object and any window.
  InstanceReleaseCount = 0;
  const bool second = IsSecondInstance();
  if (!second) InstanceReleaseCount = 1;

  DisableScreenScaling();
  {
    QApplication app(argc, argv);
    if (options.desktop_message_box) InstallDesktopMessageBox();
    if (second) {
      ReportSecondInstance();
    } else {
      TMForm form(make_backend());
      if (options.on_window) options.on_window(form);
      form.show();
      app.exec();
    }
    if (options.desktop_message_box) SetMessageBoxHook({});
  }
  ReleaseInstance();
  return 0;
}

}  // namespace qx14

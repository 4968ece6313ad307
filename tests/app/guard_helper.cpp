// Takes the instance guard the way the tool's start-up does and reports on stdout:
//   held<TAB><ModulePathName>                   this start holds the guard
//   box<TAB><text><TAB><caption><TAB><icon>     the second-start box
// With the argument "hold" it keeps the guard until stdin closes, else it ends at once. The guard's
// places are the test's (tests/support/guard_places.h).

#include <unistd.h>
#include <QString>
#include <cstdio>
#include <cstring>

#include "app/instance_guard.h"
#include "platform/port.h"
#include "tests/support/guard_places.h"

int main(int argc, char** argv) {
  qx14::SetMessageBoxHook([](const QString& text, const QString& caption, qx14::BoxIcon icon) {
    std::printf("box\t%s\t%s\t%s\n", text.toUtf8().constData(), caption.toUtf8().constData(),
                icon == qx14::BoxIcon::Error ? "error" : "none");
    std::fflush(stdout);
  });
  qx14::InstanceReleaseCount = 0;
  if (qx14::IsSecondInstance(qx14::testing::TestGuardPlaces())) {
    qx14::ReportSecondInstance();
    qx14::ReleaseInstance();
    return 0;
  }
  qx14::InstanceReleaseCount = 1;
  std::printf("held\t%s\n", qx14::ModulePathName.toUtf8().constData());
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  qx14::ReleaseInstance();
  return 0;
}

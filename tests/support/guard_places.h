#pragma once
// The instance guard's places of the helper programs that tests start (the guard's, the tool's and
// the demo's start-up): folders of the test, handed over in the environment, so that no test ever
// locks in the user's runtime folder or home, nor finds a window of the user's in its way.

#include <QProcessEnvironment>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "app/instance_guard.h"

namespace qx14::testing {

inline constexpr char kGuardRuntimeRootVariable[] = "QX14_TEST_GUARD_RUNTIME_ROOT";
inline constexpr char kGuardHomeVariable[] = "QX14_TEST_GUARD_HOME";

// In a helper: the places its test gave it. A helper started without them ends at once (exit 3)
// rather than take the user's own.
inline GuardPlaces TestGuardPlaces() {
  const char* root = std::getenv(kGuardRuntimeRootVariable);
  const char* home = std::getenv(kGuardHomeVariable);
  if (!root || !home) {
    std::fprintf(stderr, "helper: %s and %s must name the guard's places\n", kGuardRuntimeRootVariable,
                 kGuardHomeVariable);
    std::exit(3);
  }
  return {root, home};
}

// In a test: gives a helper its places.
inline void GiveGuardPlaces(QProcessEnvironment& env, const QString& runtime_root, const QString& home) {
  env.insert(QString::fromLatin1(kGuardRuntimeRootVariable), runtime_root);
  env.insert(QString::fromLatin1(kGuardHomeVariable), home);
}

}  // namespace qx14::testing

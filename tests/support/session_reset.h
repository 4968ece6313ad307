#pragma once
// One test environment for every suite: each test starts with the session state of a fresh
// process (report buffers, attached device, poll results, update position and guards).

#include <gtest/gtest.h>

#include "platform/session.h"

namespace qx14::testing {

class SessionReset : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { ResetSession(); }
};

inline void InstallSessionReset() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SessionReset);
}

}  // namespace qx14::testing

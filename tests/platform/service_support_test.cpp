#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/Capabilities.h"
#include "platform/InstanceLock.h"
#include "platform/Roots.h"

using qb::platform::Capability;
using qb::platform::CapabilityResult;

TEST(InstanceLock, OnlyOneHolderAtATimeAndTheLockEndsWithItsHolder) {
  const std::string path = qb::platform::RunDir() + "locktest/Test.instance";
  {
    qb::platform::InstanceLock first;
    ASSERT_TRUE(first.TryLock(path));
    qb::platform::InstanceLock second;
    EXPECT_FALSE(second.TryLock(path));
    EXPECT_FALSE(second.IsHeld());
  }
  qb::platform::InstanceLock again;
  EXPECT_TRUE(again.TryLock(path));
}

TEST(Capabilities, AThreadDropsAndRaisesWhatItIsPermitted) {
  // Capabilities belong to a thread: a thread of its own leaves the test's untouched.
  std::thread([] {
    const bool held = qb::platform::HasEffectiveCapability(Capability::DacReadSearch);
    if (!held) {
      EXPECT_EQ(qb::platform::SetThreadCapability(Capability::DacReadSearch, true),
                CapabilityResult::kNotPermitted);
      return;
    }
    EXPECT_EQ(qb::platform::SetThreadCapability(Capability::DacReadSearch, false),
              CapabilityResult::kOk);
    EXPECT_FALSE(qb::platform::HasEffectiveCapability(Capability::DacReadSearch));
    EXPECT_EQ(qb::platform::SetThreadCapability(Capability::DacReadSearch, true),
              CapabilityResult::kOk);
    EXPECT_TRUE(qb::platform::HasEffectiveCapability(Capability::DacReadSearch));
  }).join();
}

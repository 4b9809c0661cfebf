/*
 * Exercises three services against the real kernel and account tools: a lock on a path, a thread's
 * capabilities, and group membership in the account files. The tests share no objects, so their
 * order doesn't matter. What each can prove depends on the process: the capability test takes one
 * of two branches, and the group test is skipped without root or the tools.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/Capabilities.h"
#include "platform/File.h"
#include "platform/InstanceLock.h"
#include "platform/Roots.h"
#include "platform/UserAccounts.h"
#include "support/TempDir.h"

using qb::platform::Capability;
using qb::platform::CapabilityResult;

TEST(InstanceLock, OnlyOneHolderAtATimeAndTheLockEndsWithItsHolder) {
  const std::string path = qb::platform::RunDir() + "locktest/Test.instance";
  {
    qb::platform::InstanceLock first;
    ASSERT_TRUE(first.TryLock(path));
    // Both objects live in one process, so the lock has to conflict between holders, not merely
    // between processes.
    qb::platform::InstanceLock second;
    EXPECT_FALSE(second.TryLock(path));
    EXPECT_FALSE(second.IsHeld());
  }
  // Nothing unlocks explicitly: the end of the scope above destroyed the first holder, and that
  // alone must free the path.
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
    // Dropping clears the effective bit but leaves the permitted one, which is why the raise below
    // can succeed.
    EXPECT_EQ(qb::platform::SetThreadCapability(Capability::DacReadSearch, false),
              CapabilityResult::kOk);
    EXPECT_FALSE(qb::platform::HasEffectiveCapability(Capability::DacReadSearch));
    EXPECT_EQ(qb::platform::SetThreadCapability(Capability::DacReadSearch, true),
              CapabilityResult::kOk);
    EXPECT_TRUE(qb::platform::HasEffectiveCapability(Capability::DacReadSearch));
  }).join();
}

TEST(GroupMember, TheGroupIsMadeOnceAndTheUserAddedInTheMovedRootOnly) {
  if (::access("/usr/sbin/groupadd", X_OK) != 0 || ::access("/usr/sbin/usermod", X_OK) != 0) {
    GTEST_SKIP() << "groupadd and usermod are not installed";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the account tools need root, even in a moved root";
  const std::string etc = qb::platform::EtcDir();
  ASSERT_TRUE(qb::platform::MakeDirs(etc, 0755));
  // The files start without the group, so finding it later proves the calls made it.
  ASSERT_TRUE(qb::test::WriteTextFile(etc + "passwd",
                                      "root:x:0:0:root:/root:/bin/sh\n"
                                      "alice:x:1000:1000::/home/alice:/bin/sh\n"));
  ASSERT_TRUE(qb::test::WriteTextFile(etc + "shadow", ""));
  ASSERT_TRUE(qb::test::WriteTextFile(etc + "group", "root:x:0:\nalice:x:1000:\n"));
  ASSERT_TRUE(qb::test::WriteTextFile(etc + "gshadow", ""));

  std::string message;
  ASSERT_TRUE(qb::platform::EnsureGroupMember("quilletbackup", "alice", message)) << message;
  // An empty user asks for the group alone and must succeed when it already exists.
  ASSERT_TRUE(qb::platform::EnsureGroupMember("quilletbackup", "", message)) << message;
  const std::string groups = qb::test::ReadTextFile(etc + "group");
  EXPECT_NE(groups.find("\nquilletbackup:x:"), std::string::npos) << groups;
  // Alice's own group line starts with her name, so ":alice" before a line end matches only a
  // member list.
  EXPECT_NE(groups.find(":alice\n"), std::string::npos) << groups;
  // Searching from one past the first match finds any second entry the repeated call might have
  // added.
  EXPECT_EQ(groups.find("quilletbackup", groups.find("quilletbackup") + 1), std::string::npos);

  // Refused in turn: a user name shaped like an option, a group name with a space, and a user
  // absent from passwd.
  EXPECT_FALSE(qb::platform::EnsureGroupMember("quilletbackup", "-o", message));
  EXPECT_FALSE(qb::platform::EnsureGroupMember("quillet backup", "alice", message));
  EXPECT_FALSE(qb::platform::EnsureGroupMember("quilletbackup", "nobody-here", message));
}

/*
 * Checks the extension's start and end as the service and the log show them: the types it
 * registers, the name it says hello with, and what it does after Shutdown. The log is searched as
 * plain text, so changing the wording of those lines breaks these tests.
 */
#include <gtest/gtest.h>

#include <regex>

#include "ShellExtHost.h"
#include "common/ipc/BusMsgTypes.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace qb::test;

namespace {

class ModuleTest : public ShellExtTest {};

TEST_F(ModuleTest, TheFileManagerGetsBothProvidersAndTheServiceAHello) {
  ASSERT_EQ(ext->types.size(), 2u);
  ASSERT_TRUE(fake.WaitForClients(1));
  EXPECT_TRUE(std::regex_match(fake.Clients()[0], std::regex(R"(^Global\\.+_.+_nautilus_[0-9]+$)")))
      << fake.Clients()[0];
  ASSERT_TRUE(WaitConnected());
  const std::string log = ReadTextFile(ExtensionLog());
  EXPECT_NE(log.find("CQBShellExtApp::InitInstance()"), std::string::npos);
  EXPECT_EQ(log.find("FAILING LOAD"), std::string::npos);
  // Only the presence of these lines is checked, not their order.
  for (const char* line : {"GetIverlayInfoImpl() 2", "GetIverlayInfoImpl() 1", "GetIverlayInfoImpl() 3",
                           "GetPriorityImpl() 2", "GetPriorityImpl() 1", "GetPriorityImpl() 3"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("CServiceInterfaceSingleton::AddRef() Creating G_pService instance..."), std::string::npos);
}

TEST_F(ModuleTest, ShutdownSaysGoodbyeAndLaterUpdatesCompleteAtOnce) {
  ASSERT_TRUE(WaitConnected());
  // One client must be listed first, or the empty list after the shutdown would prove nothing.
  ASSERT_EQ(fake.Clients().size(), 1u);
  ext->Shutdown();
  EXPECT_TRUE(WaitUntil([&] { return fake.Clients().empty(); })) << "the goodbye took the client off the list";
  const std::string log = ReadTextFile(ExtensionLog());
  EXPECT_NE(log.find("CQBShellExtApp::ExitInstance()"), std::string::npos);
  EXPECT_NE(log.find("CServiceInterfaceSingleton::Release() Destroying G_pService...bKill=1"), std::string::npos);

  // This status would give an emblem if the service were still asked.
  fake.SetDefaultStatus(StatusScript{2, 0, 0, true});
  NautilusFileInfo* file = File("/home/tester/late");
  EmblemUpdate update(ext->infoProvider, file);
  EXPECT_EQ(update.Started(), NAUTILUS_OPERATION_COMPLETE);
  EXPECT_TRUE(EmblemsOf(file).empty());
  // The log is read again because the update wrote this line after the first reading.
  EXPECT_NE(ReadTextFile(ExtensionLog()).find("IsMemberOfImpl() NO SERVICE 2 path=/home/tester/late"),
            std::string::npos);
}

}  // namespace

/*
 * Builds CRegSettings over a store laid out as plain files and checks what construction, setters
 * and Dump leave behind. A case empties the store through SetUp, may plant raw value text with
 * Store, constructs CRegSettings in a block of its own, then compares the getters and the files on
 * disk. Value text carries its type in front, as in "dword:", "qword:" or "sz:", and ends with a
 * newline, so planted and expected strings must match that form exactly. Trace output is gathered
 * through CollectTrace into one shared list under a lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Roots.h"
#include "service/CRegSettings.h"
#include "support/TempDir.h"
#include "trace/Trace.h"

using qb::platform::RegistryHive;
using qb::platform::RegistryHiveDir;
using qb::test::ReadTextFile;
namespace fs = std::filesystem;

namespace {

// A key is a folder and a value is a file inside it, which lets the tests remove a key or count
// values with ordinary filesystem calls.
std::string ServiceKeyDir() {
  return RegistryHiveDir(RegistryHive::LocalMachine) + "/Software/QuilletBackup/Service";
}

std::string ValueFile(const std::string& section, const std::string& name) {
  return ServiceKeyDir() + "/" + section + "/" + name;
}

// The copy sits in another hive than the service key, so it outlives the removal of
// ServiceKeyDir().
std::string GuidCopyFile() {
  return RegistryHiveDir(RegistryHive::ClassesRoot) + "/" + kInstallGuidCopyKey + "/" +
         kInstallGuidCopyValue;
}

// The section folder is made first because a test may plant a value before any CRegSettings has
// created the key. The line is written unchanged, so the caller supplies both the type prefix and
// the newline. A failed ASSERT returns from this helper only: the test counts as failed, but its
// body runs on.
void Store(const std::string& section, const std::string& name, const std::string& line) {
  const std::string file = ValueFile(section, name);
  ASSERT_TRUE(qb::platform::MakeDirs(fs::path(file).parent_path(), 0700));
  ASSERT_TRUE(qb::test::WriteTextFile(file, line));
}

// Eight lower-case hex digits, padded with zeros: 420 gives "dword:000001a4" and a newline.
std::string Dword(uint32_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "dword:%08x\n", v);
  return text;
}

// Guards g_traceLines, which the callback appends to and the tests clear and read.
std::mutex g_traceLock;
std::vector<std::string> g_traceLines;
// Builds a string from the text, so the list does not depend on the caller's buffer after the
// call. The first argument is ignored.
void CollectTrace(int, const char* line) {
  std::lock_guard lock(g_traceLock);
  g_traceLines.emplace_back(line);
}

// Every test starts from an empty machine store and data folder.
class Settings : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again themselves, so that values stored by one case do
  // not carry over into the next.
  void SetUp() override {
    qb::test::RemoveTree(qb::platform::ProductDataDir());
    // Set before a test constructs CRegSettings, so that its values live in the hive that
    // ServiceKeyDir() names.
    CRegItemBase::SetDefaultRoot(RegistryHive::LocalMachine);
  }
};

}  // namespace

TEST_F(Settings, FirstRunWritesEveryValueAndMakesTheDataFolderAndTheInstallGuid) {
  // Taken before construction, as the lower bound for the times that a first run sets to the
  // current time.
  const int64_t before = qb::platform::WallSeconds();
  // Declared outside the block because the file checks below run after the settings object is
  // gone.
  std::string guid;
  {
    CRegSettings settings;
    const std::string dataDir = qb::platform::ProductDataDir();
    EXPECT_EQ(settings.m_AppDataDir.GetValue(), dataDir);
    EXPECT_EQ(settings.m_FileListSavePath.GetValue(), dataDir + "BackupData1.dat");
    EXPECT_EQ(settings.m_DefaultRulesPath.GetValue(), dataDir + "SystemRules.dat");
    EXPECT_EQ(settings.m_CustomRulesPath.GetValue(), dataDir + "UserRules.dat");
    EXPECT_EQ(settings.m_UpdateDataDir.GetValue(), dataDir + "Updates/");
    EXPECT_EQ(settings.m_BackupErrorLogPath.GetValue(), dataDir + "BackupErrors.log");
    EXPECT_EQ(settings.m_BackupStateLogPath.GetValue(), dataDir + "BackupState.log");
    EXPECT_EQ(settings.m_AppPath.GetValue(), qb::platform::ProgramDir());
    EXPECT_EQ(settings.m_bRegInitialized.GetValue(), 1);
    EXPECT_EQ(settings.m_BrokerHost.GetValue(), QB_CONFIGURED_BROKER_HOST);
    EXPECT_GE(settings.m_ResumeTime.GetValue(), before);
    EXPECT_GE(settings.m_LastReportStatusToServer.GetValue(), before);
    guid = settings.m_InstallGUID.GetValue();

    struct stat st {};
    ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. With 0711 other users can pass
    // through the folder to a path they know, but cannot list it.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
  }
  // The pattern demands a version 4 UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << guid;
  EXPECT_EQ(ReadTextFile(GuidCopyFile()), "sz:" + guid + "\n");
  EXPECT_EQ(ReadTextFile(ValueFile("Install", "bRegInitialized")), Dword(1));

  // Every value of the table, spelled as stored, plus this platform's own.
  const std::vector<std::pair<const char*, const char*>> kValues = {
      {"Install", "FileListSavePath"},
      {"Install", "DefaultRulesPath"},
      {"Install", "CustomRulesPath"},
      {"Install", "AppPath"},
      {"Install", "AppDataDir"},
      {"Install", "UpdateDataDir"},
      {"Install", "BackupErrorLogPath"},
      {"Install", "BackupStateLogPath"},
      {"Settings", "InstallGUID"},
      {"Settings", "HTest"},
      {"Settings", "HAcct"},
      {"Settings", "UAcct"},
      {"State", "nScanThreadState"},
      {"State", "ServiceRunning"},
      {"State", "STNumFilesGet"},
      {"State", "STWakeupMsFast"},
      {"State", "STWakeupMsSlow"},
      {"State", "STListFlushMS"},
      {"State", "JTWakeupMsNormal"},
      {"State", "JTWakeupMsSuspended"},
      {"State", "JTRetryFailedSeconds"},
      {"State", "ShellUpdateInterval"},
      {"Settings", "MaxJobsQueued"},
      {"Settings", "BackupRoot"},
      {"State", "CurBackupJobId"},
      {"Connection", "BrokerPort"},
      {"UserSetings", "BackupType"},
      {"UserSetings", "AdvBackupType"},
      {"UserSetings", "ScheduledTime"},
      {"UserSetings", "ScheduledTimeStop"},
      {"UserSetings", "FileDebounceTime"},
      {"UserSetings", "bCollectPerformanceData"},
      {"UserSetings", "bShowIconOverlays"},
      {"UserSetings", "bAutoUpgrade"},
      {"UserSetings", "bAlertAfterNDays"},
      {"UserSetings", "AlertDays"},
      {"UserSetings", "CpuUsagePct"},
      {"UserSetings", "InetUsagePct"},
      {"UserSetings", "bSuspended"},
      {"State", "ScanEverything"},
      {"UserSetings", "ResumeTime"},
      {"Settings", "MaxFailedBackupRetries"},
      {"Settings", "ShadowCopyLaunchDelayMins"},
      {"Debug", "DbgOutRuleMgr"},
      {"Debug", "DbgOutScanner"},
      {"Debug", "DbgOutJobSource"},
      {"Debug", "DbgOutComm"},
      {"Debug", "DbgOutVerbose"},
      {"State", "UpdateDownloaded"},
      {"State", "UpdateVersionDownloaded"},
      {"State", "UpdateNotifiedClient"},
      {"State", "LastUpgradeNoticeToClient"},
      {"State", "ReportStatusToServerHours"},
      {"State", "LastReportStatusToServer"},
      {"State", "AccountProvisioned"},
      {"State", "InstallMode"},
      {"State", "RestoreListingPath"},
      {"State", "RestoreRequesterUid"},
      {"Settings", "MinForcedShadowCopySizeMB"},
      {"Settings", "RestartCommDelaySecs"},
      {"Settings", "bSkipRestartDelay"},
      {"Install", "bRegInitialized"},
      {"Connection", "CaFile"},
      {"Connection", "ServerAnswerSecs"},
      {"Settings", "UpdatePublicKey"},
      {"Settings", "ExtraAttachMounts"},
      {"Settings", "FreeSpaceReservePct"},
      {"Settings", "FreeSpaceReserveMB"}};
  // The count and the name checks work together: when every listed name exists and the number of
  // files equals the length of the list, no unlisted value can have been stored. A new stored
  // setting therefore needs an entry in kValues.
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ServiceKeyDir())) {
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, kValues.size());
  // The build's broker is no one's choice: stored, it would outlive the build.
  EXPECT_FALSE(fs::exists(ValueFile("Connection", "BrokerHost")));
  for (const auto& [section, name] : kValues) {
    EXPECT_TRUE(fs::exists(ValueFile(section, name))) << section << "/" << name;
  }
  // The file holds hex, so 10000 is expected as "dword:00002710".
  EXPECT_EQ(ReadTextFile(ValueFile("State", "JTWakeupMsNormal")), Dword(10000));
  EXPECT_EQ(ReadTextFile(ValueFile("UserSetings", "ScheduledTimeStop")), Dword(420));
  EXPECT_EQ(ReadTextFile(ValueFile("Debug", "DbgOutVerbose")), Dword(0));
}

TEST_F(Settings, TheInstallGuidComesBackFromItsCopyAfterTheServiceKeyIsRemoved) {
  std::string guid;
  {
    CRegSettings settings;
    guid = settings.m_InstallGUID.GetValue();
  }
  // Takes away the GUID and bRegInitialized together, so the next construction is a first run
  // again with only the copy left to draw on.
  qb::test::RemoveTree(ServiceKeyDir());
  {
    CRegSettings settings;
    EXPECT_EQ(settings.m_InstallGUID.GetValue(), guid);
    EXPECT_EQ(settings.m_bRegInitialized.GetValue(), 1);
  }
  // A later start keeps a GUID it already has, whatever the copy says.
  qb::test::WriteTextFile(GuidCopyFile(), "sz:someone-else\n");
  // The service key was filled again by the second construction, so its own GUID wins over the
  // altered copy.
  CRegSettings settings;
  EXPECT_EQ(settings.m_InstallGUID.GetValue(), guid);
}

// Replacement depends on the exact pair of name and number: 50 becomes 10000 for JTWakeupMsNormal
// but stays 50 for JTWakeupMsSuspended, and BrokerPort 4242 becomes 443 while 4243 is kept.
TEST_F(Settings, OldDefaultsAreReplacedAndOtherValuesKept) {
  struct Case {
    const char* section;
    const char* name;
    uint32_t stored;
    uint32_t expected;
  };
  const Case kCases[] = {
      {"State", "JTWakeupMsNormal", 50, 10000},
      {"State", "ReportStatusToServerHours", 48, 1},
      {"State", "STWakeupMsSlow", 100, 150},
      {"State", "STListFlushMS", 5000, 20000},
      {"State", "ShellUpdateInterval", 5000, 10000},
      {"Connection", "BrokerPort", 4242, 443},
      {"Settings", "MinForcedShadowCopySizeMB", 15, 150},
      {"Settings", "MaxFailedBackupRetries", 5, 2},
      // neighbours of the old defaults stay as they are
      {"State", "JTWakeupMsSuspended", 50, 50},
      {"State", "STWakeupMsFast", 100, 100},
      {"Connection", "BrokerPort", 4243, 4243},
      {"State", "JTWakeupMsNormal", 60, 60},
      {"Settings", "MaxFailedBackupRetries", 4, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.stored));
    SetUp();
    // Marks the store as already set up, so the case runs as a later start and not as a first run.
    Store("Install", "bRegInitialized", Dword(1));
    Store(c.section, c.name, Dword(c.stored));
    { CRegSettings settings; }
    // Reads the file and not the getter, which proves that the replacement was written back and
    // not just applied in memory.
    EXPECT_EQ(ReadTextFile(ValueFile(c.section, c.name)), Dword(c.expected));
  }
}

// A machine first run by a build without a broker of its own reaches the broker of the build
// installed later: the host is stored only once someone sets it, and the placeholder that
// earlier builds stored as if chosen goes.
TEST_F(Settings, TheBrokerHostIsStoredOnlyOnceChosenAndAStoredPlaceholderGoes) {
  struct Case {
    const char* stored;  // nullptr: none
    const char* expected;
    const char* storedAfter;  // nullptr: none
  };
  const Case kCases[] = {
      {nullptr, QB_CONFIGURED_BROKER_HOST, nullptr},
      {"sz:broker.invalid\n", QB_CONFIGURED_BROKER_HOST, nullptr},
      {"sz:broker.example\n", "broker.example", "sz:broker.example\n"},
  };
  // Each case constructs the settings three times: to see what a start does with the stored host,
  // to see that a second start agrees and then choose a host, and to see that the choice lasts.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored ? c.stored : "none stored");
    SetUp();
    Store("Install", "bRegInitialized", Dword(1));
    if (c.stored) Store("Connection", "BrokerHost", c.stored);
    {
      CRegSettings settings;
      // For the stored "broker.invalid" the getter already answers with the configured host, and
      // the check after the block finds the file gone.
      EXPECT_EQ(settings.m_BrokerHost.GetValue(), c.expected);
    }
    EXPECT_EQ(fs::exists(ValueFile("Connection", "BrokerHost")), c.storedAfter != nullptr);
    if (c.storedAfter) {
      EXPECT_EQ(ReadTextFile(ValueFile("Connection", "BrokerHost")), c.storedAfter);
    }
    {
      CRegSettings settings;
      EXPECT_EQ(settings.m_BrokerHost.GetValue(), c.expected);
      // Setting the value is what creates the file; the two constructions and reads before it
      // leave the first two cases without one.
      settings.m_BrokerHost.SetValue("broker.chosen");
    }
    EXPECT_EQ(ReadTextFile(ValueFile("Connection", "BrokerHost")), "sz:broker.chosen\n");
    CRegSettings settings;
    EXPECT_EQ(settings.m_BrokerHost.GetValue(), "broker.chosen");
  }
}

// A stored 0 stays 0 while AccountProvisioned is 0 and turns into 1 when it is 1. A mode other
// than 0, here 3, is kept even for a provisioned account.
TEST_F(Settings, InstallModeZeroBecomesNormalOnlyForAProvisionedAccount) {
  for (uint32_t provisioned : {0u, 1u}) {
    SetUp();
    Store("State", "InstallMode", Dword(0));
    Store("State", "AccountProvisioned", Dword(provisioned));
    CRegSettings settings;
    EXPECT_EQ(settings.m_InstallMode.GetValue(), provisioned ? 1 : 0);
  }
  SetUp();
  Store("State", "InstallMode", Dword(3));
  Store("State", "AccountProvisioned", Dword(1));
  CRegSettings settings;
  EXPECT_EQ(settings.m_InstallMode.GetValue(), 3);
}

TEST_F(Settings, AHandSetSecretIsSealedIntoTheAccountSecretAndNeverShown) {
  const std::string secret = "Hand-Set-Secret-7781";
  { CRegSettings first; }  // makes the installation's key
  Store("Settings", "HTest", "sz:" + secret + "\n");
  // Installed before construction, so that lines traced while the secret is being moved are
  // searched as well as those from Dump.
  tbdSetOutputCallback(CollectTrace);
  {
    CRegSettings settings;
    EXPECT_EQ(settings.m_HAcct.GetValue(), secret);
    // Once the secret has moved to HAcct, the hand-set value is overwritten with the marker for no
    // value, stored as "noval".
    EXPECT_EQ(settings.m_HTest.GetValue(), kRegNoValue);
    settings.Dump();
  }
  tbdSetOutputCallback(nullptr);
  EXPECT_EQ(ReadTextFile(ValueFile("Settings", "HTest")), "sz:noval\n");
  {
    // A fresh object has only the store to read from, so this shows that the sealed form can be
    // opened again.
    CRegSettings again;
    EXPECT_EQ(again.m_HAcct.GetValue(), secret);
  }
  // Searches each regular file below the data folder for the plain text, not just the two values
  // involved.
  for (const auto& entry : fs::recursive_directory_iterator(qb::platform::ProductDataDir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadTextFile(entry.path()).find(secret), std::string::npos) << entry.path();
  }
  // The list is not cleared in this test; lines left from earlier ones only widen the search.
  std::lock_guard lock(g_traceLock);
  for (const std::string& line : g_traceLines) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(Settings, AHandSetSecretThatCannotBeStoredSealedStaysWhereItIs) {
  // A folder where the sealed value belongs: the store refuses it in this start.
  ASSERT_TRUE(qb::platform::MakeDirs(ValueFile("Settings", "HAcct"), 0700));
  Store("Settings", "HTest", "sz:kept-secret\n");
  {
    CRegSettings settings;
    // The plain value is given up only after the sealed one is stored; otherwise a failed write
    // would lose the secret.
    EXPECT_EQ(settings.m_HTest.GetValue(), "kept-secret");
  }
  EXPECT_EQ(ReadTextFile(ValueFile("Settings", "HTest")), "sz:kept-secret\n");
}

TEST_F(Settings, StoredTimesAreKeptAndAReportTimeOfZeroBecomesNow) {
  // Hex 64 is 100, the number expected below.
  Store("UserSetings", "ResumeTime", "qword:0000000000000064\n");
  Store("State", "LastReportStatusToServer", "qword:0000000000000000\n");
  Store("State", "LastUpgradeNoticeToClient", "qword:0000000000000000\n");
  const int64_t before = qb::platform::WallSeconds();
  CRegSettings settings;
  EXPECT_EQ(settings.m_ResumeTime.GetValue(), 100);
  EXPECT_GE(settings.m_LastReportStatusToServer.GetValue(), before);
  // Zero is replaced by the current time for the report time only; here it stays zero.
  EXPECT_EQ(settings.m_LastUpgradeNoticeToClient.GetValue(), 0);
}

TEST_F(Settings, DumpWritesTheUserSettings) {
  Store("UserSetings", "BackupType", Dword(4));
  Store("State", "ScanEverything", Dword(1));
  CRegSettings settings;
  {
    // The lock is released before Dump runs, because CollectTrace takes the same mutex and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(g_traceLock);
    g_traceLines.clear();
  }
  tbdSetOutputCallback(CollectTrace);
  settings.Dump();
  tbdSetOutputCallback(nullptr);
  std::lock_guard lock(g_traceLock);
  // An ASSERT, since the lines below index up to 15 and must not run on a shorter list.
  ASSERT_EQ(g_traceLines.size(), 16u);
  // Cuts everything up to and including the first " - ", so the prefix of a trace line does not
  // matter. Without that separator npos + 3 wraps round to 2 and just two characters are cut.
  auto text = [](const std::string& line) { return line.substr(line.find(" - ") + 3); };
  EXPECT_EQ(text(g_traceLines[0]), " ****** User Settings ******\r\n");
  EXPECT_EQ(text(g_traceLines[1]), "   BackupType        : 4\r\n");
  EXPECT_EQ(text(g_traceLines[14]), "   bScanEverything   : 1\r\n");
  // rfind with position 0 tests for a prefix; the time that follows the label is left unchecked.
  EXPECT_EQ(text(g_traceLines[15]).rfind("   ResumeTime        : ", 0), 0u);
}

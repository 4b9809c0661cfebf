// The client state report: the time-zone text, the shell-folder map's text from a password
// file, when reports and the map are made, and the bag the storage peer records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobSourceFixture.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "platform/SystemInfo.h"
#include "support/TempDir.h"

namespace qb::test {
namespace {

// The bias counts minutes west of UTC, so its sign is turned round in the text: 300 gives UTC-5:00
// and -330 gives UTC+5:30. Hours and minutes both come from the absolute value. With -45 the hour
// part is 0 and can carry no sign, so the sign has to be taken from the bias itself. A bias of 0
// prints with a minus.
TEST(ClientReportText, TimeZonesTakeOneSignAndAbsoluteMinutes) {
  struct Case {
    int bias;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{300, "EST/EDT (UTC-5:00)"},
                                         {-330, "EST/EDT (UTC+5:30)"},
                                         {0, "EST/EDT (UTC-0:00)"},
                                         {-60, "EST/EDT (UTC+1:00)"},
                                         {570, "EST/EDT (UTC-9:30)"},
                                         {-45, "EST/EDT (UTC+0:45)"}}) {
    EXPECT_EQ(CJobSourceThread::FormatTimeZone("EST", "EDT", c.bias), c.expected) << c.bias;
  }
}

// The kB figures become bytes, and available memory is taken from MemAvailable, not MemFree. The
// load follows from it: 750 of 1000 kB in use give 75, where MemFree would have given 90.
TEST(ClientReportText, MemoryComesFromMeminfoWithSwapAsPaging) {
  qb::platform::MemoryStatus status;
  ASSERT_TRUE(qb::platform::ParseMemInfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\nSwapTotal:       400 kB\n"
      "SwapFree:        300 kB\n",
      status));
  EXPECT_EQ(status.totalPhysical, 1000u * 1024);
  EXPECT_EQ(status.availPhysical, 250u * 1024);
  EXPECT_EQ(status.totalPaging, 400u * 1024);
  EXPECT_EQ(status.availPaging, 300u * 1024);
  EXPECT_EQ(status.loadPct, 75);
  // Without the memory lines the parse fails as a whole, even though the swap line is readable.
  EXPECT_FALSE(qb::platform::ParseMemInfo("SwapTotal: 4 kB\n", status));
}

TEST(ClientReportText, TheShellFolderMapListsEveryProfileWithItsFolders) {
  TempDir dir;
  const std::string home = dir.File("home/ann");
  // Music, Pictures and Videos are not made here, yet the expected text lists them: a default path
  // is written whether or not the folder exists.
  for (const char* folder : {"Schreib|tisch 100%", "Documents", ".config", ".cache", ".local/share"}) {
    ASSERT_TRUE(qb::platform::MakeDirs(home + "/" + folder, 0755));
  }
  // Only the desktop is set in this file, with $HOME standing for the home folder; the other
  // folders fall back to their default names.
  ASSERT_TRUE(WriteTextFile(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreib|tisch 100%\"\n"));
  const std::string passwd = dir.File("passwd");
  ASSERT_TRUE(WriteTextFile(passwd, "daemon:x:2:2::/:/bin/false\nann:x:1000:1000:Ann:" + home + ":/bin/sh\n"));
  const std::string h = home + "/";
  // The daemon account gets no block. The SID ends in ann's uid, and an empty line closes the
  // block. Only the separator character in a folder name is escaped, as %7C; the percent sign
  // stays as it is.
  const std::string expected = "OS=Linux Test 6.1\r\n"
                               "Username|ann\r\n"
                               "SID|S-1-22-1-1000\r\n"
                               "ProfileImagePath|" + h + "\r\n"
                               "CookiesPath|\r\n"
                               "AppDataPath|" + h + ".config/\r\n"
                               "DesktopPath|" + h + "Schreib%7Ctisch 100%/\r\n"  // the one line form
                               "FavoritesPath|\r\n"
                               "MyDocumentsPath|" + h + "Documents/\r\n"
                               "MyMusicPath|" + h + "Music/\r\n"
                               "MyPicturesPath|" + h + "Pictures/\r\n"
                               "MyVideoPath|" + h + "Videos/\r\n"
                               "TempInetPath|" + h + ".cache/\r\n"
                               "LocalAppDataPath|" + h + ".local/share/\r\n"
                               "\r\n";
  EXPECT_EQ(CJobSourceThread::ShellFolderMapText("Linux Test 6.1", passwd), expected);
}

class ClientReport : public JobSourceFixture {};

TEST_F(ClientReport, ReportsAreDueByTheHourAndTheMapIsWrittenOncePerRun) {
  StartJobSource();
  m_client->SetState(QuilletBackup_Client::csBackingUp);
  Settings().m_ReportStatusToServerHours.SetValue(2);
  // 7199 seconds have passed since the last report, one short of the two hours set above.
  Settings().m_LastReportStatusToServer.SetValue(m_clock.m_now - 2 * 3600 + 1);
  m_jobSource->CheckStatusReport();
  EXPECT_TRUE(m_jobSource->PostedIds().empty()) << "not two whole hours yet";
  std::string map = Settings().m_AppDataDir.GetValue();
  AddTrailingBackslash(map);
  map += "ShellFolderMap.txt";
  // The map goes up on the first check even though no report is due yet.
  EXPECT_EQ(m_client->Uploads(), std::vector<std::string>{map});
  std::string text;
  ASSERT_TRUE(qb::platform::ReadFileToString(map, text));
  EXPECT_EQ(text.rfind("OS=Linux", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(map.c_str(), &st), 0);
  // The map names accounts and their home folders, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  m_clock.m_now += 1;
  m_jobSource->CheckStatusReport();
  // The check only posts a message; the report itself is made when that message is handled, as the
  // bag test does through Deliver.
  EXPECT_EQ(m_jobSource->PostedIds(), std::vector<int>{CJobSourceThread::JSM_UPLOAD_STATUS});
  EXPECT_EQ(m_client->Uploads().size(), 1u) << "the map once per run";

  // Hours 0: every turn; only while the connection is backing up.
  m_jobSource->DropPosts();
  Settings().m_ReportStatusToServerHours.SetValue(0);
  // Two checks give two posts: a message still waiting does not hold back the next one.
  m_jobSource->CheckStatusReport();
  m_jobSource->CheckStatusReport();
  EXPECT_EQ(m_jobSource->PostedIds().size(), 2u);
  m_client->SetState(QuilletBackup_Client::csAuthorizing);
  m_jobSource->CheckStatusReport();
  EXPECT_EQ(m_jobSource->PostedIds().size(), 2u);
}

TEST_F(ClientReport, RestoreModeWritesNoMapButReports) {
  Settings().m_InstallMode.SetValue(3);
  StartJobSource();
  m_client->SetState(QuilletBackup_Client::csBackingUp);
  // No time at all has passed since the last report, so only the 0 hours below make one due.
  Settings().m_LastReportStatusToServer.SetValue(m_clock.m_now);
  Settings().m_ReportStatusToServerHours.SetValue(0);
  m_jobSource->CheckStatusReport();
  EXPECT_TRUE(m_client->Uploads().empty());
  EXPECT_EQ(m_jobSource->PostedIds(), std::vector<int>{CJobSourceThread::JSM_UPLOAD_STATUS});
}

TEST_F(ClientReport, TheBagHoldsThirtyTwoPropertiesWithTheFailedFilesAndVolumes) {
  RunningJobSource();
  Settings().m_InstallGUID.SetValue("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  const std::string failed = DueFile("docs/failed.txt");
  CRefPtr<CFileItem> item = Item(failed);
  // Five failures of one file still make a single entry: FileErrorCount and the list below count
  // files, not attempts. The 7 comes back in that file's line.
  for (int i = 0; i < 5; ++i) Catalogue().SetBackupFailure(item.get(), 7, 5);
  m_jobSource->AddError("recent error line");
  m_jobSource->Deliver(CJobSourceThread::JSM_UPLOAD_STATUS);
  QuilletBackup_Client::CPropertyBag* bag = m_client->LastBag();
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(bag->GetCount(), 32);
  // The three lookups check the type as well as the name: a property stored as another type gives
  // the same marker as one that is absent, and so fails the comparison.
  auto text = [&](const char* name) {
    auto* property = dynamic_cast<QuilletBackup_Client::CStringProperty*>(bag->Lookup(name));
    return property ? property->m_value : std::string("<missing>");
  };
  auto number = [&](const char* name) {
    auto* property = dynamic_cast<QuilletBackup_Client::CIntProperty*>(bag->Lookup(name));
    return property ? property->m_value : -1;
  };
  auto lines = [&](const char* name) {
    auto* property = dynamic_cast<QuilletBackup_Client::CStringListProperty*>(bag->Lookup(name));
    return property ? property->GetValues() : std::vector<std::string>{"<missing>"};
  };
  EXPECT_EQ(text("GUID"), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(text("Client OS"), qb::platform::OperatingSystemDescription());
  EXPECT_EQ(number("TotalFiles"), 1);
  EXPECT_EQ(number("InstallMode"), 1);
  EXPECT_EQ(number("FileErrorCount"), 1);
  ASSERT_EQ(lines("FileErrorList").size(), 1u);
  EXPECT_NE(lines("FileErrorList")[0].find("|" + failed + "|7|"), std::string::npos);
  EXPECT_EQ(lines("FileErrorList")[0].back(), '\n');
  EXPECT_EQ(number("RecentErrorCount"), 1);
  EXPECT_EQ(lines("RecentErrorList"), std::vector<std::string>{"recent error line"});
  EXPECT_NE(text("TimeZone").find("(UTC"), std::string::npos);
  // The amount travels as text. If the property were absent, std::stoll would throw on the marker
  // and fail the test.
  EXPECT_GT(std::stoll(text("MemTotalPhysicalK")), 0);
  const std::vector<std::string> volumes = lines("VolumeInformationList");
  ASSERT_FALSE(volumes.empty());
  for (const std::string& line : volumes) EXPECT_EQ(line.rfind("Drive /", 0), 0u) << line;
}

}  // namespace
}  // namespace qb::test

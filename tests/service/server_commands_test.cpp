// The job source's server commands with a fake client: whole-word matching, arguments,
// one acknowledgement per text, the commands' effects, and FORCE_SVC_EXIT in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "JobSourceFixture.h"
#include "catalog/CFileList.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "support/TempDir.h"

namespace qb::test {
namespace {

// Hands command texts to a job source and checks what they cause through the fake client's
// records, the notices, the settings, the catalogue and the posted ids. SetUp takes the data
// folder with a trailing slash, so tests can append bare file names to it. Command calls
// DoServerMessage directly, and the tests check effects as soon as it returns. Posted ids may
// already be present from earlier work, so tests compare Count with a value taken before the
// command.
class ServerCommands : public JobSourceFixture {
 protected:
  void SetUp() override {
    JobSourceFixture::SetUp();
    RunningJobSource();
    m_dataDir = Settings().m_AppDataDir.GetValue();
    AddTrailingBackslash(m_dataDir);
  }
  void Command(const std::string& text, int32_t id = 77) {
    // The message lives on this stack frame, so the pointer is good only for the length of the
    // call.
    CServerMessage message(id, text);
    m_jobSource->DoServerMessage(&message);
  }
  int Count(int id) {
    std::vector<int> ids = m_jobSource->PostedIds();
    return static_cast<int>(std::count(ids.begin(), ids.end(), id));
  }

  std::string m_dataDir;
};

TEST_F(ServerCommands, WordsMatchWholeAndArgumentsNeverRunCommands) {
  struct Case {
    std::string text;
    std::vector<std::string> uploads;
    int failAlls;
    std::vector<std::string> balloons;
  };
  const std::string catalogue = Settings().m_FileListSavePath.GetValue();
  // The first row runs two commands from one text, and uploads are compared in order. In the
  // balloon row the outer blanks are dropped and RESET_JOBQ inside the argument must not run; in
  // the last row BALLOON_USER after another command shows nothing.
  const std::vector<Case> cases = {
      {"UPLOAD_LOG UPLOAD_FILELIST",
       {m_dataDir + "QBService1.log", m_dataDir + "QBService2.log", m_dataDir + "QuilletBackupClient.log",
        m_dataDir + "QuilletBackupClient2.log", catalogue},
       0,
       {}},
      {"RESET_JOBQ", {}, 1, {}},
      {"xRESET_JOBQ RESET_JOBQy", {}, 0, {}},
      {"please RESET_JOBQ now", {}, 1, {}},
      {"BALLOON_USER  Your RESET_JOBQ backup is fine  ", {}, 0, {"Your RESET_JOBQ backup is fine"}},
      {"nothing for us", {}, 0, {}},
      {"RESET_JOBQ BALLOON_USER hello", {}, 1, {}},
  };
  int id = 1;
  for (const Case& c : cases) {
    // Uploads and acks start empty for each row, while fail-alls and balloons keep growing and are
    // measured from the values taken here.
    m_client->ClearRecords();
    const int failAlls = m_client->FailAlls();
    const size_t balloons = m_notices.Balloons().size();
    Command(c.text, id);
    EXPECT_EQ(m_client->Uploads(), c.uploads) << c.text;
    EXPECT_EQ(m_client->FailAlls() - failAlls, c.failAlls) << c.text;
    const std::vector<std::string> sent = m_notices.Balloons();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(balloons), sent.end()), c.balloons) << c.text;
    // Exactly one ack is expected even for two commands or none, and the changing id ties it to
    // this row's message.
    EXPECT_EQ(m_client->Acks(), std::vector<std::string>{"0|Generic Ack|" + std::to_string(id)}) << c.text;
    ++id;
  }
}

TEST_F(ServerCommands, APasswordTextIsStoredWholeAndRunsNothing) {
  Command("SET_PASSWORD n3w RESET_JOBQ");
  EXPECT_EQ(Settings().m_HAcct.GetValue(), "n3w RESET_JOBQ");
  EXPECT_EQ(m_client->FailAlls(), 0);
  EXPECT_EQ(m_client->Acks().size(), 1u);
}

TEST_F(ServerCommands, SuspendHoursOutsideOneToAWeekBecomeFour) {
  struct Case {
    std::string argument;
    int64_t hours;
  };
  // Both ends are accepted: 1 gives now + 3600 and 168, a week, gives now + 604800. 200, 0, -5 and
  // a word all give now + 14400.
  for (const Case& c : std::vector<Case>{{"200", 4}, {"-5", 4}, {"0", 4}, {"168", 168}, {"1", 1}, {"soon", 4}}) {
    // Cleared for each row, so the 1 checked below comes from this row's command.
    Settings().m_bSuspended.SetValue(0);
    const int posts = Count(CJobSourceThread::JSM_SUSPEND_CHANGED);
    Command("SET_SUSPEND_HOURS " + c.argument);
    EXPECT_EQ(Settings().m_bSuspended.GetValue(), 1) << c.argument;
    EXPECT_EQ(Settings().m_ResumeTime.GetValue(), m_clock.m_now + c.hours * 3600) << c.argument;
    EXPECT_EQ(Count(CJobSourceThread::JSM_SUSPEND_CHANGED), posts + 1) << c.argument;
  }
  Command("RESUME_BACKUP");
  EXPECT_EQ(Settings().m_bSuspended.GetValue(), 0);
}

TEST_F(ServerCommands, UploadAnyFileTakesOnlyRegularFilesOfTheDataFolder) {
  const std::string own = m_dataDir + "QBService.ini";
  ASSERT_TRUE(WriteTextFile(own, "x"));
  const std::string outside = MakeFile("docs/secret.txt");
  const std::string link = m_dataDir + "link.txt";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  // The link and the ".." path both begin with the data folder's text yet lead out of it, so a
  // prefix comparison alone would let them through. Refused paths are still acknowledged.
  for (const std::string& path : {outside, link, m_dataDir + "../etc/passwd", std::string("/etc/shadow"),
                                  m_dataDir + "missing.log"}) {
    m_client->ClearRecords();
    Command("UPLOAD_ANYFILE " + path);
    EXPECT_TRUE(m_client->Uploads().empty()) << path;
    EXPECT_EQ(m_client->Acks().size(), 1u) << path;
  }
  // The last round cleared the records and uploaded nothing, so the list holds this file alone.
  Command("UPLOAD_ANYFILE " + own);
  EXPECT_EQ(m_client->Uploads(), std::vector<std::string>{own});
}

TEST_F(ServerCommands, SettingsRulesAndCatalogueCommands) {
  Command("SET_STATUS_REPORT_HOURS 6");
  EXPECT_EQ(Settings().m_ReportStatusToServerHours.GetValue(), 6);
  // An unreadable number sets 1 and does not keep the earlier 6.
  Command("SET_STATUS_REPORT_HOURS many");
  EXPECT_EQ(Settings().m_ReportStatusToServerHours.GetValue(), 1);

  const std::string path = DueFile("docs/report.txt");
  CRefPtr<CFileItem> item = Item(path);
  // Marked backed up first, so that the pending status below can come only from the command.
  Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
  Command("MARK_FILE_DIRTY " + path);
  EXPECT_EQ(Item(path)->GetStatus(), kFilePending);
  // A path that was never catalogued; the call only has to return.
  Command("MARK_FILE_DIRTY " + m_data + "docs/none.txt");

  Command("ADD_USER_EXCLUDE_TYPE .txt");
  EXPECT_TRUE(Item(path)) << "existing items of the type stay";
  EXPECT_FALSE(Rules().PassesRules(m_data + "docs/new.txt"));

  const int restarts = Count(CJobSourceThread::JSM_RESTART_COMM);
  const int reports = Count(CJobSourceThread::JSM_UPLOAD_STATUS);
  Command("RESTART_COMM_LAYER UPLOAD_STATUS_NOW");
  EXPECT_EQ(Count(CJobSourceThread::JSM_RESTART_COMM), restarts + 1);
  EXPECT_EQ(Count(CJobSourceThread::JSM_UPLOAD_STATUS), reports + 1);
}

TEST_F(ServerCommands, ForceSvcExitEndsTheProcessWithoutAnAckAfterSavingTheCatalogue) {
  const std::string catalogue = Settings().m_FileListSavePath.GetValue();
  const std::string acked = m_dataDir + "acked";
  DueFile("docs/kept.txt");
  // Removed so that finding it later proves the child wrote it.
  qb::platform::RemoveFile(catalogue);
  // The child's memory is lost to the parent, so an ack sent there has to leave a file to be
  // noticed.
  m_client->SetAckHook([&] { WriteTextFile(acked, "acked"); });
  // Forked, so the child writes under this test's own root.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(Command("FORCE_SVC_EXIT"), ::testing::ExitedWithCode(110), "");
  EXPECT_TRUE(IsPlainFile(catalogue)) << "the catalogue is written before the exit";
  EXPECT_FALSE(IsPlainFile(acked));
  // The hook refers to a local of this test, so it must be gone before the fixture is torn down.
  m_client->SetAckHook(nullptr);
}

}  // namespace
}  // namespace qb::test

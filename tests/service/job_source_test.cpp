// The job source's control of the connection (start delay, suspension, schedule window,
// forced re-authorisation, restarts), its messages and its answers as the client's host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "JobSourceFixture.h"
#include "client/protocol/CAccountInfo.h"
#include "client/protocol/ResultCodes.h"
#include "common/ipc/BusMsgTypes.h"
#include "support/TraceCapture.h"

using qb::test::JobSourceFixture;
using qb::test::TraceCapture;
using namespace QuilletBackup_Client;

namespace {

// Drives a job source turn by turn against a fake client, with the clock, settings and catalogue
// in the test's hands. A test sets settings, starts the job source, moves m_clock and calls DoWork
// for one turn, or hands over a message with Deliver; it then reads what the fake client counted
// (starts, pauses, resumes, stops). Because time moves only when a test moves it, a limit can be
// checked on the exact second. Settings that the start itself reads must be set before
// StartJobSource. Messages the job source posts to itself stay visible in PostedIds until Pump
// handles them.
class JobSource : public JobSourceFixture {
 protected:
  // Today's local time hour:minute as seconds since 1970.
  static int64_t LocalTimeToday(int hour, int minute) {
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    // With -1 mktime works out itself whether summer time applies at the new hour; the flag left
    // by localtime_r belongs to the present moment and could shift the result by an hour.
    local.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&local));
  }
  // Start and stop are minutes after local midnight, so 1320 is 22:00 and 360 is 06:00. Type 4 is
  // the type for which the table below shows the window being obeyed.
  void Schedule(int start, int stop) {
    Settings().m_BackupType.SetValue(4);
    Settings().m_ScheduledTime.SetValue(start);
    Settings().m_ScheduledTimeStop.SetValue(stop);
  }
};

}  // namespace

// Minutes are compared, not seconds. For 1320-360 the window wraps: 23:30 is 1410, past the start,
// and 06:00 is 360, still inside, while 06:01 is 361 and outside. For 60-420 it does not wrap, so
// 00:59 (59) and 07:01 (421) are outside. Equal ends, 600-600, leave the whole day open. Types 1
// and 3 get 1 at 12:00 although their start and stop would shut type 4 out.
TEST(JobSourceWindow, BothEndsAreInsideAndAWindowWhoseStartIsNotBeforeItsStopWrapsMidnight) {
  struct Case {
    int type, start, stop, hour, minute, in;
  };
  const Case kCases[] = {
      {4, 1320, 360, 23, 30, 1}, {4, 1320, 360, 5, 59, 1}, {4, 1320, 360, 6, 0, 1},  {4, 1320, 360, 6, 1, 0},
      {4, 1320, 360, 12, 0, 0},  {4, 1320, 360, 22, 0, 1}, {4, 1320, 360, 21, 59, 0}, {4, 60, 420, 0, 59, 0},
      {4, 60, 420, 1, 0, 1},     {4, 60, 420, 7, 0, 1},    {4, 60, 420, 7, 1, 0},     {4, 600, 600, 10, 0, 1},
      {4, 600, 600, 0, 0, 1},    {4, 600, 600, 23, 59, 1}, {1, 60, 420, 12, 0, 1},    {3, 1320, 360, 12, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.start) + "-" + std::to_string(c.stop) + " at " +
                 std::to_string(c.hour) + ":" + std::to_string(c.minute));
    EXPECT_EQ(CJobSourceThread::IsInScheduleWindow(c.type, c.hour * 60 + c.minute, c.start, c.stop), c.in);
  }
}

// Walks one night through a 22:00-06:00 window: 21:00 closed, 22:00 and 23:30 open, 06:01 closed.
// Turns within the same state must add nothing to the pause and resume counts.
TEST_F(JobSource, TheWindowFollowsTheLocalTimeAndPausesOrResumesTheClientOnlyWhenItChanges) {
  Schedule(1320, 360);
  m_clock.m_now = LocalTimeToday(21, 0);
  StartJobSource();
  // One second more takes now past the start time. Without it the client could stay paused because
  // of the start delay, and the window would not be what is tested.
  m_clock.m_now += 1;
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 0) << "the connection starts paused outside the window";
  EXPECT_EQ(m_client->Pauses(), 1) << "the first turn acts on a closed window";
  const std::string due = DueFile("due.txt");
  m_jobSource->DoWork();
  EXPECT_TRUE(m_client->Backups().empty()) << "nothing is queued outside the window";
  EXPECT_EQ(m_client->Pauses(), 1) << "only a change of the window acts";

  m_clock.m_now = LocalTimeToday(22, 0);
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 1);
  EXPECT_TRUE(Has(BackedUpPaths(), due));
  m_clock.m_now = LocalTimeToday(23, 30);
  m_jobSource->DoWork();
  // A day is added because 06:01 today lies before the 23:30 just used. At 361 minutes it is the
  // first minute outside the window, so this turn makes the second pause.
  m_clock.m_now = LocalTimeToday(6, 1) + 86400;
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 1);
  EXPECT_EQ(m_client->Pauses(), 2);
}

// The skip flag works once: the first start uses it up and sets it to 0, so the second start finds
// it cleared and waits. Both waits end strictly after the start time: with no delay at +1 second,
// and with 180 seconds at +181, not at +180.
TEST_F(JobSource, TheStartDelayIsSkippedOnceAfterAnInstallationThenLastsItsSeconds) {
  TraceCapture trace;
  StartJobSource();
  EXPECT_EQ(m_client->Starts(), std::vector<int>{1}) << "a provisioned client starts paused";
  EXPECT_EQ(Settings().m_bSkipRestartDelay.GetValue(), 0);
  EXPECT_TRUE(trace.Contains("CJobSourceThread::OnFirstRun() skipping COM start delay")) << trace.Text();
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 0) << "the connection starts only after now has passed the start time";
  m_clock.m_now += 1;
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 1);
  EXPECT_EQ(m_scanner->GetState(), CBkScanThread::kStateFirstScan) << "the scanner is resumed in install mode 1";

  // The next start of the service waits the whole delay.
  StartJobSource();
  EXPECT_TRUE(trace.Contains("CJobSourceThread::OnFirstRun() Delaying COM start 180 seconds")) << trace.Text();
  m_clock.m_now += 180;
  m_jobSource->DoWork();
  // Zero again although a resume was counted above, since the second StartJobSource brought a new
  // fake client with its own counts.
  EXPECT_EQ(m_client->Resumes(), 0);
  m_clock.m_now += 1;
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 1);
}

// Starts records the paused flag of each start: 0 for running, 1 for paused. Without an account
// neither the service start nor a later turn starts the client; StartCommClient does. Called
// again, it only brings the running client into line with the suspension, resuming it or pausing
// it.
TEST_F(JobSource, AnUnprovisionedInstallationStartsItsClientOnceThroughTheAccountSetUp) {
  Settings().m_AccountProvisioned.SetValue(0);
  StartJobSource();
  EXPECT_TRUE(m_client->Starts().empty());
  m_clock.m_now += 10;
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 0);

  m_jobSource->StartCommClient();
  EXPECT_EQ(m_client->Starts(), std::vector<int>{0});
  // A repeated account message does not start the running client again.
  m_jobSource->StartCommClient();
  EXPECT_EQ(m_client->Starts(), std::vector<int>{0});
  EXPECT_EQ(m_client->Resumes(), 1);
  Settings().m_bSuspended.SetValue(1);
  m_jobSource->Deliver(CJobSourceThread::JSM_SUSPEND_CHANGED);
  // The message has already paused the client once; this call sees the suspension and pauses it a
  // second time instead of resuming it, which gives the two pauses expected below.
  m_jobSource->StartCommClient();
  EXPECT_EQ(m_client->Starts(), std::vector<int>{0});
  EXPECT_EQ(m_client->Pauses(), 2) << "paused by the suspension, and kept paused";

  // A restart keeps the suspension.
  m_jobSource->Deliver(CJobSourceThread::JSM_RESTART_COMM);
  EXPECT_EQ(m_client->Stops(), 1);
  // The second entry is 1, so the restarted client begins paused because the suspension is still
  // set.
  EXPECT_EQ(m_client->Starts(), (std::vector<int>{0, 1}));
}

// The answer combines the client's state with its last result. A network failure before the backup
// state means unreachable. A refused password does not, since a server had to answer to refuse it,
// so that case still counts as connecting.
TEST_F(JobSource, TheLinkToTheBackupServersIsToldAsTheLastAttemptLeftIt) {
  using namespace QuilletBackup_Client;
  Settings().m_AccountProvisioned.SetValue(0);
  StartJobSource();
  EXPECT_EQ(m_jobSource->GetServerLink(), kServerLinkUnknown) << "no client started, no attempt";
  m_jobSource->StartCommClient();
  struct Case {
    int32_t state;
    int32_t lastResult;
    int32_t link;
  } cases[] = {
      {csAuthorizing, rcOk, kServerLinkConnecting},           {csAuthorizing, rcNetworkError, kServerLinkUnreachable},
      {csGettingTicket, rcCantConnect, kServerLinkUnreachable}, {csEnteringStorage, rcSendFailed, kServerLinkUnreachable},
      {csAuthorizing, rcUnknownUserPassword, kServerLinkConnecting}, {csBackingUp, rcOk, kServerLinkConnected},
  };
  for (const Case& c : cases) {
    m_client->SetState(c.state);
    m_client->SetLinkResult(c.lastResult);
    EXPECT_EQ(m_jobSource->GetServerLink(), c.link) << c.state << " " << c.lastResult;
  }
}

// The resume time is inclusive, unlike the start delay: with it set 100 seconds ahead, the turn at
// +50 stays suspended and the turn at exactly +100 resumes. Ending the suspension also clears both
// settings, so an old resume time does not linger. The interval is 1000 while suspended and 10000
// when running with nothing waiting.
TEST_F(JobSource, ASuspensionEndsAtItsResumeTimeAndTheIntervalsFollowIt) {
  Settings().m_bSuspended.SetValue(1);
  Settings().m_ResumeTime.SetValue(m_clock.m_now + 100);
  StartJobSource();
  EXPECT_EQ(m_jobSource->GetInterval(), 1000);
  m_clock.m_now += 50;
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 0) << "suspended: the client stays paused";
  EXPECT_EQ(m_jobSource->GetInterval(), 1000);

  TraceCapture trace;
  m_clock.m_now += 50;
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Resumes(), 1);
  EXPECT_EQ(Settings().m_bSuspended.GetValue(), 0);
  EXPECT_EQ(Settings().m_ResumeTime.GetValue(), 0);
  EXPECT_EQ(m_jobSource->GetInterval(), 10000);
  EXPECT_TRUE(trace.Contains("CJobSourceThread::SuspendStateChanged to 0")) << trace.Text();

  // Message 342 follows the setting: a suspension pauses and writes the catalogue.
  const std::string due = DueFile("a.txt");
  Settings().m_bSuspended.SetValue(1);
  m_jobSource->Deliver(CJobSourceThread::JSM_SUSPEND_CHANGED);
  EXPECT_EQ(m_client->Pauses(), 1);
  EXPECT_EQ(m_jobSource->GetInterval(), 1000);
  EXPECT_FALSE(Catalogue().IsDirty());
  // A resume time an hour ahead keeps the next turn inside the suspension, so the empty backup
  // list shows the suspension at work.
  Settings().m_ResumeTime.SetValue(m_clock.m_now + 3600);
  m_jobSource->DoWork();
  EXPECT_TRUE(m_client->Backups().empty());
  Settings().m_bSuspended.SetValue(0);
  m_jobSource->Deliver(CJobSourceThread::JSM_SUSPEND_CHANGED);
  EXPECT_EQ(m_client->Resumes(), 2);
  m_jobSource->DoWork();
  EXPECT_TRUE(Has(BackedUpPaths(), due));
  EXPECT_EQ(m_jobSource->GetInterval(), 1000) << "while files wait, a tenth of the interval";
}

// The forced state has two ways out: an account record with the flag cleared, or the deadline,
// which has passed 3600 seconds later. The second case shows that the deadline wins even when the
// record still carries the flag, and the third that no record is needed at all.
TEST_F(JobSource, AForcedReauthorisationEndsWhenTheServerClearsItsFlagOrAtItsDeadline) {
  struct Case {
    const char* name;
    int64_t secondsLater;
    bool byTurn;  // the deadline ends it in a turn, else an account record does
    int32_t flag;
  };
  const Case kCases[] = {
      {"flag cleared", 60, false, 0},
      {"deadline passed, server keeps the flag", 3600, false, 1},
      {"deadline passed in a turn", 3600, true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunningJobSource();
    m_jobSource->DoWork();
    // Taken after a turn with no file waiting, as the value the interval has to return to when the
    // forced state ends.
    const int before = m_jobSource->GetInterval();
    const std::string due = DueFile(std::string(c.name) + ".txt");
    m_jobSource->Deliver(CJobSourceThread::JSM_FORCE_REAUTH);
    EXPECT_EQ(m_jobSource->GetInterval(), 15000);
    // In the forced state a turn asks the client to authorise again and leaves the due file alone;
    // each further turn asks once more, hence the count of 2 below.
    m_jobSource->DoWork();
    EXPECT_EQ(m_client->ForcedReauths(), 1);
    EXPECT_FALSE(Has(BackedUpPaths(), due)) << "the turn does nothing else";

    // While the server keeps its flag before the deadline, the forced state holds.
    CAccountInfo info;
    info.m_reauthField = 1;
    m_jobSource->OnAccountInfo(&info, csBackingUp);
    m_jobSource->DoWork();
    EXPECT_EQ(m_client->ForcedReauths(), 2);

    m_clock.m_now += c.secondsLater;
    if (c.byTurn) {
      m_jobSource->DoWork();
    } else {
      info.m_reauthField = c.flag;
      m_jobSource->OnAccountInfo(&info, csBackingUp);
      // Checked before the next turn, because queued files would shorten the interval to a tenth
      // and hide whether the old value came back.
      EXPECT_EQ(m_jobSource->GetInterval(), before);
      m_jobSource->DoWork();
    }
    // Still 2: the turn after the end must not ask again. When the deadline ends the state in a
    // turn, that same turn already queues the file.
    EXPECT_EQ(m_client->ForcedReauths(), 2);
    EXPECT_TRUE(Has(BackedUpPaths(), due)) << "the turns work again";
  }
}

TEST_F(JobSource, AClientThatDoesNotStopInTimeIsKeptAndSoIsItsHost) {
  qb::test::TestJobSource& jobSource = StartJobSource();
  // The pointer is saved before the stop, since the test has to reach the client afterwards and
  // free it.
  qb::test::FakeJobClient* client = m_client;
  client->SetStopsInTime(false);
  jobSource.OnStop();
  // Not deleted: its threads would still use it.
  EXPECT_EQ(client->Stops(), 1);
  EXPECT_TRUE(jobSource.KeptClient());
  // The job source gave up deleting this client, so the test is its last owner and has to do it.
  delete client;
}

// The object begins with one reference and AddRef makes two. The first message brings the count to
// 1 and the text must still be readable; the second drops the last reference, after which shared
// must not be touched. The pointer travels as an integer in the message's last argument.
TEST_F(JobSource, MessageThreeFortyEightReleasesOneReferenceAndDeletesNothingElseHolds) {
  StartJobSource();
  auto* shared = new CRefStr("shared");
  shared->AddRef();
  m_jobSource->Deliver(CJobSourceThread::JSM_RELEASE, 0, reinterpret_cast<intptr_t>(shared));
  EXPECT_EQ(shared->GetRefCount(), 1);
  EXPECT_STREQ(shared->GetString(), "shared");
  m_jobSource->Deliver(CJobSourceThread::JSM_RELEASE, 0, reinterpret_cast<intptr_t>(shared));
  // The last reference went with it (AddressSanitizer sees a leak or a double delete).
}

// The trace line holds the first word of a command and none of its arguments. The third message
// hides a password inside free text, in lower case and with an equals sign, so a filter that
// looked only for the SET_PASSWORD command would miss it.
TEST_F(JobSource, AServerCommandIsQueuedAndAPasswordInItNeverReachesTheTrace) {
  StartJobSource();
  TraceCapture trace;
  const size_t queued = m_jobSource->GetQueuedCount();
  m_jobSource->OnServerMessage(7, "SET_PASSWORD hunter2-secret");
  m_jobSource->OnServerMessage(8, "RETRY_FAILED_ITEMS");
  m_jobSource->OnServerMessage(9, "BALLOON Please set_password=hunter3-secret now");
  EXPECT_EQ(m_jobSource->GetQueuedCount(), queued + 3);
  // The line of a message, without its line end.
  auto lineOf = [&](int id) {
    // The space after the number keeps ID=7 from also matching a longer number such as ID=70.
    const std::vector<std::string> lines = trace.Matching("OnServerMessage ID=" + std::to_string(id) + " ");
    std::string line = lines.empty() ? std::string() : lines.front();
    // On a line with nothing but line ends find_last_not_of gives npos, and npos + 1 wraps to 0,
    // so the whole line is erased.
    line.erase(line.find_last_not_of("\r\n") + 1);
    return line.substr(line.find("CJobSourceThread::"));
  };
  EXPECT_EQ(lineOf(7), "CJobSourceThread::OnServerMessage ID=7 MSG:SET_PASSWORD");
  EXPECT_EQ(lineOf(8), "CJobSourceThread::OnServerMessage ID=8 MSG:RETRY_FAILED_ITEMS");
  EXPECT_EQ(lineOf(9), "CJobSourceThread::OnServerMessage ID=9 MSG:BALLOON");
  EXPECT_EQ(trace.Text().find("hunter"), std::string::npos) << trace.Text();
}

// The calls go through a CClientHost reference, the interface the client itself uses. Values are
// set before the start, so the answers are compared with known settings.
TEST_F(JobSource, TheHostAnswersFromTheSettings) {
  Settings().m_BrokerHost.SetValue("broker.example");
  Settings().m_BrokerPort.SetValue(4443);
  Settings().m_CaFile.SetValue("/etc/qb/ca.pem");
  Settings().m_CpuUsagePct.SetValue(30);
  Settings().m_InetUsagePct.SetValue(70);
  Settings().m_HAcct.SetValue("the-account-secret");
  StartJobSource();
  CClientHost& host = *m_jobSource;
  EXPECT_EQ(host.GetInstallGUID(), Settings().m_InstallGUID.GetValue());
  EXPECT_EQ(host.GetAccountSecret(), "the-account-secret");
  EXPECT_EQ(host.GetBrokerHost(), "broker.example");
  EXPECT_EQ(host.GetBrokerPort(), 4443);
  EXPECT_EQ(host.GetCaFile(), "/etc/qb/ca.pem");
  EXPECT_EQ(host.GetVersion(), 10000077);
  EXPECT_EQ(host.IsEnabled(), 1);
  EXPECT_EQ(host.GetCpuUsagePct(), 30);
  EXPECT_EQ(host.GetInetUsagePct(), 70);
  EXPECT_EQ(host.GetRulesVersion(), Rules().GetRulesVersion());
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with Linux.
  EXPECT_EQ(host.GetOSDescription().rfind("Linux", 0), 0u);
  EXPECT_EQ(host.GetTuningValue(tvProgressReportSeconds), 60);
  EXPECT_EQ(host.GetTuningValue(tvSocketBufferSize), 262144);
  EXPECT_EQ(host.GetTuningValue(tvSlot14), 200);
  EXPECT_EQ(host.GetTuningValue(tvSlot20), 8);

  // Shadow copies wait more than ShadowCopyLaunchDelayMins whole minutes after the start.
  EXPECT_EQ(host.IsShadowCopyDelayOver(), 0);
  // 31 * 60 - 1 is 1859 seconds, which is 30 whole minutes and not yet enough; one second more
  // gives 1860, the 31st whole minute, and the delay is over.
  m_clock.m_now += 31 * 60 - 1;
  EXPECT_EQ(host.IsShadowCopyDelayOver(), 0);
  m_clock.m_now += 1;
  EXPECT_EQ(host.IsShadowCopyDelayOver(), 1);

  const std::string comm = host.GetCommDataPath();
  EXPECT_EQ(comm, Settings().m_AppDataDir.GetValue() + "ClientComm/");
  struct stat info{};
  ASSERT_EQ(::stat(comm.c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the folder must be
  // open to its owner alone and carry no special bit.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The last folder name is compared whole and without regard to case: DEBUG matches, debugger does
// not. The ".." stays in the result as text and is not resolved. Other program folders get
// ClientComm/ under the data folder.
TEST(JobSourceHost, AProgramFolderEndingInDebugKeepsTheLibrarysFilesBesideIt) {
  struct Case {
    const char* programDir;
    const char* expected;
  };
  const Case kCases[] = {
      {"/opt/qb/Debug/", "/opt/qb/Debug/../QBService/"},
      {"/opt/qb/DEBUG/", "/opt/qb/DEBUG/../QBService/"},
      {"/opt/qb/debug/", "/opt/qb/debug/../QBService/"},
      {"/opt/qb/bin/", "/var/lib/qb/ClientComm/"},
      {"/opt/qb/debugger/", "/var/lib/qb/ClientComm/"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CJobSourceThread::CommDataPath(c.programDir, "/var/lib/qb/"), c.expected) << c.programDir;
  }
}

TEST_F(JobSource, AccountRecordsAskForTheAccountMoveNewRulesInAndRestartTheBackup) {
  RunningJobSource();

  CAccountInfo failed;
  failed.m_result = rcUnknownPassword;
  m_jobSource->OnAccountInfo(&failed, csAuthorizing);
  EXPECT_EQ(m_notices.Asks(), 1);
  m_jobSource->SetNotices(nullptr);
  m_jobSource->OnAccountInfo(&failed, csAuthorizing);
  EXPECT_EQ(m_notices.Asks(), 1) << "without a front end nobody is asked";

  // Newer rules: the downloaded file replaces the system rules file and the rules reload.
  const int32_t current = Rules().GetRulesVersion();
  const std::string rulesPath = Settings().m_DefaultRulesPath.GetValue();
  // The download is a copy of the rules already in use, so it loads properly and the version after
  // the reload is still current. That is why offering current again further down is refused as
  // nothing newer.
  std::string text;
  ASSERT_TRUE(qb::platform::ReadFileToString(rulesPath, text));
  const std::string downloaded = qb::platform::UnderRoot("/tmp-rules.dat");
  ASSERT_TRUE(qb::test::WriteTextFile(downloaded, text));
  CAccountInfo info;
  info.m_rulesVersion = current + 1;
  info.m_rulesFile = downloaded;
  TraceCapture trace;
  m_jobSource->OnAccountInfo(&info, csBackingUp);
  EXPECT_FALSE(qb::platform::ReadFileToString(downloaded, text)) << "moved, not copied";
  EXPECT_TRUE(trace.Contains("CJobSourceThread::OnAccountInfo() updating to rules version: " +
                             std::to_string(current + 1)))
      << trace.Text();
  info.m_rulesVersion = current;
  m_jobSource->OnAccountInfo(&info, csBackingUp);
  EXPECT_TRUE(trace.Contains("NOT UPDATING RULEScurver=" + std::to_string(current))) << trace.Text();

  // A restart from the beginning only when files backed up before wait again.
  const std::string path = DueFile("again.txt");
  Catalogue().UpdateBackupStatus(Item(path).get(), kFileBackedUp, -1, 0, 0);
  info.m_restartFromBeginning = 1;
  info.m_firstIntervalBound = info.m_secondIntervalBound = 86400;
  m_jobSource->OnAccountInfo(&info, csBackingUp);
  EXPECT_TRUE(m_jobSource->PostedIds().empty()) << "nothing waits";
  m_clock.m_now += 60;
  // The file was backed up once and now waits again, which is the condition for a restart. The
  // next two calls differ only in the client's state, so only that decides whether the reset is
  // posted.
  Catalogue().UpdateBackupStatus(Item(path).get(), kFilePending, 20, m_clock.m_now, 10);
  m_jobSource->OnAccountInfo(&info, csWaitingForAction);
  EXPECT_TRUE(m_jobSource->PostedIds().empty()) << "only in BackingUp";
  m_jobSource->OnAccountInfo(&info, csBackingUp);
  EXPECT_EQ(m_jobSource->PostedIds(), std::vector<int>{CJobSourceThread::JSM_RESET_BACKUP_STATE});
  // OnAccountInfo only posts the reset. Pump handles it, and then the item is gone from the
  // catalogue.
  m_jobSource->Pump();
  EXPECT_FALSE(Item(path));
}

// The fake client reports progress under the same job id as the stored setting, so the figures
// belong to the interrupted job. 250 of 1000 gives 25 percent, and the return value is the 250
// itself. Firing the state posts exactly one status report.
TEST_F(JobSource, EnteringBackingUpWhileSuspendedShowsTheInterruptedJobAndAsksForAReport) {
  Settings().m_bSuspended.SetValue(1);
  Settings().m_ResumeTime.SetValue(m_clock.m_now + 3600);
  Settings().m_CurBackupJobId.SetValue("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  StartJobSource();
  m_client->SetJobProgress("6F9619FF-8B86-D011-B42D-00C04FC964FF", "/data/big.iso", 250, 1000);
  m_client->SetState(csBackingUp);
  m_client->FireState();
  int percent = 0, phase = 0;
  std::string file;
  EXPECT_EQ(m_jobSource->GetBackupStats(percent, file, phase), 250);
  EXPECT_EQ(file, "/data/big.iso");
  EXPECT_EQ(percent, 25);
  EXPECT_EQ(m_jobSource->PostedIds(), std::vector<int>{CJobSourceThread::JSM_UPLOAD_STATUS});
}

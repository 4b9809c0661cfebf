/*
 * Tests CQBServiceInterface against a fake service at the other end of its pipe, and the helpers
 * that build the client id and word refusals. A request made on the interface becomes a message
 * that the fake records. The fake's answer or notice travels back, is stored in the interface and
 * may be posted to a window, which the sink records by target and message name. All this happens
 * asynchronously, so a test waits for a message or a post before it reads the result. Before it
 * asserts that something did not happen, it first drains the pipe or sends a marker request behind
 * it.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>

#include "UiClientFixture.h"
#include "catalog/CFileList.h"
#include "common/ipc/BusMsgTypes.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tray/uiclient/CRestoreErrorInfo.h"
#include "tray/uiclient/ClientId.h"
#include "tray/uiclient/RefusalText.h"

using namespace qb::test;

namespace {

// The sink counts posts by target, so two different values show which of two askers a reply went
// to.
constexpr UiTarget kWindow = 7;
constexpr UiTarget kOtherWindow = 8;

// One request of the tray program or the extension as it reaches the service.
struct RequestCase {
  // Labels failures, and in the rows without a trace it is also searched for: the name followed by
  // "()" must not turn up in the log.
  const char* method;
  int32_t type;
  // Takes the interface as an argument, so that one row can be run both before and after the
  // welcome.
  std::function<int(CQBServiceInterface&)> call;
  // Compared as a whole, kinds included: a 32-bit 0 does not equal a 64-bit 0, which is why the
  // rows spell out int64_t for times.
  BusItems items;  // after the client id
  // The code returned before the welcome. It is -1 except for the restore list, the two stats
  // requests and the backup settings, which have codes of their own; RequestFilelistCopy names a
  // window too, yet returns -1.
  int notConnected;
  // The warning written when not connected; nullptr when there is none.
  const char* trace;
};

// Builds the table afresh on each call. The lambdas that use the local strings or settings capture
// them by value, because they run after this function has returned.
std::vector<RequestCase> RequestCases() {
  // The fields are set in the order in which the SendBackupSettings row expects its items: 2, 4,
  // 61, 421, 11 and so on, up to ResumeTime, which travels as a 64-bit item.
  UserSettings settings;
  settings.BackupType = 2;
  settings.AdvBackupType = 4;
  settings.ScheduledTime = 61;
  settings.ScheduledTimeStop = 421;
  settings.FileDebounceTime = 11;
  settings.bCollectPerformanceData = 0;
  settings.bShowIconOverlays = 0;
  settings.bAutoUpgrade = 0;
  settings.bAlertAfterNDays = 0;
  settings.AlertDays = 3;
  settings.CpuUsagePct = 40;
  settings.InetUsagePct = 30;
  settings.bSuspended = 1;
  settings.ScanEverything = 0;
  settings.ResumeTime = 1234;
  const std::string file = "/home/tester/Documents/report.odt";
  const std::string exceptions = "/home/tester/Desktop/QB Restored Files Exceptions/";
  // NotifyClientPID takes no argument, so the expected item is the id of the test process itself.
  const int32_t pid = qb::platform::CurrentProcessId();
  using S = std::string;
  return {
      {"NotifyClientPID", 27, [](auto& ui) { return ui.NotifyClientPID(); }, {pid}, -1,
       "CQBServiceInterface::NotifyClientPID() called m_bIsConnected = FALSE !!"},
      {"RequestRestoreFileList", 13, [](auto& ui) { return ui.RequestRestoreFileList(kWindow, 1); }, {1}, -211,
       "CQBServiceInterface:: RequestRestoreFileList() called m_bIsConnected = FALSE !!"},
      {"RestoreSingleFile", 15,
       [=](auto& ui) { return ui.RestoreSingleFile(file, "/tmp/out/report.odt", exceptions, 1700000000); },
       {file, S("/tmp/out/report.odt"), exceptions, int64_t{1700000000}}, -1,
       "CQBServiceInterface:: RestoreSingleFile() called"},
      {"RestorePath", 16, [=](auto& ui) { return ui.RestorePath("/", "", exceptions); },
       {S("/"), S(""), exceptions, int64_t{0}}, -1, "CQBServiceInterface:: RestorePath() called"},
      {"SendBackupSettings", 17, [=](auto& ui) { return ui.SendBackupSettings(settings); },
       {2, 4, 61, 421, 11, 0, 0, 0, 0, 3, 40, 30, 1, 0, int64_t{1234}}, -1,
       "CQBServiceInterface:: SendBackupSettings() called"},
      {"RequestBackupStats", 18, [](auto& ui) { return ui.RequestBackupStats(kWindow); }, {}, -1277, nullptr},
      {"RequestRestoreStats", 20, [](auto& ui) { return ui.RequestRestoreStats(kWindow); }, {}, -1278, nullptr},
      {"RequestBackupSettings", 22, [](auto& ui) { return ui.RequestBackupSettings(kWindow); }, {}, -1279,
       nullptr},
      {"CancelRestoreOperations", 24, [](auto& ui) { return ui.CancelRestoreOperations(); }, {}, -1,
       "CQBServiceInterface:: CancelRestoreOperations() called"},
      {"DoTheUpgrade", 29, [](auto& ui) { return ui.DoTheUpgrade(); }, {}, -1,
       "CQBServiceInterface::DoTheUpgrade() called m_bIsConnected = FALSE !!"},
      {"NotifyClientRecdUpgradeReady", 30, [](auto& ui) { return ui.NotifyClientRecdUpgradeReady(); }, {}, -1,
       "CQBServiceInterface::NotifyClientRecdUpgradeReady() called"},
      {"ShutdownServiceForUpgrade", 33, [](auto& ui) { return ui.ShutdownServiceForUpgrade(); }, {}, -1,
       "CQBServiceInterface::ShutdownServiceForUpgrade() called"},
      {"SendClientAccountInfo", 35,
       [](auto& ui) { return ui.SendClientAccountInfo("ann@example.com", "pw", 1, 1); },
       {S("ann@example.com"), S("pw"), 1, 1}, -1, "CQBServiceInterface::SendClientAccountInfo() called"},
      {"SendRetryBackupErrors", 37, [](auto& ui) { return ui.SendRetryBackupErrors(); }, {}, -1,
       "CQBServiceInterface::SendRetryBackupErrors() called"},
      {"SendRetryFile", 40, [=](auto& ui) { return ui.SendRetryFile(file); }, {file}, -1,
       "CQBServiceInterface::SendRetryFile() called"},
      {"ForceReauthCycle", 42, [](auto& ui) { return ui.ForceReauthCycle(); }, {}, -1,
       "CQBServiceInterface:: ForceReauthCycle() called"},
      {"SendDoneRestoring", 43, [](auto& ui) { return ui.SendDoneRestoring(); }, {}, -1,
       "CQBServiceInterface::SendDoneRestoring() called"},
      {"SendClientAccountInfo(password)", 44, [](auto& ui) { return ui.SendClientAccountInfo("pw2"); },
       {S("pw2")}, -1, "CQBServiceInterface::SendClientAccountInfo() called"},
      {"RequestFilelistCopy", 45, [](auto& ui) { return ui.RequestFilelistCopy(kWindow); }, {}, -1,
       "CQBServiceInterface::RequestFilelistCopy() called"},
      {"DontBackThisUp", 9, [=](auto& ui) { return ui.DontBackThisUp(file); }, {file}, -1,
       "CQBServiceInterface:: DontBackThisUp() called"},
      {"DontBackupAllOfType", 11, [=](auto& ui) { return ui.DontBackupAllOfType(file); }, {file}, -1,
       "CQBServiceInterface:: DontBackupAllOfType() called"},
      {"BackupAsap", 12, [=](auto& ui) { return ui.BackupAsap(file); }, {file}, -1,
       "CQBServiceInterface:: BackupAsap() called"},
      {"BackThisUp", 8, [=](auto& ui) { return ui.BackThisUp(file); }, {file}, -1,
       "CQBServiceInterface:: BackThisUp() called m_bIsConnected = FALSE !!"},
      {"BackupAllOfType", 10, [=](auto& ui) { return ui.BackupAllOfType(file); }, {file}, -1,
       "CQBServiceInterface:: BackupAllOfType() called m_bIsConnected = FALSE !!"},
  };
}

class ServiceInterfaceTest : public UiClientTest {};

// The id in the hello must have the right form and also be the one GetClientId returns, since the
// request test compares each sender with that.
TEST_F(ServiceInterfaceTest, HelloCarriesTheClientIdAndNoDebuggerFlag) {
  auto ui = Connect();
  std::vector<ReceivedMessage> hellos = fake.Received(MSG_HELLO);
  ASSERT_EQ(hellos.size(), 1u);
  // Four backslashes in the source are two in the expression and match one in the id. With process
  // 4242, an id such as Global\7_:1_uiclient_tests_4242 fits: the two ".+" take the session and
  // the display.
  const std::string pattern = "^Global\\\\.+_.+_uiclient_tests_" + std::to_string(qb::platform::CurrentProcessId()) + "$";
  EXPECT_TRUE(std::regex_match(hellos[0].sender, std::regex(pattern))) << hellos[0].sender;
  EXPECT_EQ(hellos[0].sender, ui->GetClientId());
  EXPECT_EQ(hellos[0].items, (BusItems{0}));
}

// Needs no service, hence no fixture. The session falls back to "console" and the display to
// "default"; an empty variable counts as unset, and WAYLAND_DISPLAY goes before DISPLAY, so c2
// with wayland-0 and :1 gives Global\c2_wayland-0_.
TEST(ClientIdTest, SessionAndDisplayComeFromTheEnvironment) {
  struct Case {
    const char* session;
    const char* wayland;
    const char* x11;
    std::string expectedPrefix;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "Global\\console_default_"},
      {"7", nullptr, ":1", "Global\\7_:1_"},
      {"c2", "wayland-0", ":1", "Global\\c2_wayland-0_"},
      {"", "", "", "Global\\console_default_"},
  };
  const char* names[] = {"XDG_SESSION_ID", "WAYLAND_DISPLAY", "DISPLAY"};
  // Only variables that are set are saved, so one that was unset at the start ends up unset again.
  // The values are copied because later setenv calls may invalidate the pointers from getenv.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : names) {
    if (const char* value = getenv(name)) saved.emplace_back(name, value);
  }
  // A null value removes the variable while "" leaves it present but empty; the first and last
  // rows need the two states kept apart.
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // This part of the id depends on the process and not on the three variables, so it is built once
  // for all rows.
  const std::string tail = "uiclient_tests_" + std::to_string(qb::platform::CurrentProcessId());
  for (const Case& c : cases) {
    set("XDG_SESSION_ID", c.session);
    set("WAYLAND_DISPLAY", c.wayland);
    set("DISPLAY", c.x11);
    // EXPECT and not ASSERT: a fatal failure would leave the function here, before the environment
    // is put back.
    EXPECT_EQ(ClientId(), c.expectedPrefix + tail);
  }
  // Clear all three first, then set the saved ones; otherwise the last row's empty strings would
  // remain in variables that were unset before.
  for (const char* name : names) unsetenv(name);
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

// Runs the table twice on one interface. With the pipe open but no welcome, each request must
// return its own code and send nothing; after the welcome, the same calls must return 0 and
// deliver their items.
TEST_F(ServiceInterfaceTest, EveryRequestCarriesItsItemsAndIsRefusedBeforeTheWelcome) {
  TraceCapture trace;
  // Stalled before the interface exists, so that no welcome can slip through ahead of the first
  // pass.
  fake.Stall(true);
  auto ui = std::make_unique<CQBServiceInterface>(&sink, Fast());
  ui->SetNotifyWindow(kNotify);
  ASSERT_TRUE(fake.WaitFor(MSG_HELLO));  // the pipe is open, the welcome withheld
  // An open pipe is not enough to count as connected: it is the missing welcome that makes these
  // calls fail.
  for (const RequestCase& c : RequestCases()) {
    EXPECT_EQ(c.call(*ui), c.notConnected) << c.method;
    if (c.trace) {
      EXPECT_TRUE(trace.Contains(c.trace)) << c.method;
    } else {
      // For these rows a refusal is told by the return code alone, so text such as
      // "RequestBackupStats()" must be absent from the log.
      EXPECT_FALSE(trace.Contains(std::string(c.method) + "()")) << c.method;
    }
  }
  // The welcome, then one request as a marker: whatever was sent before it has arrived.
  fake.Stall(false);
  fake.Notify(MSG_WELCOME, {std::string("guid"), 1, std::string(), 1, std::string("ann")});
  // The post shows that the welcome has been taken in; without this wait the marker request could
  // itself be refused.
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_QB_SERVICE_CONNECTED));
  ASSERT_EQ(ui->NotifyClientPID(), 0);
  ASSERT_TRUE(fake.WaitFor(MSG_CLIENT_PID));
  // Messages arrive in the order sent, so a refused request that had gone out would be on record
  // by now. Keep-alives are let through because they follow the clock and not the calls.
  for (const ReceivedMessage& m : fake.Received()) {
    EXPECT_TRUE(m.type == MSG_HELLO || m.type == MSG_KEEPALIVE || m.type == MSG_CLIENT_PID) << m.type;
  }

  // The marker was of the same type as the first row; left on record, it would satisfy that row's
  // wait before the new message had arrived.
  fake.ClearRecord();
  for (const RequestCase& c : RequestCases()) {
    ASSERT_EQ(c.call(*ui), 0) << c.method;
    ASSERT_TRUE(fake.WaitFor(c.type)) << c.method;
    const ReceivedMessage sent = fake.Received(c.type).back();
    EXPECT_EQ(sent.sender, ui->GetClientId()) << c.method;
    EXPECT_EQ(sent.items, c.items) << c.method;
    fake.ClearRecord();
  }
}

// Sends both forms of the account message. The two passwords share the start "pw-Secret", so one
// search finds either of them.
TEST_F(ServiceInterfaceTest, PasswordsNeverReachATrace) {
  TraceCapture trace;
  auto ui = Connect();
  ASSERT_EQ(ui->SendClientAccountInfo("ann@example.com", "pw-Secret-1", 3, 1), 0);
  ASSERT_EQ(ui->SendClientAccountInfo("pw-Secret-2"), 0);
  // This type belongs to the second call, so both messages are out before the log is searched.
  ASSERT_TRUE(fake.WaitFor(MSG_ACCOUNT_PASSWORD));
  EXPECT_FALSE(trace.Contains("pw-Secret"));
  std::string account;
  EXPECT_EQ(ui->GetAccountName(account), 0);
  EXPECT_EQ(account, "ann@example.com");
  // The third argument, 3, is kept as the install mode, and SendDoneRestoring then sets it to 1.
  EXPECT_EQ(ui->GetInstallMode(), 3);
  ASSERT_EQ(ui->SendDoneRestoring(), 0);
  EXPECT_EQ(ui->GetInstallMode(), 1);
}

// The first welcome fixes the guid, the provisioned flag, the install mode and the account name
// for the connection; a later one is logged and otherwise ignored.
TEST_F(ServiceInterfaceTest, TheWelcomeIsStoredOnceAndASecondOneChangesNothing) {
  TraceCapture trace;
  // SetNotifyWindow is not called on this one. It shows the values held before a welcome: no guid
  // (-1), provisioned 1, install mode 0.
  auto quiet = std::make_unique<CQBServiceInterface>(&sink, Fast());
  std::string text;
  EXPECT_EQ(quiet->GetServiceGuid(text), -1);
  EXPECT_EQ(quiet->GetAccountProvisioned(), 1);
  EXPECT_EQ(quiet->GetInstallMode(), 0);
  // Gone before the next interface connects, because both use the same sink and exactly one
  // connected post is expected below.
  quiet.reset();

  fake.SetWelcome("guid-1", 0, 2, "ann@example.com");
  auto ui = Connect();
  EXPECT_TRUE(trace.Contains("CQBServiceInterface::connected to Service GUID=guid-1"));
  // Differs from the first welcome in each value read back below, so anything it overwrote would
  // show: guid-2 for guid-1, provisioned 1 for 0, mode 3 for 2.
  fake.Notify(MSG_WELCOME, {std::string("guid-2"), 1, std::string(), 3, std::string("bob@example.com")});
  Drain();
  EXPECT_TRUE(trace.Contains("CQBServiceInterface::got welcome but already connected."));
  EXPECT_EQ(sink.Count(kNotify, WM_QB_SERVICE_CONNECTED), 1u);
  EXPECT_EQ(ui->GetServiceGuid(text), 0);
  EXPECT_EQ(text, "guid-1");
  EXPECT_EQ(ui->GetAccountName(text), 0);
  EXPECT_EQ(text, "ann@example.com");
  EXPECT_EQ(ui->GetAccountProvisioned(), 0);
  EXPECT_EQ(ui->GetInstallMode(), 2);
}

// One asker is remembered for each kind of reply: a new request replaces the earlier window, and
// the reply uses it up. Storing the values does not depend on there being a window to post to.
TEST_F(ServiceInterfaceTest, AReplyGoesOnceToTheLastWindowThatAsked) {
  auto ui = Connect();
  // The items stand in the field order of BackupStats, as the expected value below repeats them;
  // the three 64-bit items must have that kind to be accepted.
  const BusItems stats = {10, 2, 3, 4, 1, int64_t{1000}, int64_t{600}, int64_t{400},
                          std::string("/home/tester/a.txt"), 2, 55, 0, 1};
  fake.SetNoReply(MSG_REQUEST_BACKUP_STATS);
  ASSERT_EQ(ui->RequestBackupStats(kWindow), 0);
  // The first request must reach the fake while it is still set not to reply. If the reply were
  // set sooner, kWindow could get an answer and the test would no longer show one asker replacing
  // another.
  ASSERT_TRUE(fake.WaitFor(MSG_REQUEST_BACKUP_STATS));
  fake.SetReply(MSG_REQUEST_BACKUP_STATS, stats);
  ASSERT_EQ(ui->RequestBackupStats(kOtherWindow), 0);
  ASSERT_TRUE(sink.WaitFor(kOtherWindow, WM_BACKUP_STATS_RECVD));
  // A reply that nobody asked for is stored but posted nowhere.
  fake.Notify(MSG_STATS, stats);
  Drain();
  EXPECT_EQ(sink.Count(kOtherWindow, WM_BACKUP_STATS_RECVD), 1u);
  EXPECT_EQ(sink.Count(kWindow, WM_BACKUP_STATS_RECVD), 0u);
  BackupStats got;
  ui->GetBackupStats(got);
  const BackupStats expected{10, 2, 3, 4, 1, 1000, 600, 400, "/home/tester/a.txt", 2, 55, 0, 1};
  EXPECT_EQ(got, expected);

  // A window that has gone gets nothing; the values are stored all the same.
  fake.SetReply(MSG_REQUEST_RESTORE_STATS, {3, 9, int64_t{4096}, int64_t{1024}, std::string("/x/b"), 25, 1});
  // The target is dead before it asks. Its request is still accepted with 0, and only the post to
  // it falls away.
  sink.Kill(kWindow);
  ASSERT_EQ(ui->RequestRestoreStats(kWindow), 0);
  ASSERT_EQ(ui->RequestRestoreStats(kOtherWindow), 0);
  ASSERT_TRUE(sink.WaitFor(kOtherWindow, WM_RESTORE_STATS_RECVD));
  EXPECT_EQ(sink.Count(kWindow, WM_RESTORE_STATS_RECVD), 0u);
  RestoreStats restore;
  ui->GetRestoreStats(restore);
  EXPECT_EQ(restore, (RestoreStats{3, 9, 4096, 1024, "/x/b", 25, 1}));

  // Settings: the tray's defaults until the service sends its own.
  UserSettings settings;
  ui->GetSettings(settings);
  EXPECT_EQ(settings, UserSettings());
  // The order is that of SendBackupSettings: the second item is AdvBackupType 4, the thirteenth
  // bSuspended 1, the fourteenth ScanEverything 0, and the last ResumeTime 99.
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, {2, 4, 61, 421, 11, 0, 0, 0, 0, 3, 40, 30, 1, 0, int64_t{99}});
  ASSERT_EQ(ui->RequestBackupSettings(kOtherWindow), 0);
  ASSERT_TRUE(sink.WaitFor(kOtherWindow, WM_BACKUP_SETTINGS_RECVD));
  ui->GetSettings(settings);
  EXPECT_EQ(settings.AdvBackupType, 4);
  EXPECT_EQ(settings.bSuspended, 1);
  EXPECT_EQ(settings.ScanEverything, 0);
  EXPECT_EQ(settings.ResumeTime, 99);
}

// The service answers in the order it was asked: an answer to a settings request made before
// settings were sent holds older values and never reaches the window; one asked after does.
TEST_F(ServiceInterfaceTest, ASettingsAnswerAskedBeforeSettingsWereSentIsDropped) {
  auto ui = Connect();
  // BackupType is 1 here and 2 in the settings sent below, so that one field tells which side the
  // held values came from.
  const BusItems before = {1, 3, 60, 420, 10, 1, 1, 1, 1, 2, 50, 50, 0, 1, int64_t{0}};
  fake.SetReply(MSG_REQUEST_BACKUP_SETTINGS, before);
  // Holds the answer back until the settings have been sent as well; otherwise it could arrive
  // first and would rightly be accepted.
  fake.Stall(true);
  ASSERT_EQ(ui->RequestBackupSettings(kWindow), 0);
  UserSettings applied;
  applied.BackupType = 2;
  ASSERT_EQ(ui->SendBackupSettings(applied), 0);
  // Both the settings request and the new settings are with the fake before its answers are
  // released.
  ASSERT_TRUE(fake.WaitFor(MSG_SET_BACKUP_SETTINGS));
  fake.Resume();
  // A marker behind it: once its answer is in, the settings answer has come too.
  ASSERT_EQ(ui->RequestBackupStats(kWindow), 0);
  ASSERT_TRUE(sink.WaitFor(kWindow, WM_BACKUP_STATS_RECVD));
  EXPECT_EQ(sink.Count(kWindow, WM_BACKUP_SETTINGS_RECVD), 0u) << "the older answer reached the window";
  UserSettings held;
  ui->GetSettings(held);
  EXPECT_EQ(held.BackupType, 2) << "the values sent are held until the service answers again";

  // The fake gives the same scripted answer as before. This time it was asked for after the
  // settings were sent, so it is posted and replaces the held 2 with 1.
  ASSERT_EQ(ui->RequestBackupSettings(kWindow), 0);
  ASSERT_TRUE(sink.WaitFor(kWindow, WM_BACKUP_SETTINGS_RECVD));
  ui->GetSettings(held);
  EXPECT_EQ(held.BackupType, 1) << "what the service holds now";
}

// Each failure the service reports is told as what happened and what to do, never as codes,
// fitted to whether its reader is an administrator, and with nothing the service did not say:
// a refusal is "not yours" only where the service's reason says so, an immutable file is the
// system's refusal for a user as for root, a version refused is not said to be missing.
TEST(DescribeRefusal, SaysWhatHappenedAndWhatToDo) {
  const struct {
    int32_t code;
    // Worded reasons are quoted in brackets in most rows, but bare names such as "IOError" or
    // "TimedOut" must not appear in the text.
    const char* reason;
    // An errno value, or 0 where no system call failed. In the EIO row the system's own wording,
    // "Input/output error", takes the place of the reason.
    int32_t osError;
    // The two EPERM rows for code 8 differ in this field alone and expect the same text, since
    // such a file refuses root too.
    bool admin;
    const char* expected;
  } cases[] = {
      {8, "not in your home folder", EACCES, false,
       "Quillet Backup may not do this for you (not in your home folder). Choose a file of your own, and a folder "
       "you may write to; an administrator can restore other users' files."},
      {8, "a folder you may not write", EACCES, false,
       "Quillet Backup may not do this for you (a folder you may not write). Choose a file of your own, and a "
       "folder you may write to; an administrator can restore other users' files."},
      {8, "the file already there may not be written", EPERM, false,
       "The system does not let the file or folder be changed: it may be marked immutable or append-only, or lie "
       "on a file system that refuses changes (the file already there may not be written). Check the file's "
       "attributes and the folder you restore to, or restore to another folder."},
      {8, "the file already there may not be written", EPERM, true,
       "The system does not let the file or folder be changed: it may be marked immutable or append-only, or lie "
       "on a file system that refuses changes (the file already there may not be written). Check the file's "
       "attributes and the folder you restore to, or restore to another folder."},
      {10, "for administrators only", EPERM, false,
       "Only an administrator of Quillet Backup may do this (for administrators only). Ask root or a member of the "
       "group \"quilletbackup\" to do it for you."},
      {21, "would leave less than the reserve of 2048 MiB free on /home", ENOSPC, false,
       "There is not enough free space on the disk (would leave less than the reserve of 2048 MiB free on /home). "
       "Free some space, or restore to a folder on another disk, and try again."},
      {21, "IOError", EIO, false,
       "The file could not be read or written on this computer (Input/output error). Check the folder you restore "
       "to and the disk it is on, and try again."},
      {30, "TimedOut", 0, false,
       "The backup servers could not be reached or did not answer in time. Check the Internet connection; Quillet "
       "Backup tries again, or try later."},
      {26, "UnknownVersion", 0, false,
       "The version asked for was not restored. Choose the newest version, or restore the folder that holds the "
       "file; if the restore wizard's list is out of date, open it again."},
      {26,
       "more than one version has the time asked for, and a request by its time cannot tell them apart: none is "
       "restored in its place; the newest version, or the folder that holds the file, can be restored",
       0, false,
       "The version asked for was not restored (more than one version has the time asked for, and a request by its "
       "time cannot tell them apart: none is restored in its place; the newest version, or the folder that holds "
       "the file, can be restored). Choose the newest version, or restore the folder that holds the file; if the "
       "restore wizard's list is out of date, open it again."},
      {21, "IOError", EACCES, true,
       "The system refused access to the file or folder. Check the folder you restore to, or restore to another "
       "folder."},
      {8, "a file where a folder should be, on the way to where the file goes", ENOTDIR, false,
       "A folder on the way to where the file goes is now a file (a file where a folder should be, on the way to "
       "where the file goes). Choose another folder to restore to, or move that file away, and try again."},
      {35, "FinishBitsInvalid", 0, false,
       "The restored file's contents did not match the backed-up version, so it was not put in place. Try again; "
       "if it keeps failing, choose another version in the restore wizard."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeRefusal(c.code, c.reason, c.osError, c.admin), c.expected) << c.reason;
  }
}

TEST_F(ServiceInterfaceTest, TheRestoreListIsLoadedFromASafePathAndTakenOnce) {
  TempDir dir;
  const std::string file = dir.File("a.txt");
  ASSERT_TRUE(WriteTextFile(file, "restore me"));
  const std::string catalogue = dir.File("TmpRestoreListing.tmp2");
  {
    // Written by the catalogue class itself, so the good case has the real format; the list is
    // destroyed before the file is loaded again.
    CFileList list;
    ASSERT_TRUE(list.AddItem(file, 0));
    ASSERT_EQ(list.Flush(catalogue.c_str(), false, false), 0);
  }
  // Lines that cannot be read, or a cut, leave the rest (here nothing) to show; a file that is
  // no catalogue at all cannot be read.
  const std::string damaged = dir.File("damaged.tmp2");
  // Two of the three lines cannot be read, yet the load succeeds and reports 2. The next file
  // holds the last of these lines alone, without the leading 101, and does not load at all.
  ASSERT_TRUE(WriteTextFile(damaged, "101\r\n[/\r\n{{{ not a catalogue\r\n"));
  const std::string foreign = dir.File("foreign.tmp2");
  ASSERT_TRUE(WriteTextFile(foreign, "{{{ not a catalogue\r\n"));
  const std::string cutShort = dir.File("cut.tmp2");
  ASSERT_TRUE(WriteTextFile(cutShort, "101\r\n<\r\n/\r\n"));

  auto ui = Connect();
  struct Case {
    BusItems items;
    // 0 means a list was loaded; 1 that the path was not accepted, or the item was no text; 2 that
    // the path was accepted but the file is missing or no catalogue.
    intptr_t result;
    // Lines the loader skipped; looked at only when a list was loaded.
    int32_t unreadable = 0;
  };
  // The path with ".." leads back to the good catalogue, as /tmp/x/../x/TmpRestoreListing.tmp2
  // does for a folder /tmp/x. The 1 therefore comes from the form of the path and not from a
  // missing file.
  const Case cases[] = {
      {{catalogue}, 0},
      {{std::string("/ab")}, 1},
      {{damaged}, 0, 2},
      {{foreign}, 2},
      {{cutShort}, 0, 1},
      {{dir.File("missing.tmp2")}, 2},
      {{std::string("relative/TmpRestoreListing.tmp2")}, 1},
      {{dir.Path() + "/../" + dir.Path().substr(dir.Path().rfind('/') + 1) + "/TmpRestoreListing.tmp2"}, 1},
      {{std::string()}, 1},
      {{int32_t{5}}, 1},
  };
  // The sink keeps earlier posts, so each round waits for one more than the last. The count runs
  // on into the second loop, where a fresh start would be satisfied by old posts.
  size_t posts = 0;
  for (const Case& c : cases) {
    fake.SetReply(MSG_REQUEST_RESTORE_LIST, c.items);
    ASSERT_EQ(ui->RequestRestoreFileList(kWindow, 0), 0);
    ASSERT_TRUE(sink.WaitFor(kWindow, WM_RESTORE_LIST_RECVD, ++posts));
    // The window learns the result from the post, and TakeRestoreFileList must return the same
    // one.
    EXPECT_EQ(sink.To(kWindow, WM_RESTORE_LIST_RECVD).back().wParam, c.result);
    std::unique_ptr<CFileList> list;
    EXPECT_EQ(ui->TakeRestoreFileList(list), c.result);
    EXPECT_EQ(list != nullptr, c.result == 0);
    if (list) {
      // Only the undamaged catalogue holds the file; the two damaged ones load as lists without
      // it.
      EXPECT_EQ(list->FindItem(file) != nullptr, c.unreadable == 0);
      EXPECT_EQ(list->GetUnreadableCount(), c.unreadable);
    }
    // Passes the pointer filled by the first take: a take with nothing to give must also clear
    // what the caller holds.
    EXPECT_EQ(ui->TakeRestoreFileList(list), kRestoreListNone);
    EXPECT_FALSE(list) << "taken once";
  }
  // A failure drops a list that was never taken.
  for (const std::string& path : {catalogue, std::string("/ab")}) {
    // The first reply leaves a loaded list that nobody takes. The second is refused and must drop
    // it, or the old list would pass for the answer to the newer request.
    fake.SetReply(MSG_REQUEST_RESTORE_LIST, {path});
    ASSERT_EQ(ui->RequestRestoreFileList(kWindow, 0), 0);
    ASSERT_TRUE(sink.WaitFor(kWindow, WM_RESTORE_LIST_RECVD, ++posts));
  }
  std::unique_ptr<CFileList> list;
  ui->TakeRestoreFileList(list);
  EXPECT_FALSE(list);
}

// The window is told of each reply, whether or not its path was kept, so a caller has to look at
// the stored path: an empty one means it was refused.
TEST_F(ServiceInterfaceTest, TheCatalogueCopyPathIsKeptOnlyWhenSafe) {
  auto ui = Connect();
  struct Case {
    BusItems items;
    std::string stored;
  };
  // The rows build on each other in one interface. A refused path clears the one stored before it,
  // while a reply without items leaves it alone, so the last row still expects the path of the row
  // above.
  const Case cases[] = {
      {{std::string("/var/lib/quilletbackup/BackupData1.dat3")}, "/var/lib/quilletbackup/BackupData1.dat3"},
      {{std::string("BackupData1.dat3")}, ""},
      {{std::string("/var/lib/../../etc/shadow")}, ""},
      {{std::string("/run/quilletbackup/peer/0/copy")}, "/run/quilletbackup/peer/0/copy"},
      {{}, "/run/quilletbackup/peer/0/copy"},  // missing: nothing stored changes
  };
  size_t posts = 0;
  for (const Case& c : cases) {
    fake.SetReply(MSG_REQUEST_FILELIST_COPY, c.items);
    ASSERT_EQ(ui->RequestFilelistCopy(kWindow), 0);
    ASSERT_TRUE(sink.WaitFor(kWindow, WM_DELIVER_FILELIST_COPY, ++posts));
    EXPECT_EQ(ui->GetFileListCopyPath(), c.stored);
  }
}

TEST_F(ServiceInterfaceTest, NoticesReachTheNotifyWindow) {
  auto ui = Connect();
  std::vector<std::string> shellNotices;
  // The callback may run on another thread than the test, so the vector is touched only under this
  // lock.
  std::mutex noticeLock;
  ui->SetShellNoticeCallback([&](const std::string& path) {
    std::lock_guard<std::mutex> hold(noticeLock);
    shellNotices.push_back(path);
  });
  struct Case {
    int32_t type;
    BusItems items;
    const char* name;
    intptr_t wParam;
  };
  // An upgrade notice without items posts 999999999; with items it posts the number it carries,
  // here 4321. The file error and the server message post 0 and carry their data in the payload.
  const Case cases[] = {
      {MSG_SERVICE_STOPPING, {}, WM_QB_SERVICE_STOPPING, 0},
      {MSG_UPGRADE_READY, {3}, WM_UPGRADE_READY, 3},
      {MSG_ASK_ACCOUNT_INFO, {}, WM_ASK_CLIENT_ACCOUNT_INFO, 0},
      {MSG_CLIENT_DO_UPGRADE, {}, WM_CLIENT_DO_UPGRADE, 999999999},
      {MSG_CLIENT_DO_UPGRADE, {4321, std::string("/opt/qb/update/QBUpdater")}, WM_CLIENT_DO_UPGRADE, 4321},
      {MSG_RESTORE_FILE_ERROR, {std::string("/home/tester/x"), 12, std::string("disk full"), 28}, WM_RESTORE_FILE_ERROR, 0},
      {MSG_SERVER_MESSAGE, {std::string("Your plan renews soon")}, WM_BALLOON_TO_USER, 0},
  };
  for (const Case& c : cases) {
    // Two rows post the same message name, so each waits for one more than was there before its
    // own notice.
    const size_t before = sink.Count(kNotify, c.name);
    fake.Notify(c.type, c.items);
    ASSERT_TRUE(sink.WaitFor(kNotify, c.name, before + 1)) << c.type;
    EXPECT_EQ(sink.To(kNotify, c.name).back().wParam, c.wParam) << c.type;
  }
  EXPECT_EQ(ui->GetUpdaterPath(), "/opt/qb/update/QBUpdater");
  auto* error = dynamic_cast<CRestoreErrorInfo*>(sink.To(kNotify, WM_RESTORE_FILE_ERROR).back().payload.get());
  // The cast gives null if the payload has another type, so this must stop the test before the
  // fields are read.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->m_filePath, "/home/tester/x");
  EXPECT_EQ(error->m_errorCode, 12);
  EXPECT_EQ(error->m_errorText, "disk full");
  EXPECT_EQ(error->m_osError, 28);
  auto* text = dynamic_cast<UiTextPayload*>(sink.To(kNotify, WM_BALLOON_TO_USER).back().payload.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetText(), "Your plan renews soon");

  // A server message without its text posts nothing.
  fake.Notify(MSG_SERVER_MESSAGE, {});
  // A number where the text belongs counts as no text, just like the empty notice before it.
  fake.Notify(MSG_SERVER_MESSAGE, {7});
  fake.ShellNotice("/home/tester/Documents/a.txt");
  // Waits until all three notices have been handled; only then does the unchanged count of 1, left
  // from the table, prove anything.
  Drain();
  EXPECT_EQ(sink.Count(kNotify, WM_BALLOON_TO_USER), 1u);
  std::lock_guard<std::mutex> hold(noticeLock);
  EXPECT_EQ(shellNotices, std::vector<std::string>{"/home/tester/Documents/a.txt"});
}

// A window of 0 does not keep the interface from connecting. It drops the posts, and the updater
// path that came with one of them, while the shell callback still works.
TEST_F(ServiceInterfaceTest, WithoutANotifyWindowNothingIsPostedOrKept) {
  auto ui = std::make_unique<CQBServiceInterface>(&sink, Fast());
  ui->SetNotifyWindow(0);
  // With no window there is no connected post to wait for, so the state itself is polled.
  ASSERT_TRUE(WaitUntil([&] { return ui->IsConnected() == 1; }));
  std::atomic<int> notices{0};
  ui->SetShellNoticeCallback([&](const std::string&) { ++notices; });
  fake.Notify(MSG_CLIENT_DO_UPGRADE, {4321, std::string("/opt/qb/update/QBUpdater")});
  fake.RestoreFileError("/x", 1, "t", 2);
  fake.ServerMessage("hello");
  fake.ServiceStopping();
  // Sent last on purpose: notices are handled in order, so once the callback has run, the four
  // before it have been dealt with.
  fake.ShellNotice("/x");
  ASSERT_TRUE(WaitUntil([&] { return notices.load() == 1; }));
  EXPECT_EQ(ui->GetUpdaterPath(), "");
  // Destroyed before the count, so that a post made on the way out would be caught as well.
  ui.reset();
  for (const char* name : kUiMessageNames) EXPECT_EQ(sink.Count(name), 0u) << name;
}

TEST_F(ServiceInterfaceTest, MalformedRepliesChangeNothingStoredAndCrashNothing) {
  auto ui = Connect();
  // Every type the service may send (but the close notice, which Drain uses) and a few more.
  const int32_t types[] = {2, 4, 5, 7, 14, 19, 21, 23, 28, 32, 34, 36, 41, 46, 47, 1, 99, -1};
  // No items, an item with no value, and sixteen texts. Sixteen is one more than the fifteen
  // backup settings, so each of those places holds a wrong kind.
  std::vector<BusItems> wrongKinds = {
      {},
      {std::monostate()},
      BusItems(16, std::string("text")),
  };
  for (const BusItems& items : wrongKinds) {
    for (int32_t type : types) fake.Notify(type, items);
  }
  Drain();
  UserSettings settings;
  ui->GetSettings(settings);
  EXPECT_EQ(settings, UserSettings());
  RestoreStats restore;
  ui->GetRestoreStats(restore);
  // Items are checked one by one: the numbers stay 0 while the places meant for text take "text".
  // A reply is not rejected whole for one bad item.
  EXPECT_EQ(restore, (RestoreStats{0, 0, 0, 0, "text", 0, 0, true, "text"})) << "only the text items had their kind";
  std::string guid;
  ui->GetServiceGuid(guid);
  EXPECT_EQ(guid, "6f1c2a4e-93b0-4d8e-a7c1-0b5e2f3d4c10");
  EXPECT_EQ(ui->IsConnected(), 1);
  // Items of the right kinds in the wrong places are stored where they fit.
  for (int32_t type : types) {
    // Now numbers of both widths fill each place, and many do fit. What gets stored is left open;
    // the test asks only that the connection survives.
    fake.Notify(type, BusItems(20, int32_t{1}));
    fake.Notify(type, BusItems(20, int64_t{77}));
  }
  Drain();
  EXPECT_EQ(ui->IsConnected(), 1);
}

TEST_F(ServiceInterfaceTest, ARestartOfTheServiceIsFollowedByHelloAndWelcome) {
  TraceCapture trace;
  auto ui = Connect();
  ASSERT_TRUE(fake.Restart());
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_QB_SERVICE_DISCONNECTED));
  // The first connected post came from Connect, so the second is the one that shows the new
  // welcome.
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_QB_SERVICE_CONNECTED, 2));
  EXPECT_EQ(ui->IsConnected(), 1);
  EXPECT_EQ(fake.Count(MSG_HELLO), 2u);
  EXPECT_TRUE(trace.Contains("CPipeClient::HandleConnectionLost"));
  EXPECT_EQ(trace.Count("CPipeClient connecting to server..."), 2u) << "a loss starts the count again";
  // Goodbye when the interface goes.
  ui.reset();
  EXPECT_TRUE(WaitUntil([&] { return fake.Clients().empty(); }));
  // Destroying the interface also posts a disconnect: the first came from the restart, this is the
  // second.
  EXPECT_TRUE(sink.WaitFor(kNotify, WM_QB_SERVICE_DISCONNECTED, 2));
}

TEST_F(ServiceInterfaceTest, AttemptLinesAtTheFirstAndEverySixtiethOnly) {
  // With no listener, each attempt fails and the counter can climb.
  fake.Stop();
  TraceCapture trace;
  CServiceInterfaceOptions options;
  // One millisecond between attempts brings 120 of them within reach; the long limit below only
  // allows for slow machines.
  options.client.retryIntervalMs = 1;
  auto ui = std::make_unique<CQBServiceInterface>(&sink, options);
  ui->SetNotifyWindow(kNotify);
  ASSERT_TRUE(WaitUntil([&] { return trace.Contains("  server is not listening: 120 attempts."); }, 60000));
  // Stops the attempts before the lines are read. More than 120 may have been made by then, hence
  // the open-ended check at the end.
  ui.reset();
  std::vector<int> counts;
  for (const std::string& line : trace.Matching("server is not listening: ")) {
    // "listening: " is 11 characters long, so the number starts right behind it, and stoi stops at
    // the blank before "attempts".
    counts.push_back(std::stoi(line.substr(line.find("listening: ") + 11)));
  }
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 60);
  EXPECT_EQ(counts[2], 120);
  // After the first line, entry i stands for attempt 60 * i, so entry 3 must be 180.
  for (size_t i = 3; i < counts.size(); ++i) EXPECT_EQ(counts[i], 60 * static_cast<int>(i));
  EXPECT_EQ(trace.Count("CPipeClient connecting to server..."), 1u);
}

TEST_F(ServiceInterfaceTest, KeepAliveEveryThirtySecondsAndAfterTheClockWentBack) {
  std::atomic<int64_t> clock{1000000};
  // Counts how often the client reads the clock. A rise shows that it has gone through a turn,
  // which nothing else makes visible.
  std::atomic<int> reads{0};
  CServiceInterfaceOptions options = Fast();
  // Runs on the client's side while the test changes the clock, so both values are atomic. They
  // are declared before the interface and so outlive it.
  options.client.wallSeconds = [&] {
    ++reads;
    return clock.load();
  };
  auto ui = Connect(options);
  // Wakes the client for a few turns; after the last one every keep-alive of the earlier
  // turns has been written, and a round trip behind it shows it to the fake.
  size_t round = 0;
  auto turns = [&] {
    for (int i = 0; i < 2; ++i) {
      // Read before the wake-up is sent; read after it, the turn could already be counted and the
      // wait would hang.
      const int before = reads.load();
      fake.Notify(MSG_NOOP);
      ASSERT_TRUE(WaitUntil([&] { return reads.load() > before; }));
    }
    ASSERT_EQ(ui->RequestBackupStats(kWindow), 0);
    ASSERT_TRUE(sink.WaitFor(kWindow, WM_BACKUP_STATS_RECVD, ++round));
  };
  struct Step {
    int64_t advance;
    size_t keepAlives;
  };
  // The counts add up over the steps. From 1000000, 29 seconds bring nothing and the 30th the
  // first keep-alive. Going back to 996430 brings the second at once and restarts the interval
  // there, so the third is due at 996460 and not an hour later.
  const Step steps[] = {{29, 0}, {1, 1}, {-3600, 2} /* set back */, {29, 2}, {1, 3}};
  for (const Step& step : steps) {
    clock += step.advance;
    turns();
    EXPECT_EQ(fake.Count(MSG_KEEPALIVE), step.keepAlives) << step.advance;
  }
}

// Before it says hello, the client looks at the folder the pipe lies in. With group write
// permission (0775) it stays silent, even though the fake is listening.
TEST_F(ServiceInterfaceTest, AListenerInAFolderOthersMayWriteToIsNotGreeted) {
  TraceCapture trace;
  const std::string folder = qb::platform::RunDir();
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  auto ui = std::make_unique<CQBServiceInterface>(&sink, Fast());
  ui->SetNotifyWindow(kNotify);
  ASSERT_TRUE(WaitUntil([&] { return trace.Contains("not talking to it"); }));
  EXPECT_EQ(fake.Count(MSG_HELLO), 0u);
  EXPECT_EQ(ui->IsConnected(), 0);
  // Only the group's write bit goes. The client has kept trying, so it connects without being made
  // anew, and the single hello shows that none went out earlier.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_TRUE(sink.WaitFor(kNotify, WM_QB_SERVICE_CONNECTED));
  EXPECT_EQ(fake.Count(MSG_HELLO), 1u);
}

}  // namespace

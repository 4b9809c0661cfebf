// The job source's server commands (message 343) and the update path that the commands and
// the account information share: the download of the updater, its completion and the
// update notice to the tray programs.
//
// A command text is split into blank-separated words. A command that takes an argument
// counts only as the first word, and the rest of the text is its argument (so a balloon or a
// password never runs a command); commands without an argument run wherever they stand,
// each once, in the order of the table. Every text is acknowledged once.
#include <strings.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/CCatalogText.h"
#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "common/FileHelpers.h"
#include "service/CAutoUpdateThread.h"
#include "service/CDoItNowThread.h"
#include "service/CJobSourceThread.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/IJobNotices.h"
#include "service/JobSourceTrace.h"
#include "service/ServiceGlobals.h"

namespace {

constexpr char kAck[] = "Generic Ack";
constexpr char kUpdaterName[] = "QBUpdater.exe";
constexpr int kForcedExitCode = -4242;
constexpr int kDefaultSuspendHours = 4;
constexpr int kMaxSuspendHours = 168;
constexpr int kDefaultReportHours = 1;
constexpr int64_t kSecondsPerHour = 3600;
// CheckUpdateNotice compares whole minutes with "<=", so a repeat waits for 11 full minutes: 659
// seconds count as 10 and wait, 660 count as 11 and send.
constexpr int64_t kUpdateNoticeMinutes = 10;

// The commands in the order they run; those with an argument only as the first word.
enum Command {
  // Each value is the index of its row in kCommands, so both lists must change together, with
  // kCommandCount last. The order also decides what runs first when one text holds several
  // commands: a log upload is asked for before FORCE_SVC_EXIT ends the service.
  kUploadLog,
  kUploadFileList,
  kUploadUserRules,
  kSetStatusReportHours,
  kRetryFailedItems,
  kUploadStatusNow,
  kRestartCommLayer,
  kBalloonUser,
  kForceUpgradeClient,
  kResetJobQ,
  kSetPassword,
  kForceSvcExit,
  kAddUserIncludePath,
  kAddUserExcludePath,
  kAddUserIncludeFile,
  kAddUserExcludeFile,
  kAddUserIncludeType,
  kAddUserExcludeType,
  kMarkFileDirty,
  kSetSuspendHours,
  kResumeBackup,
  kUploadAnyFile,
  kCommandCount
};

struct CommandWord {
  const char* word;
  bool takesArgument;
};

constexpr CommandWord kCommands[kCommandCount] = {
    {"UPLOAD_LOG", false},           {"UPLOAD_FILELIST", false},      {"UPLOAD_USERRULES", false},
    {"SET_STATUS_REPORT_HOURS", true}, {"RETRY_FAILED_ITEMS", false}, {"UPLOAD_STATUS_NOW", false},
    {"RESTART_COMM_LAYER", false},   {"BALLOON_USER", true},          {"FORCE_UPGRADE_CLIENT", true},
    {"RESET_JOBQ", false},           {"SET_PASSWORD", true},          {"FORCE_SVC_EXIT", false},
    {"ADD_USER_INCLUDE_PATH", true}, {"ADD_USER_EXCLUDE_PATH", true}, {"ADD_USER_INCLUDE_FILE", true},
    {"ADD_USER_EXCLUDE_FILE", true}, {"ADD_USER_INCLUDE_TYPE", true}, {"ADD_USER_EXCLUDE_TYPE", true},
    {"MARK_FILE_DIRTY", true},       {"SET_SUSPEND_HOURS", true},     {"RESUME_BACKUP", false},
    {"UPLOAD_ANYFILE", true},
};

// The four logs the operators collect from the application-data folder.
constexpr const char* kLogNames[] = {"QBService1.log", "QBService2.log", "QuilletBackupClient.log",
                                     "QuilletBackupClient2.log"};

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks must leave here, since substr throws when its start is npos.
  // Otherwise only the outer blanks go: "  a  b " becomes "a  b".
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The number at the start of text, or fallback when there is none.
int ReadInt(const std::string& text, int fallback) {
  int value = 0;
  // Leading blanks are skipped and anything after the digits is ignored: "6h" gives 6, while "abc"
  // or an empty text gives the fallback.
  return std::sscanf(text.c_str(), "%d", &value) == 1 ? value : fallback;
}

// An absolute path the server may name: no relative path, no "." or ".." components.
bool IsCleanServerPath(std::string path) {
  // One trailing slash is dropped so that a folder is judged like a file, "/data/docs/" as
  // "/data/docs"; a lone "/" stays as it is.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return CCatalogText::IsCleanAbsolutePath(path);
}

// A type is an extension or a path; a path must be clean.
bool IsCleanServerType(const std::string& type) {
  if (type.empty()) return false;
  if (type[0] == '/') return IsCleanServerPath(type);
  // Without a leading slash the type has to be a single name: "txt" passes, "a/b" and ".." do not.
  return type.find('/') == std::string::npos && type != "." && type != "..";
}

}  // namespace

// A text that names SET_PASSWORD in whatever case is cut at its first blank, so "SET_PASSWORD abc"
// becomes "SET_PASSWORD"; one that starts with a blank becomes empty. Other texts come back
// unchanged.
std::string CJobSourceThread::TraceableCommand(const std::string& text) {
  if (!strcasestr(text.c_str(), "SET_PASSWORD")) return text;
  return text.substr(0, text.find_first_of(" \t"));
}

// Looks for an argument command in the first word and, only if there is none, scans the words for
// commands without an argument. The acknowledgement follows even when the text is empty or holds
// no known command.
void CJobSourceThread::DoServerMessage(CServerMessage* message) {
  const std::string& text = message->m_text;
  if (text.find("SET_PASSWORD") != std::string::npos) {
    tbdprintf(JsInfo(), "CJobSourceThread::DoServerMessage() ID=%d COMMAND=%s *******\n",
              message->m_serverMessageId, TraceableCommand(text).c_str());
  } else {
    tbdprintf(JsInfo(), "CJobSourceThread::DoServerMessage() COMMAND=%s\n", text.c_str());
  }
  std::vector<std::string> words;
  {
    std::istringstream stream(text);
    for (std::string word; stream >> word;) words.push_back(word);
  }
  if (!words.empty()) {
    bool argumentCommand = false;
    for (int command = 0; command < kCommandCount; ++command) {
      if (kCommands[command].takesArgument && words[0] == kCommands[command].word) {
        // Only blanks can precede the first word, so find lands on that word itself. The argument
        // is cut from the text rather than joined from the words, which keeps its inner blanks:
        // "BALLOON_USER Hello  there" passes "Hello  there".
        const size_t start = text.find(words[0]) + words[0].size();
        RunServerCommand(command, Trim(text.substr(start)));
        argumentCommand = true;
        break;
      }
    }
    // The table is the outer loop and the inner one stops at the first match, so
    // "UPLOAD_STATUS_NOW UPLOAD_LOG UPLOAD_LOG" runs UPLOAD_LOG once and then UPLOAD_STATUS_NOW.
    // Argument commands found after the first word are passed over.
    for (int command = 0; !argumentCommand && command < kCommandCount; ++command) {
      if (kCommands[command].takesArgument) continue;
      for (const std::string& word : words) {
        if (word == kCommands[command].word) {
          RunServerCommand(command, std::string());
          break;
        }
      }
    }
  }
  m_pClient->AckServerCommand(0, kAck, message->m_serverMessageId);
}

// Runs one command by its index in kCommands; argument is already trimmed and is empty for
// commands that take none. The settings must exist, while the rule manager may be null, so each
// case that uses it checks first.
void CJobSourceThread::RunServerCommand(int command, const std::string& argument) {
  CRegSettings& settings = *g_regSettings.Get();
  CRuleMgr* rules = g_ruleMgr.Get();
  std::string dataDir = settings.m_AppDataDir.GetValue();
  AddTrailingBackslash(dataDir);
  switch (command) {
    case kUploadLog:
      tbdCloseOutputFile((dataDir + kLogNames[0]).c_str());
      for (const char* name : kLogNames) m_pClient->UploadClientInfo(dataDir + name);
      break;
    case kUploadFileList:
      m_pClient->UploadClientInfo(settings.m_FileListSavePath.GetValue());
      break;
    case kUploadUserRules:
      m_pClient->UploadClientInfo(settings.m_CustomRulesPath.GetValue());
      break;
    case kSetStatusReportHours:
      settings.m_ReportStatusToServerHours.SetValue(ReadInt(argument, kDefaultReportHours));
      break;
    case kRetryFailedItems:
      DoRetryFailed(std::string());
      break;
    case kUploadStatusNow:
      PostStatusUpload();
      break;
    case kRestartCommLayer:
      PostMessageToThread(JSM_RESTART_COMM, 0, 0);
      break;
    case kBalloonUser: {
      // The lock is held through the call because SendUpdateNotice uses the same pointer under it.
      // With no notices object the balloon is dropped, not kept for later.
      std::lock_guard<std::mutex> hold(m_NoticesLock);
      if (m_pNotices) m_pNotices->SendBalloon(argument);
      break;
    }
    case kForceUpgradeClient: {
      // The argument reads as address, notice value, version: "U 2 15" gives U, 2 and 15. Without
      // a space, substr takes the whole argument and both numbers stay 0; with one number only the
      // version stays 0.
      const size_t space = argument.find(' ');
      const std::string url = argument.substr(0, space);
      int value = 0, version = 0;
      if (space != std::string::npos) {
        std::sscanf(argument.c_str() + space, "%d %d", &value, &version);
      }
      StartUpdateDownload(url, value, version);
      break;
    }
    case kResetJobQ:
      m_pClient->FailAllJobs();
      break;
    case kSetPassword:
      settings.m_HAcct.SetValue(argument);
      break;
    case kForceSvcExit:
      tbdprintf(JsInfo(), "CJobSourceThread::DoServerMessage() <<<<<<<<< EXITING SERVICE WITH ERROR CODE >>>>>>>\n");
      CQBService::ExitNow(kForcedExitCode);
    case kAddUserIncludePath:
    case kAddUserExcludePath: {
      std::string folder = argument;
      AddTrailingBackslash(folder);
      // The check comes after the separator is added, which IsCleanServerPath allows for. Without
      // a rule manager both commands do nothing, although the exclusion goes through
      // DontBackThisUp.
      if (!rules || !IsCleanServerPath(folder)) break;
      if (command == kAddUserIncludePath) {
        rules->AddUserIncludePath(folder);
      } else {
        DontBackThisUp(folder);
      }
      break;
    }
    case kAddUserIncludeFile:
      if (rules && IsCleanServerPath(argument)) rules->AddUserIncludeFile(argument);
      break;
    case kAddUserExcludeFile:
      // IsCleanServerPath accepts a trailing slash, so it is refused here separately:
      // DontBackThisUp also takes folders, and those are passed to it with their ending separator.
      if (IsCleanServerPath(argument) && argument.back() != '/') DontBackThisUp(argument);
      break;
    case kAddUserIncludeType:
      if (rules && IsCleanServerType(argument)) rules->AddUserIncludeType(argument);
      break;
    case kAddUserExcludeType:
      if (rules && IsCleanServerType(argument)) rules->AddUserExcludeType(argument);
      break;
    case kMarkFileDirty: {
      CFileList* fileList = g_fileList.Get();
      // FindItem is reached only with a file list and a clean path. A null list, an unclean path,
      // an unknown path and a folder all end in the same error trace below.
      CRefPtr<CFileItem> item = fileList && IsCleanServerPath(argument) ? fileList->FindItem(argument) : nullptr;
      if (item && !item->IsDirectory()) {
        tbdprintf(JsInfo(), "CJobSourceThread::DoServerMessage() MARK_FILE_DIRTY marking %s \n", argument.c_str());
        fileList->UpdateBackupStatus(item.get(), kFilePending, -1, 0, settings.m_FileDebounceTime.GetValue());
      } else {
        tbdprintf(JsError(), "CJobSourceThread::DoServerMessage() MARK_FILE_DIRTY cannot find %s in file list!\n",
                  argument.c_str());
      }
      break;
    }
    case kSetSuspendHours: {
      int hours = ReadInt(argument, kDefaultSuspendHours);
      // Zero, negative and too large values fall back to the default instead of being clamped: 200
      // suspends for 4 hours, which is 14400 seconds from now, and 168 is still taken.
      if (hours <= 0 || hours > kMaxSuspendHours) hours = kDefaultSuspendHours;
      // The resume time is stored before the flag, so that code which sees the suspension set
      // finds its end already in place.
      settings.m_ResumeTime.SetValue(Now() + hours * kSecondsPerHour);
      settings.m_bSuspended.SetValue(1);
      PostMessageToThread(JSM_SUSPEND_CHANGED, 0, 0);
      break;
    }
    case kResumeBackup:
      // Only the flag is cleared; the stored resume time keeps its old value.
      settings.m_bSuspended.SetValue(0);
      PostMessageToThread(JSM_SUSPEND_CHANGED, 0, 0);
      break;
    case kUploadAnyFile: {
      // Only the service's own files: a regular file directly in the data folder.
      std::string folder, name;
      SplitPath(argument, folder, name);
      struct stat st {};
      // The folder must equal dataDir exactly, so a file in a subfolder is refused. lstat does not
      // follow a link, so a symbolic link in the folder fails the regular-file test whatever it
      // points to.
      if (IsCleanServerPath(argument) && folder == dataDir && lstat(argument.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        m_pClient->UploadClientInfo(argument);
      } else {
        tbdprintf(JsError(), "CJobSourceThread::DoServerMessage() UPLOAD_ANYFILE refused: %s\n", argument.c_str());
      }
      break;
    }
    default:
      break;
  }
}

// --- the update ---

void CJobSourceThread::StartUpdateDownload(const std::string& url, int noticeValue, int version) {
  std::string folder = g_regSettings.Get()->m_UpdateDataDir.GetValue();
  AddTrailingBackslash(folder);
  m_nUpdateNoticeValue = noticeValue;
  if (m_pUpdateThread) m_pUpdateThread->DownloadUpdateFile(url, folder + kUpdaterName, version);
}

int CJobSourceThread::GetUpdateResultState() const {
  return m_pUpdateThread ? m_pUpdateThread->GetResultState() : CAutoUpdateThread::kIdle;
}

// Acts only on a succeeded download; otherwise the stored update settings stay as they were.
// Clearing m_UpdateNotifiedClient is what lets CheckUpdateNotice repeat the notice until that
// setting is no longer 0.
void CJobSourceThread::OnUpdateDownloadComplete() {
  if (!m_pUpdateThread || m_pUpdateThread->GetResultState() != CAutoUpdateThread::kSucceeded) {
    tbdprintf(JsError(), "CJobSourceThread::OnUpdateDownloadComplete() ERRROR DOWNLOADING UPDATE \n");
    return;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::OnUpdateDownloadComplete() SUCCESS\n");
  CRegSettings& settings = *g_regSettings.Get();
  settings.m_UpdateDownloaded.SetValue(1);
  settings.m_UpdateNotifiedClient.SetValue(0);
  settings.m_UpdateVersionDownloaded.SetValue(m_pUpdateThread->GetVersion());
  SendUpdateNotice();
}

void CJobSourceThread::SendUpdateNotice() {
  std::lock_guard<std::mutex> hold(m_NoticesLock);
  // Returning before the time is stamped matters: with nobody to notify, the last notice time
  // stays old and CheckUpdateNotice can try again at its next call.
  if (!m_pNotices) return;
  g_regSettings.Get()->m_LastUpgradeNoticeToClient.SetValue(Now());
  m_pNotices->SendUpdateNotice(m_nUpdateNoticeValue.load());
}

// Repeats the notice for an update that is downloaded but not yet marked as notified.
// SendUpdateNotice stamps the time that the next call measures from.
void CJobSourceThread::CheckUpdateNotice() {
  CRegSettings& settings = *g_regSettings.Get();
  if (settings.m_UpdateDownloaded.GetValue() != 1 || settings.m_UpdateNotifiedClient.GetValue() != 0) return;
  // Whole minutes, as the tray's notice is timed.
  if ((Now() - settings.m_LastUpgradeNoticeToClient.GetValue()) / 60 <= kUpdateNoticeMinutes) return;
  SendUpdateNotice();
}

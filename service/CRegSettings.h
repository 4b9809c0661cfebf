// Every persistent setting of the service, one registry item per value, in the machine hive
// under "Software\QuilletBackup\Service" (section subkeys "Install", "Settings", "State",
// "Connection", "UserSetings", "Debug").
//
// Building the object reads every value (a missing one takes its default), writes each back
// (the broker host only once set), runs the first-run set-up when "bRegInitialized" is 0
// (data folder, file paths, install GUID) and replaces old defaults. After that the store is never read again: a value set
// through its item is written at once, and every item writes itself once more when the
// object goes.
//
// Use: the process-wide object is reached through g_regSettings (ServiceGlobals.h); read a
// value with its item's GetValue and change it with SetValue, e.g.
//   if (CRegSettings* settings = g_regSettings.Get())
//     int max = settings->m_MaxJobsQueued.GetValue();
// The caller must set the machine hive as the items' default root before building it.
//
// Thread-safety: built and destroyed on one thread; in between, items may be read and set
// from any thread (number items are atomic, text items share their class's lock).
#pragma once

#include <cstdint>
#include <string>

#include "catalog/CRuleSettings.h"
#include "common/CRegHashStrItem.h"
#include "common/CRegIntItem.h"
#include "common/CRegStrItem.h"

// Defaults and first-run names.
// The broker of a build that names none; earlier builds stored it as if it had been chosen.
inline constexpr char kPlaceholderBrokerHost[] = "broker.invalid";
// InstallMode's values: a normal set-up, and a restore of an earlier computer.
inline constexpr int kInstallModeNormal = 1;
inline constexpr int kInstallModeRestore = 3;
inline constexpr char kRegNoValue[] = "noval";  // HTest, HAcct and UAcct when unset
inline constexpr char kRegUnsetPath[] = "x";    // a path not filled yet
inline constexpr char kProductFolderName[] = "quilletbackup";
inline constexpr char kCatalogFileName[] = "BackupData1.dat";
inline constexpr char kSystemRulesFileName[] = "SystemRules.dat";
inline constexpr char kUserRulesFileName[] = "UserRules.dat";
inline constexpr char kUpdatesFolderName[] = "Updates";
inline constexpr char kBackupErrorsFileName[] = "BackupErrors.log";
inline constexpr char kBackupStateFileName[] = "BackupState.log";

// The key in the classes subtree that keeps a copy of the install GUID, so that it outlives a
// removal of the service's own key.
inline constexpr char kInstallGuidCopyKey[] = "{42D23AA8-A4EA-4FB6-8108-F82A49366159}";
inline constexpr char kInstallGuidCopyValue[] = "ClassID";

class CRegSettings {
 public:
  CRegSettings();
  // Items go in the reverse order of building; each writes its value once more.
  ~CRegSettings() = default;
  CRegSettings(const CRegSettings&) = delete;
  CRegSettings& operator=(const CRegSettings&) = delete;

  // Writes the user settings to the trace (INFO, generic category).
  void Dump();
  // The object's own save step: nothing to do, every item saves itself.
  void Save() {}
  // What the rules engine reads of the settings, as they stand now.
  CRuleSettings GetRuleSettings();
  // The broker host this build was configured with.
  static std::string DefaultBrokerHost();

  // --- the items, in the order they are built (also the order of their first writes) ---

  // "Install": files and folders. Folders end with "/".
  CRegStrItem m_FileListSavePath{"Install", "FileListSavePath", kRegUnsetPath};
  CRegStrItem m_DefaultRulesPath{"Install", "DefaultRulesPath", kRegUnsetPath};
  CRegStrItem m_CustomRulesPath{"Install", "CustomRulesPath", kRegUnsetPath};
  CRegStrItem m_AppPath{"Install", "AppPath", kRegUnsetPath};  // the program's folder
  CRegStrItem m_AppDataDir{"Install", "AppDataDir", kRegUnsetPath};
  CRegStrItem m_UpdateDataDir{"Install", "UpdateDataDir", kRegUnsetPath};
  CRegStrItem m_BackupErrorLogPath{"Install", "BackupErrorLogPath", kRegUnsetPath};
  CRegStrItem m_BackupStateLogPath{"Install", "BackupStateLogPath", kRegUnsetPath};

  // "Settings": identity and account. InstallGUID is 36 lower-case hex characters with
  // hyphens. HTest is a hand-set secret that the next start moves into HAcct.
  CRegStrItem m_InstallGUID{"Settings", "InstallGUID", ""};
  CRegStrItem m_HTest{"Settings", "HTest", kRegNoValue};
  CRegHashStrItem m_HAcct{"Settings", "HAcct", kRegNoValue};  // the account secret, sealed
  CRegStrItem m_UAcct{"Settings", "UAcct", kRegNoValue};      // the account's e-mail address

  // "State": thread tunings (milliseconds unless named otherwise).
  CRegIntItem m_nScanThreadState{"State", "nScanThreadState", 0};
  // 1 from the start of the service to the end of a clean stop: found at a start, the service
  // did not shut down cleanly.
  CRegIntItem m_ServiceRunning{"State", "ServiceRunning", 0};
  CRegIntItem m_STNumFilesGet{"State", "STNumFilesGet", 4};
  CRegIntItem m_STWakeupMsFast{"State", "STWakeupMsFast", 10};
  CRegIntItem m_STWakeupMsSlow{"State", "STWakeupMsSlow", 150};
  CRegIntItem m_STListFlushMS{"State", "STListFlushMS", 20000};
  CRegIntItem m_JTWakeupMsNormal{"State", "JTWakeupMsNormal", 10000};
  CRegIntItem m_JTWakeupMsSuspended{"State", "JTWakeupMsSuspended", 1000};
  CRegIntItem m_JTRetryFailedSeconds{"State", "JTRetryFailedSeconds", 600};
  CRegIntItem m_ShellUpdateInterval{"State", "ShellUpdateInterval", 10000};
  CRegIntItem m_MaxJobsQueued{"Settings", "MaxJobsQueued", 5};
  CRegStrItem m_BackupRoot{"Settings", "BackupRoot", ""};
  CRegStrItem m_CurBackupJobId{"State", "CurBackupJobId", ""};

  // "Connection": the broker. The host is stored only once someone sets it, so a later build's
  // own broker reaches the machine.
  CRegStrItem m_BrokerHost{"Connection", "BrokerHost", DefaultBrokerHost(), kRegSaveWhenSet};
  CRegIntItem m_BrokerPort{"Connection", "BrokerPort", 443};

  // "UserSetings" (one "t"): the user's backup settings, as the tray program edits them.
  CRegIntItem m_BackupType{"UserSetings", "BackupType", 1};  // 4: only inside the window
  CRegIntItem m_AdvBackupType{"UserSetings", "AdvBackupType", 3};
  CRegIntItem m_ScheduledTime{"UserSetings", "ScheduledTime", 60};  // minutes after midnight
  CRegIntItem m_ScheduledTimeStop{"UserSetings", "ScheduledTimeStop", 420};
  CRegIntItem m_FileDebounceTime{"UserSetings", "FileDebounceTime", 10};  // minutes
  CRegIntItem m_bCollectPerformanceData{"UserSetings", "bCollectPerformanceData", 1};
  CRegIntItem m_bShowIconOverlays{"UserSetings", "bShowIconOverlays", 1};
  CRegIntItem m_bAutoUpgrade{"UserSetings", "bAutoUpgrade", 1};
  CRegIntItem m_bAlertAfterNDays{"UserSetings", "bAlertAfterNDays", 1};
  CRegIntItem m_AlertDays{"UserSetings", "AlertDays", 2};
  CRegIntItem m_CpuUsagePct{"UserSetings", "CpuUsagePct", 50};
  CRegIntItem m_InetUsagePct{"UserSetings", "InetUsagePct", 50};
  CRegIntItem m_bSuspended{"UserSetings", "bSuspended", 0};
  CRegIntItem m_ScanEverything{"State", "ScanEverything", 0};
  CRegInt64Item m_ResumeTime{"UserSetings", "ResumeTime", NowSeconds()};  // seconds since 1970

  CRegIntItem m_MaxFailedBackupRetries{"Settings", "MaxFailedBackupRetries", 2};
  CRegIntItem m_ShadowCopyLaunchDelayMins{"Settings", "ShadowCopyLaunchDelayMins", 30};

  // "Debug": trace states of the categories "RuleMgr", "Scanner", "JobSourceThread", "COMM",
  // and of the per-step detail lines ("Verbose"), which are off unless asked for.
  CRegIntItem m_DbgOutRuleMgr{"Debug", "DbgOutRuleMgr", 1};
  CRegIntItem m_DbgOutScanner{"Debug", "DbgOutScanner", 1};
  CRegIntItem m_DbgOutJobSource{"Debug", "DbgOutJobSource", 1};
  CRegIntItem m_DbgOutComm{"Debug", "DbgOutComm", 1};
  CRegIntItem m_DbgOutVerbose{"Debug", "DbgOutVerbose", 0};

  // "State": update, report and installation state.
  CRegIntItem m_UpdateDownloaded{"State", "UpdateDownloaded", 0};
  CRegIntItem m_UpdateVersionDownloaded{"State", "UpdateVersionDownloaded", 0};
  CRegIntItem m_UpdateNotifiedClient{"State", "UpdateNotifiedClient", 0};
  CRegTimeItem m_LastUpgradeNoticeToClient{"State", "LastUpgradeNoticeToClient", 0};
  CRegIntItem m_ReportStatusToServerHours{"State", "ReportStatusToServerHours", 1};
  CRegTimeItem m_LastReportStatusToServer{"State", "LastReportStatusToServer", 0};
  CRegIntItem m_AccountProvisioned{"State", "AccountProvisioned", 0};
  CRegIntItem m_InstallMode{"State", "InstallMode", 0};  // kInstallModeNormal or kInstallModeRestore
  CRegStrItem m_RestoreListingPath{"State", "RestoreListingPath", ""};
  // The user whose restore request marked the listing (-1 none): targets are made as them.
  CRegIntItem m_RestoreRequesterUid{"State", "RestoreRequesterUid", -1};
  CRegIntItem m_MinForcedShadowCopySizeMB{"Settings", "MinForcedShadowCopySizeMB", 150};
  CRegIntItem m_RestartCommDelaySecs{"Settings", "RestartCommDelaySecs", 180};
  CRegIntItem m_bSkipRestartDelay{"Settings", "bSkipRestartDelay", 1};
  CRegIntItem m_bRegInitialized{"Install", "bRegInitialized", 0};

  // Values of this platform, after the table.
  // A PEM file of certificates trusted besides the system store ("" for none).
  CRegStrItem m_CaFile{"Connection", "CaFile", ""};
  // The link to the backup servers counts as up only while a request of theirs waits no
  // longer than this for an answer; after this long without a word from them they are asked
  // something small.
  CRegIntItem m_ServerAnswerSecs{"Connection", "ServerAnswerSecs", 30};
  // The path of the PEM file with the public key that downloaded updates are verified against;
  // "" refuses updates.
  CRegStrItem m_UpdatePublicKey{"Settings", "UpdatePublicKey", ""};
  // Mounts the change monitor is attached to besides the fixed disks, ";"-separated (loop
  // images and other file systems that are not fixed disks).
  CRegStrItem m_ExtraAttachMounts{"Settings", "ExtraAttachMounts", ""};
  // The room kept free on every file system the service writes copies of users' files to:
  // the smaller of this share of its size and this many MiB (0 in either keeps none). The
  // snapshot libraries read the two values too.
  CRegIntItem m_FreeSpaceReservePct{"Settings", "FreeSpaceReservePct", 5};
  CRegIntItem m_FreeSpaceReserveMB{"Settings", "FreeSpaceReserveMB", 2048};

  // The copy of InstallGUID outside the service's key.
  CRegStrItem m_InstallGuidCopy{kInstallGuidCopyKey, kInstallGuidCopyValue, kRegUnsetPath, 0,
                                CRegItemBase::Hive::ClassesRoot};

 private:
  static int64_t NowSeconds();

  // The first-run defaults: data folder, file paths, install GUID.
  void InitSettings();
  // The paths still unset, derived from AppDataDir.
  void FillPaths();
  // Old defaults found in the store become the new ones.
  void Migrate();
};

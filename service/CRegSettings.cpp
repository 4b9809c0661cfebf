/*
 * Brings the stored settings into a usable state once per start, then hands out views of them. The
 * items have already loaded themselves as members when the constructor body runs, so that body
 * only corrects values: first-run set-up, then paths still unset, then superseded defaults. The
 * order matters, because the paths are built from the data folder that the set-up stores.
 * Corrections go through SetValue on the items, so there is no separate commit. GetRuleSettings
 * and Dump only read, and may be called whenever the object exists.
 */
#include "service/CRegSettings.h"

#include <cctype>
#include <ctime>

#include "common/FileHelpers.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Guid.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "trace/Trace.h"

#ifndef QB_DEFAULT_BROKER_HOST
// The same text as kPlaceholderBrokerHost, which Migrate treats as a host nobody chose.
#define QB_DEFAULT_BROKER_HOST "broker.invalid"
#endif

namespace {

// The data folder and the folders below it that hold users' data: search only for others.
constexpr mode_t kDataDirMode = 0711;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One old default and its replacement.
struct IntMigration {
  // A pointer to member, so the static tables in Migrate can name an item without an object; it is
  // bound there with this->*.
  CRegIntItem CRegSettings::*item;
  int32_t oldValue;
  int32_t newValue;
};

}  // namespace

std::string CRegSettings::DefaultBrokerHost() { return QB_DEFAULT_BROKER_HOST; }

// Static because it supplies the default of m_ResumeTime while the members are still being built.
int64_t CRegSettings::NowSeconds() { return qb::platform::WallSeconds(); }

CRegSettings::CRegSettings() {
  // Read back only to show an interrupted job's progress: a value lost in a crash shows none.
  m_CurBackupJobId.SetDurability(qb::platform::Durability::kWhole);
  // Must precede FillPaths: with AppDataDir still "x", the updates folder would come out as
  // "xUpdates/".
  if (m_bRegInitialized.GetValue() == 0) InitSettings();
  FillPaths();
  // Zero means no report time was stored yet; starting from now keeps the last report from
  // appearing to date from 1970.
  if (m_LastReportStatusToServer.GetValue() == 0) m_LastReportStatusToServer.SetTime(NowSeconds());
  Migrate();
  // Set at every start, so the stored folder follows a program that was moved.
  m_AppPath.SetValue(qb::platform::ProgramDir());
}

// Each item is read on its own, so a value set from another thread meanwhile may show in some
// fields and not in others.
CRuleSettings CRegSettings::GetRuleSettings() {
  CRuleSettings rules;
  rules.appDataDir = m_AppDataDir.GetValue();
  rules.defaultRulesPath = m_DefaultRulesPath.GetValue();
  rules.customRulesPath = m_CustomRulesPath.GetValue();
  rules.backupRoot = m_BackupRoot.GetValue();
  rules.scanEverything = m_ScanEverything.GetValue();
  return rules;
}

void CRegSettings::InitSettings() {
  std::string appDataDir = MakePath(qb::platform::CommonAppDataDir(), kProductFolderName);
  AddTrailingBackslash(appDataDir);
  m_AppDataDir.SetValue(appDataDir);
  if (!qb::platform::MakeDirWithMode(appDataDir, kDataDirMode)) {
    tbdprintf(TbCode(TB_ERROR, 0), "CRegSettings::InitSettings() unable to make the data folder %s\n",
              appDataDir.c_str());
  }

  m_FileListSavePath.SetValue(MakePath(appDataDir, kCatalogFileName));
  m_DefaultRulesPath.SetValue(MakePath(appDataDir, kSystemRulesFileName));
  m_CustomRulesPath.SetValue(MakePath(appDataDir, kUserRulesFileName));

  // An install GUID already present is kept. Otherwise the copy is taken if longer than 4
  // characters, which its unset value "x" (length 1) is not; failing that, a new GUID is made.
  // Either way both places then hold the same value.
  if (m_InstallGUID.GetValue().size() < 4) {
    std::string copy = m_InstallGuidCopy.GetValue();
    if (copy.size() > 4) {
      m_InstallGUID.SetValue(copy);
    } else {
      m_InstallGUID.SetValue(LowerCase(qb::platform::NewGuidString()));
    }
    m_InstallGuidCopy.SetValue(m_InstallGUID.GetValue());
  }

  // Marked last, so a set-up cut short before this point runs again at the next start.
  m_bRegInitialized.SetValue(1);
  Save();
}

void CRegSettings::FillPaths() {
  const std::string appDataDir = m_AppDataDir.GetValue();
  // Only the marker "x" is replaced; a path that was set to something else stays as it is.
  auto fill = [](CRegStrItem& item, const std::string& value) {
    if (item.GetValue() == kRegUnsetPath) item.SetValue(value);
  };
  fill(m_DefaultRulesPath, MakePath(appDataDir, kSystemRulesFileName));
  fill(m_CustomRulesPath, MakePath(appDataDir, kUserRulesFileName));
  // Plain concatenation, here and for the two logs, relies on AppDataDir ending with a separator,
  // which InitSettings adds before storing it.
  std::string updates = appDataDir + kUpdatesFolderName;
  AddTrailingBackslash(updates);
  fill(m_UpdateDataDir, updates);
  fill(m_BackupErrorLogPath, appDataDir + kBackupErrorsFileName);
  fill(m_BackupStateLogPath, appDataDir + kBackupStateFileName);
}

void CRegSettings::Migrate() {
  static const IntMigration kBefore[] = {
      {&CRegSettings::m_JTWakeupMsNormal, 50, 10000},
      {&CRegSettings::m_ReportStatusToServerHours, 48, 1},
  };
  static const IntMigration kAfter[] = {
      {&CRegSettings::m_STWakeupMsSlow, 100, 150},
      {&CRegSettings::m_STListFlushMS, 5000, 20000},
      {&CRegSettings::m_ShellUpdateInterval, 5000, 10000},
      {&CRegSettings::m_BrokerPort, 4242, 443},
      {&CRegSettings::m_MinForcedShadowCopySizeMB, 15, 150},
      {&CRegSettings::m_MaxFailedBackupRetries, 5, 2},
  };
  // Compares with the old default only: a stored BrokerPort of 4242 becomes 443, while 8443 stays.
  // A value deliberately set to an old default is replaced too. No new value equals its old one,
  // so a repeated run changes nothing.
  auto apply = [this](const IntMigration& m) {
    CRegIntItem& item = this->*m.item;
    if (item.GetValue() == m.oldValue) item.SetValue(m.newValue);
  };
  for (const IntMigration& m : kBefore) apply(m);

  // A hand-set secret moves into the sealed item. HTest is cleared only once the secret is in
  // the store, so a start that cannot seal it tries again next time.
  const std::string handSet = m_HTest.GetValue();
  if (handSet != kRegNoValue) {
    if (m_HAcct.StoreValue(handSet)) {
      m_HTest.SetValue(kRegNoValue);
    } else {
      tbdprintf(TbCode(TB_ERROR, 0),
                "CRegSettings: the hand-set account secret could not be stored sealed; kept\n");
    }
  }

  for (const IntMigration& m : kAfter) apply(m);
  // No one chooses the placeholder: stored, it was a default written back.
  if (m_BrokerHost.GetValue() == kPlaceholderBrokerHost && !m_BrokerHost.ResetToDefault()) {
    tbdprintf(TbCode(TB_WARN, 0), "CRegSettings: the stored placeholder broker host could not be removed\n");
  }
  // Only an unset mode (0) is filled in; a restore (3) is left alone.
  if (m_InstallMode.GetValue() == 0 && m_AccountProvisioned.GetValue() != 0) {
    m_InstallMode.SetValue(1);
  }
}

void CRegSettings::Dump() {
  const int code = TbCode(TB_INFO, 0);
  tbdprintf(code, " ****** User Settings ******\n");
  tbdprintf(code, "   BackupType        : %d\n", m_BackupType.GetValue());
  tbdprintf(code, "   AdvBackupType     : %d\n", m_AdvBackupType.GetValue());
  tbdprintf(code, "   ScheduledTimeStart: %d\n", m_ScheduledTime.GetValue());
  tbdprintf(code, "   ScheduledTimeStop : %d\n", m_ScheduledTimeStop.GetValue());
  tbdprintf(code, "   FileDebounceTime  : %d\n", m_FileDebounceTime.GetValue());
  tbdprintf(code, "   bCollectPerfData  : %d\n", m_bCollectPerformanceData.GetValue());
  tbdprintf(code, "   bShowIconOverlays : %d\n", m_bShowIconOverlays.GetValue());
  tbdprintf(code, "   bAutoUpgrade      : %d\n", m_bAutoUpgrade.GetValue());
  tbdprintf(code, "   bAlertAfterNDays  : %d\n", m_bAlertAfterNDays.GetValue());
  tbdprintf(code, "   AlertDays         : %d\n", m_AlertDays.GetValue());
  tbdprintf(code, "   CpuUsagePct       : %d\n", m_CpuUsagePct.GetValue());
  tbdprintf(code, "   InetUsagePct      : %d\n", m_InetUsagePct.GetValue());
  tbdprintf(code, "   bSuspended        : %d\n", m_bSuspended.GetValue());
  tbdprintf(code, "   bScanEverything   : %d\n", m_ScanEverything.GetValue());
  const time_t resume = static_cast<time_t>(m_ResumeTime.GetValue());
  struct tm local {};
  // Starts empty so that a time localtime_r cannot convert prints as blank.
  char text[128] = "";
  if (localtime_r(&resume, &local)) std::strftime(text, sizeof text, "%c", &local);
  tbdprintf(code, "   ResumeTime        : %s\n", text);
}

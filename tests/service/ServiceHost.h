// The service's process-wide components under the process's own $QB_ROOT, for tests and
// benchmarks: the settings, a catalogue (on a clock the caller may set), the rules with a
// backup root, and a shell refresh thread that is not started. Start publishes them as the
// service's start does, Stop ends them. Used by one thread.
#pragma once

#include <string>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "service/CRegSettings.h"
#include "service/CShellUpdateThread.h"
#include "service/ServiceGlobals.h"
#include "support/TempDir.h"

namespace qb::test {

class ServiceHost {
 public:
  // backupRoot ends with "/" and is made. False, with why set, when the machine files
  // cannot be written.
  bool Start(const std::string& backupRoot, ICatalogClock* clock, std::string& why) {
    RemoveTree(qb::platform::ProductDataDir());
    RemoveTree(backupRoot);
    RemoveTree(qb::platform::UnderRoot("/etc"));
    if (!qb::platform::MakeDirs(backupRoot, 0755) || !qb::platform::MakeDirs(qb::platform::UnderRoot("/etc"), 0755)) {
      why = "cannot make " + backupRoot;
      return false;
    }
    // No user profiles but root's, whose home is in the root.
    if (!WriteTextFile(qb::platform::UnderRoot("/etc/passwd"),
                       "root:x:0:0::" + qb::platform::UnderRoot("/root") + ":/bin/sh\n")) {
      why = "cannot write the password file";
      return false;
    }
    CRegItemBase::SetDefaultRoot(CRegItemBase::Hive::LocalMachine);
    auto* settings = new CRegSettings;
    settings->m_BackupRoot.SetValue(backupRoot);
    g_regSettings.Publish(settings);

    auto* fileList = new CFileList(clock);
    fileList->LoadFromFile(settings->m_FileListSavePath.GetValue(), true);
    g_fileList.Publish(fileList);

    auto* ruleMgr = new CRuleMgr(settings->GetRuleSettings());
    ruleMgr->Init();
    g_ruleMgr.Publish(ruleMgr);

    g_shellUpdateThread.Publish(new CShellUpdateThread("ShellNotifyThread", 1000), EndShellUpdateThread);
    return true;
  }

  void Stop() {
    g_shellUpdateThread.End(5000);
    g_fileList.End();
    g_ruleMgr.End();
    g_regSettings.End();
  }
};

}  // namespace qb::test

// The log file the service's settings, rules and user folders trace into holds whole lines:
// every record ends in CR LF and none runs into the next one.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "ServiceHost.h"
#include "catalog/CShellUserEnum.h"
#include "catalog/FakeCatalogClock.h"
#include "platform/Registry.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "trace/Trace.h"

namespace {

namespace fs = std::filesystem;
using qb::platform::UnderRoot;

void WriteWithFolders(const std::string& path, const std::string& text) {
  ASSERT_TRUE(qb::platform::MakeDirs(fs::path(path).parent_path(), 0700));
  ASSERT_TRUE(qb::test::WriteTextFile(path, text));
}

// The log file's records, split after each CR LF; the text after the last one, when there is
// any, is the last record.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> records;
  size_t start = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    records.push_back(text.substr(start, end + 2 - start));
    start = end + 2;
  }
  if (start < text.size()) records.push_back(text.substr(start));
  return records;
}

}  // namespace

TEST(TraceLines, SettingsRulesAndUserFoldersTraceWholeLines) {
  // Root's folders: one of them outside the home, which is refused with a trace.
  WriteWithFolders(UnderRoot("/root/.config/user-dirs.dirs"),
                   "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"" + UnderRoot("/etc") + "\"\n");
  qb::test::TempDir dir;
  const std::string log = dir.File("trace.log");
  tbdSetOutputFile(log.c_str(), 1, 0);

  qb::test::ServiceHost host;
  FakeCatalogClock clock;
  const std::string data = UnderRoot("/data/");
  std::string why;
  ASSERT_TRUE(host.Start(data, &clock, why)) << why;
  g_regSettings.Get()->Dump();
  CRuleMgr& rules = *g_ruleMgr.Get();
  EXPECT_EQ(rules.AddUserIncludePath(data + "kept/"), 0);
  rules.AddUserExcludePath(data + "kept/skipped/");
  rules.AddUserIncludeFile(data + "one.txt");
  rules.AddUserIncludePath("relative/");
  rules.SaveUserRules();
  CShellUserEnum missing(dir.File("no-passwd"));
  // A value that cannot be read is kept as stored, and a hand-set secret whose sealed place
  // is taken by a folder stays where it is, each with a trace.
  const std::string key =
      qb::platform::RegistryHiveDir(qb::platform::RegistryHive::LocalMachine) + "/Software/QuilletBackup/Service/";
  WriteWithFolders(key + "Settings/MaxJobsQueued", "dword:not-a-number\n");
  fs::remove_all(key + "Settings/HAcct");
  ASSERT_TRUE(qb::platform::MakeDirs(key + "Settings/HAcct", 0700));
  WriteWithFolders(key + "Settings/HTest", "sz:kept-secret\n");
  { CRegSettings again; }
  host.Stop();
  tbdSetOutputFile(nullptr, 0, 0);

  std::string text;
  ASSERT_TRUE(qb::platform::ReadFileToString(log, text));
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  text.erase(0, 3);
  for (const char* traced :
       {"CRegSettings: the hand-set account secret", " ****** User Settings ******", "CRegItemBase::Load",
        "CDirRuleSet::SetDir()", "CRuleMgr::LoadRulesFromFile()", "CRuleMgr::AddUserIncludePath()",
        "CRuleMgr::AddUserExcludePath()", "CRuleMgr::AddUserIncludeFile()", "CRuleMgr::SaveUserRules()",
        "CShellUserEnum::EnumUserData() ERROR", "CShellUserEnum::EnumUserData() Profile Enumeration Complete"}) {
    EXPECT_NE(text.find(traced), std::string::npos) << traced;
  }
  // A record starts with the date of its prefix, holds no other prefix and ends its line.
  const std::regex prefix(R"( ?\d{1,2}- ?\d{1,2}-\d{4} +\d{1,2}:\d\d:\d\d\.\d{3} (INFO |WARN |ERROR)\()");
  std::vector<std::string> broken;
  for (const std::string& record : Records(text)) {
    const bool ended = record.size() >= 2 && record.compare(record.size() - 2, 2, "\r\n") == 0;
    const bool notice = record.rfind("last line repeated", 0) == 0;
    std::smatch first;
    const bool onePrefix =
        std::regex_search(record, first, prefix) && first.position(0) == 0 &&
        std::distance(std::sregex_iterator(record.begin(), record.end(), prefix), std::sregex_iterator()) == 1;
    if (!ended || (!notice && !onePrefix)) broken.push_back(record);
  }
  EXPECT_TRUE(broken.empty()) << broken.size() << " records run together, the first:\n" << broken.front();
}

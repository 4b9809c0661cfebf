// The rules engine: decides which files are backed up, which are compressed and which are
// read through a shadow copy. It combines the system rules file (made from the built-in
// template), the user rules file, the system folders that are never backed up and the
// users' folders. Thread-safe: every public operation holds m_lock, a recursive lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/CDirRuleSet.h"
#include "catalog/CRuleSettings.h"
#include "catalog/CShellUserEnum.h"
#include "catalog/CUserRules.h"
#include "common/CTBCritSec.h"

class CRuleTextReader;

class CRuleMgr {
 public:
  // Revision of the built-in template; a system rules file below it is replaced.
  static constexpr int32_t kTemplateRevision = 18;
  static constexpr int32_t kFormatVersion = 1;

  // Lists that GetList reports.
  enum RuleList {
    kListExcludeTypes,
    kListNoCompressTypes,
    kListShadowCopyTypes,
    kListNonMzTypes,
    kListSystemPathExcludes,
    kListDriveRoots,
    kListUserIncludeFile,
    kListUserExcludeFile,
    kListUserIncludePath,
    kListUserExcludePath,
    kListUserIncludeType,
    kListUserExcludeType,
  };

  // Enumerates the user profiles at once; nothing is loaded before Init.
  explicit CRuleMgr(const CRuleSettings& settings);
  // Saves the user rules file (when it was loaded), then drops every rule.
  ~CRuleMgr();
  CRuleMgr(const CRuleMgr&) = delete;
  CRuleMgr& operator=(const CRuleMgr&) = delete;

  // Settings. Paths and the password database take effect at the next Init; the backup
  // root and ScanEverything at once.
  void SetSettings(const CRuleSettings& settings);
  void SetBackupRoot(const std::string& backupRoot);
  void SetScanEverything(int scanEverything);

  // (Re)loads everything: user profiles, system exclusions, both rules files, drive roots.
  // Returns 0.
  int Init();
  int32_t GetRuleRevision() const;
  // The lists, lines and DIR blocks of the loaded system rules file that could not be read.
  int32_t GetUnreadableRuleCount() const;
  int32_t GetRulesVersion() const { return GetRuleRevision(); }
  void ClearRules();
  // Loads a system rules file; the rules in force change only when the whole file parsed.
  // 0 or a negative code (-9, -234, -236, -239, -241 to -246, -248 to -250).
  int LoadRulesFromFile(const std::string& path);
  // Writes the built-in template to the system rules path: 0, -1 (not written), -2 (no
  // template).
  int WriteDefaultRulesFile();

  // User rules (see CUserRules for the results). While the user rules file cannot be read,
  // every add is refused with the load's code (-2 or -1) and the file is left alone.
  int LoadUserRules();
  int SaveUserRules();
  int AddUserIncludeFile(const std::string& path);
  int AddUserExcludeFile(const std::string& path);
  int AddUserIncludePath(const std::string& folder);
  int AddUserExcludePath(const std::string& folder);
  int AddUserIncludeType(const std::string& pathOrName);
  int AddUserExcludeType(const std::string& pathOrName);

  // Decisions; each returns 1 or 0.
  // attributes, when given, are the file's as the caller has just read them without following
  // a link (the low seven bits suffice); else they are read here.
  // asProgram, when given, is set when the file was refused because it reads as a program
  // (its first bytes), not by its name, type or folder.
  int PassesRules(const std::string& path, std::optional<uint32_t> attributes = std::nullopt,
                  bool* asProgram = nullptr);
  int IsDirExcluded(const std::string& folder);
  int IsExcludedPath(const std::string& path);
  int IsExcludedType(const std::string& path);
  int IsUserIncludedFile(const std::string& path);
  int IsUserExcluded(const std::string& path);
  int IsInUserExcludePath(const std::string& path);
  int FindUserIncludePath(const std::string& folder, size_t& length);
  int IsExecutableFile(const std::string& path);
  int FileGetsCompressed(const std::string& path);
  int FileGetsVOlumeShadowCopied(const std::string& path);
  int IsUnderIncludePath(const std::string& path);
  void GetScanRoots(std::vector<std::string>& roots);
  // What IsUnderIncludePath accepts as text prefixes: the scan roots, or "/" while scanning
  // everything.
  void GetIncludePrefixes(std::vector<std::string>& prefixes);
  // The folders the rules exclude whatever files they hold (the temporary, system and trash
  // folders, the users' caches, the product's own folder, the folders the user excluded),
  // each ending with "/"; an include path may lie inside one (the backup root in a temporary
  // folder, say), and wins there.
  void GetExcludedFolders(std::vector<std::string>& folders);
  void GetUserDesktopPaths(std::vector<std::string>& paths);
  // Every user profile's home folder (ending with "/"), where the common files lie.
  void GetUserHomePaths(std::vector<std::string>& paths);

  // Copies of the loaded state.
  std::vector<std::string> GetList(RuleList list) const;
  // The DIR rule sets in the order they are asked: the last block of the file first.
  std::vector<CDirRuleSet> GetDirRuleSets() const;

  // The concrete folders of a DIR value ("/" separators), as the loader expands them.
  void EnumSpecialFolders(std::vector<std::string>& folders, const std::string& pattern);

 private:
  // Everything that one system rules file defines; parsed whole, then swapped in.
  struct CSystemRules {
    std::vector<std::string> excludeTypes;
    std::vector<std::string> noCompressTypes;
    std::vector<std::string> shadowCopyTypes;
    std::vector<std::string> nonMzTypes;
    std::vector<CDirRuleSet> dirRuleSets;  // file order; asked from the back
    int32_t revision = 0;
    int32_t formatVersion = 0;
    int32_t unreadable = 0;  // lists, lines and DIR blocks skipped
  };

  static int GetNextValidLine(CRuleTextReader& file, std::string& line);
  static int ReadTypeList(CRuleTextReader& file, std::vector<std::string>& list);
  int ReadDirRuleContents(CRuleTextReader& file, CDirRuleSet* set);
  int ParseRules(CRuleTextReader& file, CSystemRules& out);
  int ReadDirBlock(CRuleTextReader& file, const std::string& opening, CSystemRules& out);
  // Skips what cannot be read: traced with its line number and counted.
  static void SkipUnreadable(CSystemRules& out, size_t lineNumber, const std::string& what);
  int LoadRulesFile(const std::string& path, bool mayRewrite);
  int LoadBuiltInRules();
  std::string SubstituteCsidlToken(const std::string& token, const std::string& folder,
                                   const std::string& pattern);
  void LoadSystemPathExcludes();
  void LoadDriveRoots();
  bool IsOnFixedDrive(const std::string& path) const;
  bool IsInRecycleBin(const std::string& path) const;
  // Whether path lies in the backup root and the root in the excluded folder: the root counts
  // as included there (a folder excluded inside the root stays excluded).
  bool IsTakenByBackupRoot(const std::string& path, const std::string& excluded) const;
  // Loads the user rules when they are not loaded yet: 0 once they are, else the load's code.
  int EnsureUserRulesLoaded();
  // Runs one add operation of the user rules once they are loaded.
  int AddUserRule(const char* operation, const std::string& argument,
                  int (CUserRules::*add)(const std::string&));

  mutable CCriticalSection m_lock;
  CRuleSettings m_Settings;                 // guarded by m_lock
  CSystemRules m_System;                    // guarded by m_lock
  std::string m_strRulesText;               // the system rules in force, as read
  std::vector<std::string> m_SystemPathExcludes;
  std::vector<std::string> m_TempFolders;   // the temp-folder test
  std::vector<std::string> m_RecycleFolders;  // each user's desktop trash
  std::string m_strCurrentTempPath;
  std::vector<std::string> m_DriveRoots;    // mount points of fixed, non-USB volumes
  std::vector<std::string> m_OtherMounts;   // every other mount point
  CUserRules m_UserRules;
  bool m_bUserRulesLoaded = false;          // false: the destructor must not save over the file
  std::unique_ptr<CShellUserEnum> m_pUsers;
  unsigned char* m_pSectorBuf = nullptr;    // kSectorBufSize bytes for the executable test
  int32_t m_bSectorBufAligned = 0;          // page-aligned, so it can be read unbuffered
};

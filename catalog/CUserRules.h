// The user's own rules: six lists of files, folders and file types always or never backed
// up, and the user rules file that keeps them (entries in CLineText's form; a line that
// cannot be read is traced with its number and skipped). Not thread-safe: the rules engine calls it
// under its lock.
#pragma once

#include <string>
#include <vector>

class CUserRules {
 public:
  // The lists, in the order of the file.
  enum ListId { kIncludeFile, kExcludeFile, kIncludePath, kExcludePath, kIncludeType, kExcludeType, kListCount };

  void SetPath(const std::string& path) { m_strPath = path; }
  const std::string& GetPath() const { return m_strPath; }

  // The copy of a damaged file sits beside it under its name and this suffix.
  static constexpr const char* kDamagedSuffix = ".damaged";

  // Reads the file into the lists (which should be empty); creates it with the header when
  // missing. 0; -2 when it exists but cannot be read; -1 when it cannot be created. A damaged
  // file (cut inside a line, a line not understood, a value refused) is traced and copied as
  // found beside itself before what could be read is written back.
  int Load();
  // Writes the file through a temporary file, so a failure never leaves it empty or half
  // written. 0, or -5.
  int Save() const;

  // Each adds an entry and takes out the entries that contradict it, then saves when
  // something changed. 0, or -23 for an entry that is too short (or has no extension, for
  // the types) or holds a line break. Folders are stored with a trailing "/".
  int AddIncludeFile(const std::string& path) { return AddFile(path, true); }
  int AddExcludeFile(const std::string& path) { return AddFile(path, false); }
  int AddIncludePath(const std::string& folder) { return AddPath(folder, true); }
  int AddExcludePath(const std::string& folder) { return AddPath(folder, false); }
  int AddIncludeType(const std::string& pathOrName) { return AddType(pathOrName, true); }
  int AddExcludeType(const std::string& pathOrName) { return AddType(pathOrName, false); }

  const std::vector<std::string>& List(ListId id) const { return m_Lists[id]; }

 private:
  void KeepDamagedCopy(const std::string& original) const;
  int AddFile(const std::string& path, bool include);
  int AddPath(const std::string& folder, bool include);
  int AddType(const std::string& pathOrName, bool include);
  // Saves and returns 0; the lists stay changed when the save fails.
  int SaveAfterChange();

  std::string m_strPath;
  std::vector<std::string> m_Lists[kListCount];
};

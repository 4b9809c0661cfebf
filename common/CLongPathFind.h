// A folder search over the entries whose names match a pattern ("*" and "?" wildcards).
// One instance belongs to one thread.
#pragma once

#include <dirent.h>

#include <string>

class CLongPathFind {
 public:
  CLongPathFind() = default;
  ~CLongPathFind() { Close(); }
  CLongPathFind(const CLongPathFind&) = delete;
  CLongPathFind& operator=(const CLongPathFind&) = delete;

  // Starts a search of folder/pattern; true when an entry was found.
  bool FindFile(const std::string& pattern);
  // The next entry; false when none or no search is open.
  bool FindNextFile();
  bool IsDots() const { return m_name == "." || m_name == ".."; }
  // The entry is a folder (never following a link).
  bool IsDirectory() const;
  std::string GetFileName() const { return m_dir ? m_name : std::string(); }
  std::string GetFilePath() const;
  void Close();

 private:
  DIR* m_dir = nullptr;
  std::string m_root;
  std::string m_pattern;
  std::string m_name;
};

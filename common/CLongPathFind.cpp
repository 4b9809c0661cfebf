/*
 * Walks one folder with readdir and filters the names through fnmatch. FindFile ends an earlier
 * search, splits the pattern into folder and name and moves to the first match; FindNextFile goes
 * on from there.
 */
#include "common/CLongPathFind.h"

#include <fnmatch.h>

#include "common/FileHelpers.h"

namespace {
// Only "*" and "?" are wildcards in a search; every other byte of a name stands for itself.
std::string LiteralExceptWildcards(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

bool CLongPathFind::FindFile(const std::string& pattern) {
  Close();
  std::string folder, name;
  SplitPath(pattern, folder, name);
  m_root = folder.empty() ? std::string(".") : folder;
  // "*.*" stands for every entry here, while fnmatch would demand a dot in the name.
  m_pattern = (name.empty() || name == "*.*") ? std::string("*") : LiteralExceptWildcards(name);
  m_dir = ::opendir(m_root.c_str());
  if (!m_dir) return false;
  return FindNextFile();
}

bool CLongPathFind::FindNextFile() {
  if (!m_dir) return false;
  while (dirent* e = ::readdir(m_dir)) {
    // Without flags a wildcard also matches a leading dot, so "*" returns "." and ".." too;
    // callers filter them with IsDots.
    if (::fnmatch(m_pattern.c_str(), e->d_name, 0) == 0) {
      m_name = e->d_name;
      return true;
    }
  }
  m_name.clear();
  return false;
}

bool CLongPathFind::IsDirectory() const {
  return m_dir && !m_name.empty() && IsDirectoryLong(GetFilePath()) == 1;
}

std::string CLongPathFind::GetFilePath() const {
  return m_dir ? MakePath(m_root, m_name) : std::string();
}

void CLongPathFind::Close() {
  if (m_dir) ::closedir(m_dir);
  m_dir = nullptr;
  m_name.clear();
}

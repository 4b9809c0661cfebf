#include "support/TempDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/File.h"
#include "platform/Roots.h"

namespace qb::test {

TempDir::TempDir(const std::string& base) {
  std::string parent = base;
  if (parent.empty()) {
    std::string root = qb::platform::Root();
    parent = root.empty() ? "/tmp" : root + "/tmp";
  }
  qb::platform::MakeDirs(parent, 0755);
  std::string templ = parent + "/qbtest.XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed under " + parent);
  m_path = templ;
}

TempDir::~TempDir() { RemoveTree(m_path); }

namespace {

// Removes what the folder open as fd holds but its subfolders; the name of the first subfolder
// not in skip, or "" when none is left.
std::string EmptyOfFiles(int fd, const std::set<std::string>& skip) {
  DIR* dir = ::fdopendir(::dup(fd));
  if (!dir) return std::string();
  std::string folder;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || skip.count(name)) continue;
    if (::unlinkat(fd, name.c_str(), 0) != 0 && folder.empty()) folder = name;
  }
  ::closedir(dir);
  return folder;
}

}  // namespace

bool LetOthersPassThrough(const std::string& folder) {
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return false;
    if ((st.st_mode & 0011) != 0011 && ::chmod(at.c_str(), (st.st_mode & 07777) | 0011) != 0) return false;
    if (at == at.parent_path()) break;
  }
  return true;
}

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  if (::unlink(path.c_str()) == 0) return;
  // Level by level through descriptors, one open at a time: a tree deeper than a path can
  // name, or than the descriptors a process may hold, goes too. Links are removed, never
  // followed; what cannot be removed is left.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;            // the folders entered below path
  std::vector<std::set<std::string>> skips(1);  // per level, subfolders that would not go
  for (;;) {
    const std::string folder = EmptyOfFiles(fd, skips.back());
    if (!folder.empty()) {
      const int child = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        skips.back().insert(folder);
        continue;
      }
      ::close(fd);
      fd = child;
      names.push_back(folder);
      skips.emplace_back();
      continue;
    }
    if (names.empty()) break;
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (parent < 0) return;
    fd = parent;
    skips.pop_back();
    if (::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) skips.back().insert(names.back());
    names.pop_back();
  }
  ::close(fd);
  ::rmdir(path.c_str());
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace qb::test

// Path and file helpers on POSIX paths ("/" separates; no length limit applies). Those that
// take an Env ask its disk; the others ask the real one (Env::Default()).
// All functions are thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/Env.h"

// What GetFileStatusLong reports of a file.
struct CFileStatus {
  time_t m_ctime = 0;  // creation (birth) time, or the last-write time when unknown
  time_t m_atime = 0;
  time_t m_mtime = 0;
  uint64_t m_size = 0;
  uint8_t m_attribute = 0;  // low 7 attribute bits
  uint64_t m_links = 0;     // names the file has
};

// folder + "/" (unless empty or already ending in one) + name + "." (unless ext is empty or
// starts with one) + ext.
std::string MakePath(const std::string& folder, const std::string& name, const std::string& ext);
std::string MakePath(const std::string& folder, const std::string& name);

// Splits into folder (with its trailing "/"), name and extension (with its dot).
void SplitPath(const std::string& path, std::string& folder, std::string& name, std::string& ext);
// As above with the name followed by its extension.
void SplitPath(const std::string& path, std::string& folder, std::string& name);

// Appends "/" unless the path is empty or already ends in one.
void AddTrailingBackslash(std::string& path);
// Removes one trailing "/" unless the path is the root "/".
void RemoveTrailingBackslash(std::string& path);
// True for "/" (and the empty path), where the classic code tested for a drive root.
bool IsRootPath(const std::string& path);

// Attribute bits of the path (never following a link), or 0xFFFFFFFF when it cannot be
// examined or no path is given.
uint32_t GetFileAttributesLong(const std::string& path);
// 1 for an existing object that is none of folder, device, link or virtual.
int IsPlainFile(const std::string& path);
int IsPlainFile(qb::platform::Env& env, const std::string& path);
// 0 when the path (a link itself, never its target) is known to be missing; 1 otherwise,
// also when it cannot be examined (a folder on its way refuses the search, or is reached
// through a link that a user owns). Folders are reached as platform/UserFolder reaches them.
int PathFileExists(const std::string& path);
// 1 for an existing folder; a trailing "/" is allowed.
int IsDirectoryLong(const std::string& path);
int IsDirectory(const std::string& path);
// Deletes a plain file: 1 on success, 0 on failure; the file's mode is never changed. A
// missing path or one that is no plain file answers 1 at once, except a folder, which is
// never deleted here and answers 0 (errno EISDIR).
int DeleteFileLong(const std::string& path);
int DeleteFileLong(qb::platform::Env& env, const std::string& path);
// 0 for an empty path or one that is not found; otherwise fills status and returns 1. The
// folders on the way are reached as platform/UserFolder reaches them: a link that a user owns
// is never followed (0 then), so a folder swapped for a link shows nothing beyond it.
int GetFileStatusLong(const std::string& path, CFileStatus& status);
int GetFileStatusLong(qb::platform::Env& env, const std::string& path, CFileStatus& status);
// What GetFileStatusLong reports of the file named name (its last path component) whose
// statx (STATX_BASIC_STATS | STATX_BTIME) is sx.
void FileStatusFromStatx(const std::string& name, const struct statx& sx, CFileStatus& status);
// 1 for a mount point on a fixed, non-removable disk that is not attached through USB.
int IsFixedNonUsbVolume(const std::string& root);
inline int HasFlag(uint32_t value, uint32_t mask) { return (value & mask) != 0 ? 1 : 0; }

class CFileHelper {
 public:
  // Creates the folder and every missing parent; 1 when it exists at the end.
  static int CreateDir(const std::string& path);
};

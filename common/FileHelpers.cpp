/*
 * Joins and splits "/"-separated paths, and answers questions about files from attribute bits or a
 * statx result. The path functions work on the text alone and never touch the disk. Where a
 * function has a form with an Env and one without, the short form only passes Env::Default() on,
 * so a change belongs in the Env form. Results are 1 or 0, but 1 does not have the same meaning
 * everywhere: some functions also answer 1 when nothing was done or nothing could be learned.
 */
#include "common/FileHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileAttributes.h"
#include "platform/UserFolder.h"
#include "platform/Volumes.h"
#include "trace/Trace.h"

using qb::platform::kAttrDevice;
using qb::platform::kAttrDirectory;
using qb::platform::kAttrReparsePoint;
using qb::platform::kAttrVirtual;
using qb::platform::kInvalidAttributes;

// "/a", "b", "txt" and "/a/", "b", ".txt" both give "/a/b.txt". An empty folder adds no "/", so a
// relative name stays relative.
std::string MakePath(const std::string& folder, const std::string& name, const std::string& ext) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  if (!ext.empty()) {
    if (ext[0] != '.') path += '.';
    path += ext;
  }
  return path;
}

std::string MakePath(const std::string& folder, const std::string& name) {
  return MakePath(folder, name, "");
}

// The dot is looked for in the last component only: "/a.d/b" has no extension, "/a/b.tar.gz" gives
// "/a/", "b.tar" and ".gz", and ".profile" gives an empty name. folder is written before path is
// read again, so no output may be the same string as path.
void SplitPath(const std::string& path, std::string& folder, std::string& name, std::string& ext) {
  size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.find_last_of('.');
  if (dot == std::string::npos) {
    name = file;
    ext.clear();
  } else {
    name = file.substr(0, dot);
    ext = file.substr(dot);
  }
}

void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  std::string ext;
  SplitPath(path, folder, name, ext);
  name += ext;
}

void AddTrailingBackslash(std::string& path) {
  if (!path.empty() && path.back() != '/') path += '/';
}

void RemoveTrailingBackslash(std::string& path) {
  // IsRootPath is also true for the empty path, which keeps back() from being called on an empty
  // string.
  if (!IsRootPath(path) && path.back() == '/') path.pop_back();
}

bool IsRootPath(const std::string& path) { return path.empty() || path == "/"; }

uint32_t GetFileAttributesLong(const std::string& path) {
  return qb::platform::FileAttributesOf(path);
}

namespace {

// Whether attributes (of GetFileAttributesLong) are a plain file's.
bool IsPlainAttributes(uint32_t a) {
  return a != kInvalidAttributes && (a & (kAttrDirectory | kAttrDevice | kAttrReparsePoint | kAttrVirtual)) == 0;
}

}  // namespace

int IsPlainFile(const std::string& path) { return IsPlainFile(qb::platform::Env::Default(), path); }

int IsPlainFile(qb::platform::Env& env, const std::string& path) {
  return IsPlainAttributes(env.FileAttributesOf(path)) ? 1 : 0;
}

int PathFileExists(const std::string& path) {
  if (path.empty()) return 0;
  struct statx sx {};
  if (qb::platform::StatUserPath(path, sx, STATX_TYPE)) return 1;
  // Only these two errors prove that the path is missing. EACCES, for instance, answers 1, so an
  // unreadable path is not taken for a free one.
  return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

int IsDirectoryLong(const std::string& path) {
  uint32_t a = GetFileAttributesLong(path);
  // The invalid value has every bit set, the folder bit included, so without the first test a
  // missing path would pass as a folder.
  return a != kInvalidAttributes && (a & kAttrDirectory) != 0 ? 1 : 0;
}

int IsDirectory(const std::string& path) { return IsDirectoryLong(path); }

int DeleteFileLong(const std::string& path) { return DeleteFileLong(qb::platform::Env::Default(), path); }

int DeleteFileLong(qb::platform::Env& env, const std::string& path) {
  const uint32_t a = env.FileAttributesOf(path);
  if (a != kInvalidAttributes && (a & kAttrDirectory) != 0) {
    // No system call has failed at this point, so errno is set by hand for callers that report it.
    errno = EISDIR;
    return 0;
  }
  // A link or device also answers 1 and stays where it is, so 1 does not prove that the name is
  // gone.
  if (!IsPlainAttributes(a)) return 1;
  // A file's own mode never stops its removal here, so nothing is made writable and tried
  // again: a change of mode by path could reach through a link put there meanwhile.
  return env.RemoveFile(path) ? 1 : 0;
}

int GetFileStatusLong(const std::string& path, CFileStatus& status) {
  return GetFileStatusLong(qb::platform::Env::Default(), path, status);
}

int GetFileStatusLong(qb::platform::Env& env, const std::string& path, CFileStatus& status) {
  if (path.empty()) return 0;
  // Paths of users' folders: no link a user planted on the way is followed.
  struct statx sx {};
  if (!env.StatUserPath(path, sx, STATX_BASIC_STATS | STATX_BTIME)) return 0;
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Without a "/" the search gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  // "/a/b//" has become "/a/b" by now and gives "b".
  FileStatusFromStatx(name.substr(name.find_last_of('/') + 1), sx, status);
  return 1;
}

void FileStatusFromStatx(const std::string& name, const struct statx& sx, CFileStatus& status) {
  status.m_mtime = static_cast<time_t>(sx.stx_mtime.tv_sec);
  // A zero time counts as unknown and is replaced by the last-write time, which must therefore be
  // set first.
  status.m_atime = sx.stx_atime.tv_sec ? static_cast<time_t>(sx.stx_atime.tv_sec) : status.m_mtime;
  status.m_ctime = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec
                       ? static_cast<time_t>(sx.stx_btime.tv_sec)
                       : status.m_mtime;
  status.m_size = sx.stx_size;
  status.m_links = sx.stx_nlink;
  status.m_attribute =
      static_cast<uint8_t>(qb::platform::AttributesFromMode(sx.stx_mode, name) & 0x7F);
}

int IsFixedNonUsbVolume(const std::string& root) {
  qb::platform::MountInfo mount;
  if (!qb::platform::FindMountFor(root, mount)) return 0;
  if (qb::platform::IsRemoteFsType(mount.fsType)) return 0;
  return qb::platform::IsFixedNonUsbDevice(mount.devMajor, mount.devMinor) ? 1 : 0;
}

int CFileHelper::CreateDir(const std::string& path) {
  if (IsDirectoryLong(path)) return 1;
  std::string trimmed = path;
  RemoveTrailingBackslash(trimmed);
  size_t slash = trimmed.find_last_of('/');
  // Ends the recursion: a single relative name that is not yet a folder gives 0.
  if (IsRootPath(trimmed) || slash == std::string::npos) return 0;
  // Parents come first: for "/a/b/c" the calls go down to "/a", whose slash is at 0, and the
  // folders are made on the way back.
  if (slash > 0 && !CreateDir(trimmed.substr(0, slash))) return 0;
  if (::mkdir(trimmed.c_str(), 0755) != 0 && errno != EEXIST) {
    tbdprintf(TB_ERROR, "CFileHelper::CreateDir() ERROR errno=%d path=%s\n", errno, path.c_str());
  }
  // The disk has the last word: a folder made meanwhile by another process counts as success, a
  // plain file of that name does not.
  return IsDirectoryLong(trimmed);
}

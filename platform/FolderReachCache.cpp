/*
 * Judges a path by walking it folder by folder, with one routine, Walk, serving both the cached
 * and the uncached entry points. Find, Keep and Forget take m_lock only for the map itself; the
 * lookups, opens and judgements of a walk run without it. Shared ownership makes that work: a
 * folder swept, replaced or forgotten by one thread stays open for a walk that still holds it.
 */
#include "platform/FolderReachCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/UserAccess.h"

namespace qb::platform {

// A folder as a walk judged it: its descriptor (O_PATH), its status then, and what it allows
// others (OthersMayUse).
struct FolderReachCache::Folder {
  FileHandle fd;
  struct stat st {};
  int allows = -1;
};

namespace {

// A kept folder no walk took for this long is let go, looked for at most every kSweepMs.
constexpr uint64_t kIdleMs = 5000;
// This interval limits only the sweeps made by Find; Keep sweeps on each call.
constexpr uint64_t kSweepMs = 1000;

// The mode includes the file type, so a symbolic link put in a folder's place does not match.
// Adding or removing an entry also moves a folder's change time, which costs a new judgement but
// no wrong one.
bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// An empty function is replaced, so m_now can be called without a check.
FolderReachCache::FolderReachCache(std::function<int64_t()> nowSeconds)
    : m_now(nowSeconds ? std::move(nowSeconds) : std::function<int64_t()>(WallSeconds)) {}

FolderReachCache::~FolderReachCache() = default;

int FolderReachCache::Judge(int fd, const std::string& path) {
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0) return -1;
  return Judge(fd, opened, path);
}

int FolderReachCache::Judge(int fd, const struct stat& opened, const std::string& path) {
  // "/" alone is refused because the walk needs a last name to look up in a folder.
  if (fd < 0 || path.size() < 2 || path.front() != '/') return -1;
  bool usedKept = false;
  bool lost = false;
  return Walk(nullptr, fd, opened, path, usedKept, lost);
}

int FolderReachCache::OthersMayReachOpened(int fd, const std::string& path) {
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0) return -1;
  return OthersMayReachOpened(fd, opened, path);
}

int FolderReachCache::OthersMayReachOpened(int fd, const struct stat& opened, const std::string& path) {
  if (fd < 0 || path.size() < 2 || path.front() != '/') return -1;
  bool usedKept = false;
  bool lost = false;
  const int reach = Walk(this, fd, opened, path, usedKept, lost);
  // A walk that got to the file has its answer, even if that is -1, and one that took no kept
  // folder would gain nothing from a second try.
  if (!lost || !usedKept) return reach;
  // The way or the file lost after kept folders were taken: the walk again, as if none were.
  return Walk(nullptr, fd, opened, path, usedKept, lost);
}

int FolderReachCache::Walk(FolderReachCache* cache, int fd, const struct stat& opened, const std::string& path,
                           bool& usedKept, bool& lost) {
  usedKept = false;
  // Cleared only once the last name is matched to the opened file, so each early return counts as
  // lost.
  lost = true;
  int reach = 1;
  // A 0 is final, and a -1 replaces 1 but gives way to a later 0. The judgements 1, -1, 1, 0 give
  // 0, while 1, -1, 1 give -1.
  auto judge = [&reach](int may) {
    if (may == 0 || reach == 1) reach = may;
  };
  // The folder at prefix, named name in parent (none for "/"): the kept one when the name shows
  // it there as it was, else opened without following a link and judged.
  auto enter = [&](std::string_view prefix, const Folder* parent,
                   const std::string& name) -> std::shared_ptr<const Folder> {
    if (std::shared_ptr<const Folder> kept = cache ? cache->Find(prefix) : nullptr) {
      struct stat now {};
      const int at = parent ? parent->fd.Get() : AT_FDCWD;
      // The name is looked up anew because the kept descriptor would still show the old folder
      // after a rename put another in its place.
      if (::fstatat(at, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameStatus(now, kept->st)) {
        usedKept = true;
        return kept;
      }
      cache->Forget(prefix);
    }
    auto fresh = std::make_shared<Folder>();
    fresh->fd = parent ? FileHandle(::openat(parent->fd.Get(), name.c_str(),
                                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                       : OpenFile("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fresh->fd.IsOpen() || ::fstat(fresh->fd.Get(), &fresh->st) != 0 || !S_ISDIR(fresh->st.st_mode)) {
      return nullptr;
    }
    // Status and judgement both come from the descriptor just opened, so they describe one folder
    // even if the name is changed meanwhile.
    fresh->allows = OthersMayUse(fresh->fd.Get(), fresh->st);
    if (cache && cache->Settled(fresh->st)) cache->Keep(prefix, fresh);
    return fresh;
  };
  std::shared_ptr<const Folder> folder = enter("/", nullptr, "/");
  // For "/srv/data/f" the folders entered are "/", "/srv" and "/srv/data", and "f" is then looked
  // up in the last.
  for (size_t at = 1;;) {
    if (!folder) return -1;
    judge(folder->allows);
    const size_t end = path.find('/', at);
    const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // An empty name comes from a double or trailing slash. Refusing ".." keeps the walk going down
    // only, and each folder under a single key.
    if (name.empty() || name == "." || name == "..") return -1;
    if (end == std::string::npos) {
      // The file the walk reaches is the one opened, or nothing is known of its folders.
      struct stat last {};
      // Links are not followed here either, so a path ending in a link does not match the link's
      // target.
      if (::fstatat(folder->fd.Get(), name.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0 ||
          last.st_dev != opened.st_dev || last.st_ino != opened.st_ino) {
        return -1;
      }
      lost = false;
      judge(OthersMayUse(fd, opened));
      return reach;
    }
    // The old folder is released only after enter returns, so the parent's descriptor is open
    // while the name is looked up in it.
    folder = enter(std::string_view(path).substr(0, end), folder.get(), name);
    at = end + 1;
  }
}

// With a margin of 2 seconds, a folder changed at second 100 is settled from second 103 on. A
// change time in the future is not settled.
bool FolderReachCache::Settled(const struct stat& st) const {
  return static_cast<int64_t>(st.st_ctim.tv_sec) + kSettleSeconds < m_now();
}

std::shared_ptr<const FolderReachCache::Folder> FolderReachCache::Find(std::string_view path) {
  // Declared before the lock guard and so destroyed after it: the descriptors are closed once
  // m_lock is free.
  std::vector<std::shared_ptr<const Folder>> gone;
  std::lock_guard<std::mutex> hold(m_lock);
  const uint64_t now = MonotonicMs();
  if (now - m_lastSweepMs >= kSweepMs) {
    m_lastSweepMs = now;
    // Sweeping comes before the lookup, so a folder idle for too long is not revived by this call.
    SweepIdle(now, gone);
  }
  auto it = m_kept.find(path);
  if (it == m_kept.end()) return nullptr;
  it->second.lastUse = now;
  return it->second.folder;
}

void FolderReachCache::SweepIdle(uint64_t now, std::vector<std::shared_ptr<const Folder>>& gone) {
  for (auto it = m_kept.begin(); it != m_kept.end();) {
    if (now - it->second.lastUse < kIdleMs) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second.folder));
    it = m_kept.erase(it);
  }
}

void FolderReachCache::Keep(std::string_view path, std::shared_ptr<const Folder> folder) {
  // Closed outside the lock: the folders let go, once no walk holds them.
  std::vector<std::shared_ptr<const Folder>> gone;
  std::lock_guard<std::mutex> hold(m_lock);
  const uint64_t now = MonotonicMs();
  SweepIdle(now, gone);
  // Only a new path needs a place; replacing a kept one does not grow the map. The folder used
  // longest ago gives way.
  if (m_kept.size() >= kMostFolders && m_kept.find(path) == m_kept.end()) {
    auto oldest = m_kept.begin();
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    gone.push_back(std::move(oldest->second.folder));
    m_kept.erase(oldest);
  }
  auto [it, added] = m_kept.try_emplace(std::string(path));
  // Two walks may have opened the same folder at once; the later one replaces the earlier.
  if (!added) gone.push_back(std::move(it->second.folder));
  it->second = Kept{std::move(folder), now};
}

void FolderReachCache::Forget(std::string_view path) {
  std::shared_ptr<const Folder> gone;
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_kept.find(path);
  if (it == m_kept.end()) return;
  gone = std::move(it->second.folder);
  m_kept.erase(it);
}

void FolderReachCache::Clear() {
  std::map<std::string, Kept, std::less<>> gone;
  std::lock_guard<std::mutex> hold(m_lock);
  // Walks under way still hold their folders, and may keep new ones after this, so descriptors can
  // stay open until those walks end.
  gone.swap(m_kept);
}

// Does not renew the last use, so asking does not lengthen a folder's stay.
bool FolderReachCache::Keeps(std::string_view folder) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_kept.find(folder) != m_kept.end();
}

}  // namespace qb::platform

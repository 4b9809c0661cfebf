// Whether users other than the owners may reach and read a file held open, judged as
// OthersMayReachOpened (UserAccess.h) judges it, with what a walk learnt of each folder on the
// way kept for the files that follow in it: the folder's descriptor, its status (device,
// inode, owner, mode, change time) and what it allows others (OthersMayUse). Every walk still
// goes from "/" down one name at a time without following a link; a kept folder's judgement is
// taken only when its name, looked up in the folder above (itself taken so), shows the same
// folder with the same status. A rename or exchange, a new owner or mode, an ACL (which moves
// the change time) or a mount in the way is seen there, and the folder is judged again. The
// file itself is always judged afresh, found by its name in its folder and matched to the file
// held by device and inode; when that fails after kept folders were taken, the walk is made
// again without them. A folder changed less than kSettleSeconds ago is not kept: a change
// within the same clock tick could leave its change time as it was. That age is measured on
// the wall clock the kernel stamps change times with, never on an Env's clock. At most kMostFolders are
// kept, and none that no walk took for a few seconds; Clear lets them all go, so that their
// file systems can be unmounted. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

class FolderReachCache {
 public:
  static constexpr int64_t kSettleSeconds = 2;
  static constexpr size_t kMostFolders = 64;

  // nowSeconds: the wall clock that change times are settled against (WallSeconds unless
  // given).
  explicit FolderReachCache(std::function<int64_t()> nowSeconds = nullptr);
  ~FolderReachCache();
  FolderReachCache(const FolderReachCache&) = delete;
  FolderReachCache& operator=(const FolderReachCache&) = delete;

  // 1, 0 or -1 as OthersMayReachOpened gives for the file open on fd, opened by the absolute
  // path; opened is fd's status when the caller has it already.
  int OthersMayReachOpened(int fd, const std::string& path);
  int OthersMayReachOpened(int fd, const struct stat& opened, const std::string& path);
  // Lets every kept folder go.
  void Clear();
  // Whether the folder at the absolute path ("/" or without a trailing "/") is kept.
  bool Keeps(std::string_view folder) const;

  // The judgement with nothing kept or taken from a cache: OthersMayReachOpened of UserAccess.h.
  static int Judge(int fd, const std::string& path);
  static int Judge(int fd, const struct stat& opened, const std::string& path);

 private:
  struct Folder;
  struct Kept {
    std::shared_ptr<const Folder> folder;
    uint64_t lastUse = 0;
  };

  // One walk, taking kept folders when cache is given; usedKept tells whether it took one, lost
  // whether it could not follow the path down to the file opened.
  static int Walk(FolderReachCache* cache, int fd, const struct stat& opened, const std::string& path,
                  bool& usedKept, bool& lost);
  std::shared_ptr<const Folder> Find(std::string_view path);
  // Under m_lock: takes out the folders no walk took for a while.
  void SweepIdle(uint64_t now, std::vector<std::shared_ptr<const Folder>>& gone);
  void Keep(std::string_view path, std::shared_ptr<const Folder> folder);
  void Forget(std::string_view path);
  bool Settled(const struct stat& st) const;

  std::function<int64_t()> m_now;
  mutable std::mutex m_lock;
  std::map<std::string, Kept, std::less<>> m_kept;  // guarded by m_lock
  uint64_t m_lastSweepMs = 0;                        // guarded by m_lock
};

}  // namespace qb::platform

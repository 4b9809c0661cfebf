// A depth-first walk that reports, one at a time, the regular files under one folder or, for
// the whole machine, under every fixed, non-USB local disk mount. It never follows a
// symbolic link (to a folder or a file) and stays on local block file systems: below a folder
// it enters nested mounts of local disks only, and over the whole machine it walks each disk
// mount by itself without crossing into others. A folder (device and inode) is entered once
// per walk, so bind mounts that loop are walked once; folders the rules exclude, folders the
// caller walked already and the snapshot folder at the top of a mount are not entered; an
// unreadable folder, and an entry whose kind cannot be read, is traced and passed over. Only
// paths shorter than kMaxPathBytes (the system's PATH_MAX) are reported, and no folder that
// cannot hold one is entered; what is left out for its length is traced.
// However deep the tree, the walk holds a few descriptors only: the folder it started from
// stays open, and so does the innermost folder; a folder the walk goes below is read to its
// end and closed, and its later subfolders are opened by their path below the start without
// following any link.
// Not thread-safe: one walker belongs to the scan thread.
#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/DirectoryReader.h"

class CRuleMgr;
struct CFileStatus;

class CSystemScanner {
 public:
  CSystemScanner();
  ~CSystemScanner();
  CSystemScanner(const CSystemScanner&) = delete;
  CSystemScanner& operator=(const CSystemScanner&) = delete;

  // Starts a walk of root, or of every fixed disk when root is null. ruleMgr (not owned;
  // null: no folder is skipped by the rules) must outlive the walk or be cleared first.
  void Init(CRuleMgr* ruleMgr, const char* root);
  void SetRuleMgr(CRuleMgr* ruleMgr) { m_pRuleMgr = ruleMgr; }
  // Folders (each ending with "/") the walk does not enter because they were walked already.
  void SetWalkedFolders(const std::vector<std::string>& folders) {
    m_walkedFolders = std::set<std::string>(folders.begin(), folders.end());
  }

  // Files whose paths are this many bytes or longer are not reported: no program can open
  // them by their path.
  static constexpr size_t kMaxPathBytes = PATH_MAX;

  // 1 with the full path of the next regular file in out; 0 (out empty) when the walk is
  // over or was never started.
  int GetNextItem(std::string& out);
  // The status of path when it is the file GetNextItem reported last and its folder is still
  // open for the walk: read through that folder's descriptor, which no link on the way led
  // to, the file itself never followed. False (nothing read) otherwise, or when it cannot be
  // read so; the caller then reads it by its path.
  bool StatLastItem(const std::string& path, CFileStatus& status) const;

 private:
  // One folder of the walk. The innermost folder is read as the walk goes; before the walk
  // enters a subfolder, what is left of the folder is read into entries and it is closed.
  struct Frame {
    std::string path;      // ends with "/"
    std::string relative;  // below the start of the walk, ending with "/"; empty for the start
    uint64_t mountId = 0;
    bool mountTop = false;  // the folder is the top of its mount
    std::unique_ptr<qb::platform::DirectoryReader> reader;  // while it is innermost
    std::vector<std::pair<std::string, qb::platform::DirEntryKind>> entries;
    size_t next = 0;  // the entry to look at next
  };

  // The next entry of the frame; false when it has none left.
  bool NextEntry(Frame& frame, std::string& name, qb::platform::DirEntryKind& kind);
  // Reads the rest of the frame's folder and closes it.
  void Park(Frame& frame);
  // An entry the walk passes over because what it is could not be read.
  static void TraceUnknownEntry(const Frame& frame, const std::string& name, int error);
  // Reads the mount table; returns the mount points of the fixed, non-USB disks.
  std::vector<std::string> LoadMounts();
  // Whether the mount of that id is on a local disk; a mount made since the table was read
  // makes it read again.
  bool IsLocalDiskMount(uint64_t mountId);
  // Opens a folder and pushes it on the walk; false when it is not entered.
  bool PushRoot(const std::string& path);
  bool PushChild(Frame& parent, const std::string& name);
  // Pushes the frame with its open folder; false when that was walked already.
  bool Enter(std::unique_ptr<Frame> frame, std::unique_ptr<qb::platform::DirectoryReader> reader);
  // Starts the walk of the next disk; false when none is left.
  bool NextDrive();

  CRuleMgr* m_pRuleMgr = nullptr;
  int m_bInitialized = 0;
  bool m_bAllDrives = false;
  std::deque<std::string> m_drives;                   // disk mounts still to walk
  qb::platform::DirectoryReader m_start;             // the folder the current walk began at
  std::vector<std::unique_ptr<Frame>> m_stack;        // innermost last
  std::set<std::pair<uint64_t, uint64_t>> m_entered;  // device and inode of every folder
  std::set<uint64_t> m_knownMounts;                   // ids of every mount in the table
  std::set<uint64_t> m_diskMounts;                    // ids of the local disk mounts
  std::set<std::string> m_walkedFolders;              // not entered
  // The last file reported, when it came from the innermost folder's open reader.
  const qb::platform::DirectoryReader* m_lastItemFrom = nullptr;
  std::string m_lastItemName;
};

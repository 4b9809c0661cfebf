// One node of the catalogue tree: the root, a directory or a file, with a file's backup state,
// from which the line that the catalogue file holds for it is made.
// Reference counted: a new item has one reference, a directory's child list holds one
// reference to each child, and every operation that hands an item out adds one. Not
// thread-safe: the owning CFileList's lock guards every field, also when a caller changes an
// item it holds (take CFileList::GetLock around such calls).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/CChildIndex.h"
#include "common/CBaseRefCountObj.h"
#include "platform/Guid.h"

struct CFileStatus;

// One remembered state of a file.
struct CFileItemHistoryEntry {
  int64_t m_nSize = 0;
  int64_t m_nModTime = 0;     // last-write time, seconds since 1970-01-01 UTC
  // Attribute bits masked with 0x7F; a backed-up version's may carry its POSIX mode above
  // them (platform/FileAttributes ModeOfAttributes).
  int32_t m_nAttributes = 0;
  // The uid that owned a version this machine backed up, recorded by the service when the
  // backup completed; -1 when nothing is recorded (the current state, a server's listing).
  int32_t m_nOwnerUid = -1;
  // Recorded with the owner: the gid that owned the version (-1 unknown), whether any user
  // could search every folder above it (1 yes, 0 no, -1 unknown) and the version number its
  // upload gave it at the server (0 unknown).
  int32_t m_nOwnerGid = -1;
  int32_t m_nOthersReach = -1;
  int64_t m_nVersion = 0;
};

// Backup state of a file; the status query adds "not in the catalogue" and "failed".
enum FileItemStatus : int32_t {
  kFileNotInList = 0,
  kFilePending = 1,
  kFileBackedUp = 2,
  kFileFailed = 3,
};

// Deleted flags: the file was deleted, and by the rules.
constexpr int32_t kDeleted = 1;
constexpr int32_t kDeletedByRules = 2;

constexpr int32_t kMaxHistoryEntries = 30;

// Who asked for a file's restore: the local user's uid (-1 when unknown) and the folder a
// target that cannot be used falls back to (ending with "/"; empty when there is none).
struct CRestoreRequester {
  int32_t uid = -1;
  std::string folder;
  bool IsKnown() const { return uid >= 0 && !folder.empty(); }
};

// Counted like CBaseRefCountObj, but without its virtual table: no class derives from an
// item, and the word is paid once per file of the catalogue.
class CFileItem {
 public:
  using ChildList = std::vector<CRefPtr<CFileItem>>;

  ~CFileItem();
  CFileItem(const CFileItem&) = delete;
  CFileItem& operator=(const CFileItem&) = delete;
  // Items are made only by NewForPath and the like, with their name in the same block, which
  // comes from CSmallBlocks::Items() unless it is too long for it.
  static void operator delete(CFileItem* item, std::destroying_delete_t);

  void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t GetRefCount() const { return m_refCount.load(std::memory_order_relaxed); }

  // An item named from a path, below parent: "" makes the root, a path ending in "/" a
  // directory (the top directory "/" keeps that name, any other is named by its last
  // component and "/"), any other path a file named by its last component. Unless noStatus
  // is set, a file's size, last-write time and attributes are read from disk, or taken from
  // known when the caller has just read them. loading keeps a file's line to the name alone
  // until SetLoading(false).
  static CRefPtr<CFileItem> NewForPath(const std::string& path, bool noStatus, CFileItem* parent,
                                       bool loading = false, const CFileStatus* known = nullptr);

  // Adds a file below this directory, creating the directories on the way. An existing
  // file of that path is returned instead (existed set to 1), and its deleted flags are
  // cleared; with noStatus clear a new file's status is read from disk, unless known holds the
  // status the caller has just read. Returns the file with a reference, or null.
  CRefPtr<CFileItem> AddChild(const std::string& path, bool noStatus, int& existed,
                              const CFileStatus* known = nullptr);
  // Appends a new file child named from fullPath (no status read); null when this directory
  // already holds a child of that name. loading keeps the line to the name alone until
  // SetLoading(false).
  CRefPtr<CFileItem> AddChildFile(const std::string& fullPath, bool loading);
  // While loading is set the line is the name alone; clearing it marks the line changed.
  void SetLoading(bool loading);
  // Appends a new directory child named from fullPath (which ends with "/"); null when this
  // directory already holds a child of that name.
  CRefPtr<CFileItem> AddChildDir(const std::string& fullPath);
  // The item of a full path at or below this directory: the directory itself for its own
  // path, a directory for a path ending in "/", otherwise a file. With unlink set a found
  // file is taken out of the child list and handed over with the list's reference.
  CRefPtr<CFileItem> FindChild(const std::string& path, bool unlink);

  // Prepends the names from this item up to the root to text.
  void ConstructPath(std::string& text) const;
  void GetFullPath(std::string& text) const;
  std::string GetFullPath() const;
  std::string GetName() const;

  bool IsDirectory() const { return m_bIsDirectory; }
  bool IsFile() const { return !m_bIsDirectory; }
  bool IsRoot() const { return m_bIsRoot; }
  CFileItem* GetParent() const { return m_pParent; }
  // A directory's children in insertion order (empty for a file).
  const ChildList& GetChildren() const;

  // A file's status; for a directory 1 when any file below is pending, else 2 when any is
  // backed up, else 0.
  int32_t GetStatus() const;
  // A file's changed-line mark; for a directory whether any file below has one.
  bool IsDirty() const;
  // Marks a file's line changed: call after setting a saved field to a new value (the line is
  // made from the fields when it is written, so a save writes what the fields hold).
  void UpdateLine();
  // A file's line, without its line end and without the restore request, which
  // AppendRestoreFields gives (a request's texts are held once, not again in every line).
  std::string GetLine() const;
  void AppendLine(std::string& line) const;
  // The line with nextBackupTime in place of the file's own next backup time.
  void AppendLine(std::string& line, int64_t nextBackupTime) const;
  // Appends the restore request's fields as the file line ends with them ("" when no
  // restore is requested).
  void AppendRestoreFields(std::string& line) const;
  bool IsLineChanged() const { return m_bLineChanged; }

  int64_t GetSize() const { return m_nSize; }
  int64_t GetModTime() const { return m_nModTime; }
  int32_t GetAttributes() const { return m_nAttributes; }
  int32_t GetHistoryCount() const { return m_nHistoryCount; }
  // Entry i (0 is the current state); a zeroed entry outside the count.
  CFileItemHistoryEntry GetHistory(int32_t i) const;
  // The account that owned entry i's version when it was backed up, as a restore listing
  // names it; "" when none is recorded.
  std::string GetHistoryOwner(int32_t i) const;
  // The owners of the entries in order (fewer than the entries leave the rest unrecorded);
  // marks the line changed.
  void SetHistoryOwners(std::vector<std::string> owners);
  // Puts a version this machine backed up, with its owner's uid, at entry 1, before the
  // versions recorded earlier; the oldest entry goes when all are in use. A version equal to
  // entry 1 is not recorded twice. Marks the line changed.
  void RecordBackedUpVersion(const CFileItemHistoryEntry& version);
  // Forgets every recorded owner (for versions whose record did not come from this machine).
  void ForgetRecordedOwners();
  int64_t GetBackedUpSize() const { return m_nBackedUpSize; }
  int32_t GetDeletedFlags() const { return DeletedValue(); }
  bool IsInProgress() const { return m_bInProgress; }
  int64_t GetLastTime() const { return m_LastTime; }
  int64_t GetNextBackupTime() const { return m_NextBackupTime; }
  int32_t GetFailCount() const { return m_pExtra ? m_pExtra->failCount : 0; }
  int32_t GetTotalFailCount() const { return m_pExtra ? m_pExtra->totalFailCount : 0; }
  int32_t GetFailCode() const;
  int32_t GetNativeError() const;
  int32_t GetLastCode() const { return GetFailCode(); }
  int32_t GetLastOsError() const { return GetNativeError(); }
  bool IsForceBackup() const { return m_bForceBackup; }
  bool IsRestore() const { return m_bRestore; }
  // The last-write time of the version asked for; 0 for the newest.
  int64_t GetRestoreLastWriteTime() const;
  // The target the restore was asked for.
  std::string GetRestorePath() const;
  // Where the target was placed instead (under the fallback folder), or "" when it was not.
  std::string GetRestorePlaced() const;
  // Where the file is restored to: the placed target when there is one, else the target.
  std::string GetRestoreDestination() const;
  CRestoreRequester GetRestoreRequester() const;
  // Whether the file was restored or given up since the listing was loaded (not saved).
  bool IsRestoreDone() const { return m_bRestoreDone; }
  // The id of the job that carries the file while it is in progress (zero otherwise).
  const qb::platform::GuidBytes& GetJobId() const;

  // Setters of saved fields; each marks the line changed when the value changes. A size below -1 (unknown) is stored as
  // -1, so a saved line always loads again.
  void SetSize(int64_t size);
  void SetModTime(int64_t time);
  void SetBackedUpSize(int64_t size);
  void SetStatus(int32_t status);
  void SetDeletedFlags(int32_t flags);
  void SetLastTime(int64_t time);
  void SetInProgress(bool inProgress);
  // Setters that leave the line alone.
  void SetForceBackup(bool force);
  void SetRestoreTarget(const std::string& target);
  void SetRestorePath(const std::string& target) { SetRestoreTarget(target); }
  // Sets the placed target ("" for none); a requested restore's line changes with it.
  void SetRestorePlaced(const std::string& placed);
  // Kept while the file is in progress (a job that already ended leaves nothing to keep).
  void SetJobId(const qb::platform::GuidBytes& id);

  // Zeroes the failure count, code and error of a file, or of every file below a directory.
  void ResetFailedCount();

  // Collectors of the tray program's list views, in tree order (a directory before its
  // children, the children in list order). The items are appended without a reference, so
  // the list is valid only while the catalogue holds them; call under the catalogue's lock.
  // CollectFolders adds this directory (unless it is the root) and every directory below it;
  // CollectFiles every file at or below this item.
  void CollectFolders(std::vector<CFileItem*>& list);
  void CollectFiles(std::vector<CFileItem*>& list);
  // out = the full path; a file's is cut to its folder (ending with "/"). Returns 0.
  int GetFolderPath(std::string& out) const;

  // Marks files for restore. path names a folder when it ends with "/": every file below it
  // is marked with a target derived from target and its place under the folder (its own path
  // when target equals path). Otherwise the file of that path is marked with target and the
  // last-write time of the version asked for (0 for the newest). A target that is not absolute or would hold an empty, "." or ".." component is
  // refused. Each marked file keeps requester; a file already marked for another known
  // requester keeps its own request (and *kept, when given, grows by one). count and bytes
  // grow by the files marked. With mayReach, a file is marked only when mayReach answers true
  // for its folder (ending with "/"): the others are left as if the list did not hold them.
  using FolderReach = std::function<bool(const std::string& folder)>;
  void MarkForRestore(const std::string& path, const std::string& target, int64_t lastWriteTime,
                      int32_t& count, int64_t& bytes, const CRestoreRequester& requester = {},
                      int32_t* kept = nullptr, const FolderReach& mayReach = nullptr);
  // Ends the restore request; the last time becomes now (the list's clock's seconds) when
  // restored (or given up), else 0. Without now, the machine's wall clock is asked.
  void ClearRestore(bool restored, int64_t now);
  void ClearRestore(bool restored);

 private:
  friend class CFileList;

  // What the files of one restore request that lie in one folder have in common.
  struct RestoreShared {
    CRestoreRequester requester;
    std::string targetFolder;  // the folder of their targets, ending with "/"
  };

 public:
  // Hands out the shared part of the requests set one after another (while files are marked
  // or a catalogue is read): one equal to the last is the last. A reader of many lines keeps
  // one for them all.
  class RestoreShares {
   public:
    std::shared_ptr<const RestoreShared> Share(const CRestoreRequester& requester, std::string_view targetFolder);

   private:
    std::shared_ptr<const RestoreShared> m_last;
  };

 private:
  // A file's restore request (the last-write time asked for stays after the request ends).
  // Saved as the line's restore part while the file's m_bRestore is set; in memory only after.
  struct RestoreRequest {
    std::shared_ptr<const RestoreShared> shared;  // the requester and the target's folder
    std::unique_ptr<std::string> targetName;  // null when the target has the file's own name
    std::unique_ptr<std::string> placed;      // null when the target was not placed elsewhere
    int64_t lastWriteTime = 0;

    void CopyFrom(const RestoreRequest& other);
  };

  // A directory's own fields; in memory only, but for the children, saved as the lines
  // between the folder's brackets.
  struct Folder {
    ChildList children;
    std::unique_ptr<CChildIndex> index;  // the children by name, once there are many
    // The lines that a load could not read, as they stood (a folder's block as one piece, its
    // lines joined by CR LF); copies for the user programs carry them on.
    std::vector<std::string> unreadable;
    // The root's, while the catalogue's backup search rests (CFileList::GetNextBackupJob):
    // the files that changed since in a way that may make them due.
    std::unique_ptr<ChildList> woken;
  };

  // The compact form of earlier entries (EncodeEarlier): its first byte is the block's length
  // when the block came from CSmallBlocks, 0 when it came from new[].
  struct HistoryDeleter {
    void operator()(uint8_t* bytes) const;
  };
  using HistoryBytes = std::unique_ptr<uint8_t[], HistoryDeleter>;

  // Fields that few items need at once: a directory's own, the owners a listing names, the
  // restore request, failures, a line read in another form and the job of a file in
  // progress. History entries past the first, which every file this machine backed up holds,
  // are a small block of their own that needs no Extra (ExtraSlot).
  struct Extra {
    // Memory: a folder's children are saved as its bracket's lines; the lines a load could not
    // read go only into the copies for the user programs.
    std::unique_ptr<Folder> folder;
    // Saved: the owners of entries 0 .., as far as recorded: each in its line form and ended by
    // "|" (one text, which a short one fits into without a block of its own).
    std::string historyOwners;
    std::unique_ptr<RestoreRequest> restore;  // saved while requested (the line's restore part)
    int32_t failCode = 0;     // saved
    int32_t nativeError = 0;  // saved
    // Memory: failed backups since the count was reset, and since the last backup.
    int32_t failCount = 0;
    int32_t totalFailCount = 0;
    std::unique_ptr<std::string> detachedPath;  // memory: the full path of an item taken out of its tree
    // Memory: the line as a load read it (without the restore fields), kept only where it is
    // not the form the fields make, so that an unchanged file is written back byte for byte; a
    // change of the file drops it.
    std::unique_ptr<std::string> readLine;
    qb::platform::GuidBytes jobId{};  // memory: while in progress
    // Saved: history entries 1 .. count-1 (see ExtraSlot).
    HistoryBytes history;
    // Saved: a status and deleted flags that the item's few bits cannot hold (a line read with
    // other numbers), held while the item's m_bOddState is set.
    int32_t oddStatus = 0;
    int32_t oddDeleted = 0;
    bool oddState = false;

    // Whether it holds nothing but the history.
    bool IsEmpty() const;
  };

  // The extra fields and the earlier history entries in one word, as most items need the
  // history alone: it points to an Extra (low bit set), which then holds the history, or to
  // the history's compact form, or is null. Used like a pointer to the Extra.
  class ExtraSlot {
   public:
    ExtraSlot() = default;
    ~ExtraSlot();
    ExtraSlot(const ExtraSlot&) = delete;
    ExtraSlot& operator=(const ExtraSlot&) = delete;

    explicit operator bool() const { return (m_word & 1) != 0; }
    Extra* get() const { return (m_word & 1) != 0 ? reinterpret_cast<Extra*>(m_word - 1) : nullptr; }
    Extra* operator->() const { return get(); }
    // Makes the Extra, taking the history in, when there is none.
    Extra& Make();
    // Frees the Extra; the history stays.
    void reset();
    // The earlier entries' compact form (EncodeEarlier), or null.
    const uint8_t* History() const;
    void SetHistory(HistoryBytes bytes);

   private:
    uintptr_t m_word = 0;
  };

  // Sizes below -1 (unknown) are stored as -1.
  static int64_t SaneSize(int64_t size) { return size < -1 ? -1 : size; }

  Extra& GetExtra();
  // Frees the extra block once it holds nothing.
  void DropEmptyExtra();
  static std::string PackOwners(const std::vector<std::string>& owners);
  static std::vector<std::string> UnpackOwners(std::string_view packed);
  // Sets the request's requester and target, what is shared through shares.
  void AssignRestore(RestoreRequest& restore, const CRestoreRequester& requester, std::string_view target,
                     RestoreShares& shares) const;
  std::string RestoreTarget(const RestoreRequest& restore) const;
  // MarkForRestore with the shared parts of the request handed out by shares.
  void MarkForRestoreWith(const std::string& path, const std::string& target, int64_t lastWriteTime,
                          int32_t& count, int64_t& bytes, const CRestoreRequester& requester, int32_t* kept,
                          const FolderReach& mayReach, RestoreShares& shares);
  // The restore request, null when there never was one; GetRestore makes it.
  const RestoreRequest* FindRestore() const { return m_pExtra ? m_pExtra->restore.get() : nullptr; }
  RestoreRequest& GetRestore();
  // A directory's fields, null for a file; GetFolder makes them.
  Folder* FindFolder() const { return m_pExtra ? m_pExtra->folder.get() : nullptr; }
  Folder& GetFolder();
  // Every field zero or empty, except one history entry and status pending; the name follows
  // the item in its block (operator new with its bytes).
  CFileItem();
  struct TextBytes {
    size_t count;
  };
  static void* operator new(size_t size, TextBytes text);
  static void operator delete(void* item, TextBytes text);
  // A new item named text (a directory's name, or a file's name escaped).
  static CRefPtr<CFileItem> NewNamed(std::string_view text);
  // What path says of an item named from it (NewForPath): its parent, its kind and a file's
  // status.
  void SetPath(const std::string& path, bool noStatus, CFileItem* parent, const CFileStatus* known);
  // The name, NUL-terminated, in the bytes that follow the item.
  char* Text() { return reinterpret_cast<char*>(this + 1); }
  const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
  static CRefPtr<CFileItem> NewDirectory(std::string_view name);
  static CRefPtr<CFileItem> NewFile(std::string_view escapedName);
  // Keeps the full path and drops the parent pointer: the item leaves its tree but stays
  // usable by whoever holds it.
  void Detach();
  void AppendChild(CRefPtr<CFileItem> child);
  CRefPtr<CFileItem> UnlinkChild(CFileItem* child);
  // The directory child named name (which ends with "/"), or null.
  CFileItem* FindChildDir(std::string_view name) const;
  // The file child named name, or null.
  CFileItem* FindChildFile(std::string_view name) const;
  // The child of either kind whose name (a directory's ends with "/") is name, or null.
  CFileItem* FindChildNamed(std::string_view name) const;
  // Whether the children are found through an index (a directory with many of them).
  bool HasChildIndex() const { return FindFolder() && FindFolder()->index; }
  // The hash of the item's plain name, as its parent's index files it.
  uint32_t NameHash() const;
  // A file's name as it stands in its line (escaped).
  std::string_view EscapedName() const;
  bool NameEquals(std::string_view name) const;
  // ownEscapedForm: name holds none of the characters that escaping changes (IsOwnEscapedForm).
  bool NameEquals(std::string_view name, bool ownEscapedForm) const;
  static bool IsOwnEscapedForm(std::string_view name);
  // Hands a file whose backup state changed to its root's list while the backup search rests.
  void WakeBackupSearch();
  void SetFailure(int32_t code, int32_t nativeError);
  void SetFailCounts(int32_t count, int32_t total);
  void SetHistory(int32_t count, const CFileItemHistoryEntry* entries);
  // Entries 1 .. count-1 become the n entries given (count stays as it is).
  void SetEarlierEntries(const CFileItemHistoryEntry* entries, size_t n);
  // Entries 1 .. count-1 into out (room for kMaxHistoryEntries - 1); returns how many.
  size_t GetEarlierEntries(CFileItemHistoryEntry* out) const;
  // The compact form of earlier entries: a byte that says where the block came from, then
  // every field of each entry in turn as a variable-length number (seven bits a byte, the sign
  // folded into the lowest bit), so that the one entry that a backed-up file holds takes a few
  // pooled bytes instead of a whole entry's.
  static HistoryBytes EncodeEarlier(const CFileItemHistoryEntry* entries, size_t n);
  static void DecodeEarlier(const uint8_t* bytes, size_t n, CFileItemHistoryEntry* out);
  // Takes in the versions of other, a second entry of this file's name: the history holds
  // both items' entries (with their owners), newest first, as many as it can; the other
  // saved fields come from the item whose newest entry is the newer. Marks the line changed.
  void MergeVersions(const CFileItem& other);
  // The saved status and deleted flags, kept in a few bits (in the Extra when they do not fit).
  int32_t StatusValue() const { return m_bOddState ? m_pExtra->oddStatus : m_nStatusBits; }
  int32_t DeletedValue() const { return m_bOddState ? m_pExtra->oddDeleted : m_nDeletedBits; }
  void StoreState(int32_t status, int32_t deleted);

  // Each field says whether the file's line saves it ("saved") or it lives in memory only
  // ("memory"): a load gives a memory field its initial value. A folder's name and its place
  // in the tree are saved as the file's brackets.
  std::atomic<int32_t> m_refCount{1};  // memory
  uint8_t m_nHistoryCount = 1;         // saved
  // Set when the item is made and only read after; a byte of their own, so threads that
  // read an item's path never share a memory location with the flags below, which change
  // under the list's lock. Saved as the tree's shape.
  bool m_bIsDirectory : 1 = false;
  bool m_bIsRoot : 1 = false;
  // The item's block in the pool's 8-byte units; 0 when it came from operator new. Memory.
  uint8_t m_nBlockUnits : 6 = 0;
  bool : 0;
  bool m_bLineChanged : 1 = false;   // memory: the line changed since the last save
  bool m_bLoading : 1 = false;       // memory
  bool m_bInProgress : 1 = false;    // saved
  bool m_bRestore : 1 = false;       // saved: the line has its restore part
  bool m_bScanVisited : 1 = false;   // memory
  bool m_bOffered : 1 = false;       // memory
  bool m_bForceBackup : 1 = false;   // memory
  bool m_bRestoreDone : 1 = false;   // memory
  uint8_t m_nStatusBits : 2 = kFilePending;  // saved
  uint8_t m_nDeletedBits : 2 = 0;            // saved
  bool m_bOddState : 1 = false;  // memory: the status and deleted flags (saved) are the Extra's
  bool m_bChangedInProgress : 1 = false;  // memory: changed since its job took it
  CFileItem* m_pParent = nullptr;  // not a counted reference; null for the root and detached items
  // The extra fields and history entries 1 .. count-1 (as many as the count says); each of
  // its fields says whether it is saved.
  ExtraSlot m_pExtra;
  int64_t m_nSize = 0;             // saved (history entry 0)
  int64_t m_nModTime = 0;          // saved (history entry 0)
  int64_t m_nBackedUpSize = 0;     // saved
  int64_t m_LastTime = 0;          // saved
  int64_t m_NextBackupTime = 0;    // saved
  int32_t m_nAttributes = 0;       // saved (history entry 0)
  uint32_t m_nIndexInParent = 0;   // memory: position in the parent's child list
};

// A small filter manager for a file filter: registration with a table of pre- and
// post-operation callbacks, volumes to attach, per-open contexts with a cleanup callback,
// name, information and requester queries, and one event thread ("QBMonEvents") that turns
// each file-system event into the operations the callbacks know.
//
// The events come from a FilterSystem (fanotify on a real machine, FanotifyFilterSystem; a
// test's own otherwise). An event may hold several operations the kernel merged; they run in
// the order open, create, link count change, write, attribute change, close, delete, delete
// of the object itself:
//   create               a create with the result "created" on a new open of the requester;
//                        after a link count change of that object by that process, a hard
//                        link on the requester's open, if any, then a create with the result
//                        "created" under the new name on an open made for it alone, with no
//                        close (the object's first link names an anonymous file: a creation)
//   write                a write of the whole file on the requester's open, then a write on
//                        the stream's own file object
//   attribute change     a set of basic information, with the last-write time when a regular
//                        file's may have moved and the requester's open did not write it
//   close                the close of the requester's open; when a write open wrote nothing
//                        the kernel saw but the file's modification time moved on, the open
//                        wrote through a shared mapping: its close shows a section and a
//                        stream write follows it
//   rename               a set of rename information, the new name visible to the callbacks
//   delete               a set of delete disposition and a close
//   delete of the object the close of the stream's own file object
// Opens are kept per (process, object), at most kMaxFilterOpens (the oldest is closed). An
// attribute change that leaves the last-write time, by a process that holds no open of the
// object, changes nothing; a rename, a delete or a last-write time set by one
// runs on an open made for it alone, which a rename or a time set ends without a close (no
// file was opened) and a delete with one (its close reports the delete).
// Names come from the entry an event reports, with folder paths cached; a folder that cannot
// be named leaves the open without a name. A folder several mounts show is named through the
// one that puts it in the scope, when one does.
//
// With a scope set, an event on an entry outside it is dropped before any open, context or
// examination is made (the folder names stay up to date), unless the object has an open in
// the table or the event writes a regular file that has other names (which may lie in the
// scope). Renames count when either name lies in the scope; unnamed entries always count.
// The folder of a dropped event is then left out by the system itself, when it can and no
// name of the folder lies in the scope or above it: its events are no longer even queued.
// Every folder is reported again when the scope or the mounts change, when a folder comes
// into the scope or above it, when a file gets a further name (which might lie in a folder
// left out) and when a file with other names moves into a folder left out; should that happen
// over and over, folders are left out only later. A write to such a file may have come before
// and been left out by the system: the file is reported as written (set end of file), under
// a name the system gives it, or its new name. A folder a new mount shows in the scope is
// reported as renamed onto its own name, as a folder moved in would be.
//
// Thread-safety: DeliverEvent and RunOperation run on one thread at a time (the event thread
// once filtering started); contexts are reference counted and may be released on any thread;
// AttachVolume and ListVolumes may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/FilterEvent.h"
#include "platform/StoppableThread.h"
#include "platform/Sync.h"

namespace qb::platform {

// What a file-system object looked like when it was examined (times in nanoseconds since the
// epoch).
struct FilterObjectInfo {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t nlink = 1;
  int64_t accessNs = 0;
  int64_t modifyNs = 0;
  int64_t changeNs = 0;
  std::optional<int64_t> birthNs;
};

// What the filter manager needs of the system.
class FilterSystem {
 public:
  virtual ~FilterSystem() = default;
  // Opens the event source; 0 or an errno value.
  virtual int Open() = 0;
  // Waits until events come or stop is set, and appends them. False when the source broke.
  virtual bool WaitEvents(Event& stop, std::vector<FilterEvent>& out) = 0;
  // Attaches to the file system that holds the mount at path: a FilterPortEnvelope status.
  virtual int32_t AttachVolume(const std::string& path) = 0;
  virtual std::vector<std::string> Volumes() = 0;
  // The absolute path of a folder now; false when it cannot be named.
  virtual bool FolderPath(const FilterObjectId& folder, std::string& path) = 0;
  // Every absolute path of a folder now (one per mount that shows it), the closest mount's
  // first; false when it cannot be named.
  virtual bool FolderNames(const FilterObjectId& folder, std::vector<std::string>& names) {
    names.resize(1);
    return FolderPath(folder, names[0]);
  }
  // The same for any object; a file with several names is named by one of them. False when
  // it cannot be named.
  virtual bool ObjectNames(const FilterObjectId& object, std::vector<std::string>& names) {
    static_cast<void>(object);
    names.clear();
    return false;
  }
  virtual bool QueryObject(const FilterObjectId& object, FilterObjectInfo& info) = 0;
  // Stops reporting what happens to the entries of a folder (creations, deletions, writes,
  // attribute changes; renames still come, and so do the folder's own removal and what is
  // not told apart by folder, such as link count changes), unless, when lookThrough, the
  // folder holds a regular file with other names (a write through this one may change a file
  // elsewhere) or more entries than are looked through. True once it is so.
  virtual bool IgnoreFolder(const FilterObjectId& folder, bool lookThrough) {
    static_cast<void>(folder);
    static_cast<void>(lookThrough);
    return false;
  }
  // The mount points (without a trailing "/") of disk file systems it is not attached to.
  virtual std::vector<std::string> UnattachedDiskMounts() { return {}; }
  // The folder a mount point shows, on a file system it is attached to; false when it cannot
  // be had.
  virtual bool MountedObject(const std::string& point, FilterObjectId& object) {
    static_cast<void>(point);
    static_cast<void>(object);
    return false;
  }
  // Whether process pid holds object open for writing now, so that a close will report its
  // write (a write without such an open is a cut by its path); the look-up costs little and
  // the same whatever the process holds. True when the object is gone; false when it cannot
  // be told. A system that cannot look (this default) takes every write as made through one.
  virtual bool ProcessHoldsForWriting(int32_t pid, const FilterObjectId& object) {
    static_cast<void>(pid);
    static_cast<void>(object);
    return true;
  }
  // The place in the stream (as FilterEvent::sequence) of the last event queued so far, read
  // or not: a later event came after this moment. 0 when the system cannot tell.
  virtual uint64_t QueuedThrough() { return 0; }
  // Reports every folder again.
  virtual void ReportAllFolders() {}
  // Detaches every volume and closes the source.
  virtual void Close() = 0;
};

enum class FilterMajor { kCreate, kClose, kWrite, kSetInformation };
enum class PreOpStatus { kSuccessNoCallback, kSuccessWithCallback, kSynchronize };

// Create options; the disposition is the top byte.
constexpr uint32_t kFileDirectoryFile = 0x00000001;
constexpr uint32_t kFileDeleteOnClose = 0x00001000;
constexpr uint32_t kFileSupersede = 0;
constexpr uint32_t kFileOpenIf = 3;
// Results of a create (FilterCallbackData::information).
constexpr uint64_t kFileOpened = 1;
constexpr uint64_t kFileCreated = 2;
constexpr uint64_t kFileOverwritten = 3;
// Information classes of a set-information operation.
constexpr uint32_t kFileBasicInformation = 4;
constexpr uint32_t kFileRenameInformation = 10;
constexpr uint32_t kFileLinkInformation = 11;
constexpr uint32_t kFileDispositionInformation = 13;
constexpr uint32_t kFileEndOfFileInformation = 20;
// Access of a create that asks for full control of the file.
constexpr uint32_t kFileAllAccess = 0x001F01FF;

// The most opens kept at once.
constexpr size_t kMaxFilterOpens = 65536;
// In front of a folder of a scope: the folder is left out of it.
constexpr char kScopeExcludedMark = '!';

// Base of a filter's per-open context. The filter manager counts its references: one for
// the open it is attached to and one for each holder that got it.
class FilterContext {
 public:
  virtual ~FilterContext() = default;

 private:
  friend class FilterManager;
  std::atomic<int32_t> m_refs{1};
};

// One open of an object by a process, or a stream's own file object that carries the
// writes of the stream as a whole. Belongs to the filter manager.
class FilterFileObject {
 public:
  uint32_t Id() const { return m_id; }                 // a serial number, for traces
  uint64_t FsContext() const { return m_fsContext; }   // the stream, shared by its opens
  bool IsStreamFile() const { return m_streamFile; }
  bool HasSection() const { return m_hasSection; }     // written through a shared mapping
  bool IsDirectory() const { return m_directory; }

 private:
  friend class FilterManager;
  uint32_t m_id = 0;
  uint64_t m_fsContext = 0;
  bool m_streamFile = false;
  bool m_hasSection = false;
  bool m_directory = false;
  bool m_removed = false;  // its entry was deleted
  bool m_sawWrite = false;
  int32_t m_pid = 0;
  FilterObjectId m_object;
  std::shared_ptr<const std::string> m_name;      // as the object is named now
  std::shared_ptr<const std::string> m_linkName;  // during a hard link
  FilterContext* m_context = nullptr;
  std::string m_key;  // in the table of opens; empty for an open made for one operation
};

// A name as the queries give it: an absolute path, shared.
using FilterFileName = std::shared_ptr<const std::string>;

// Attributes and times (100 ns units since 1601) of an object.
struct FilterBasicInformation {
  uint32_t fileAttributes = 0;
  int64_t creationTime = 0;
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
};

struct FilterCallbackData {
  FilterMajor major = FilterMajor::kCreate;
  FilterFileObject* fileObject = nullptr;
  int32_t requesterPid = 0;
  std::optional<uint32_t> requesterUid;
  bool requesterGone = false;
  uint32_t createOptions = kFileOpenIf << 24;  // kCreate
  uint32_t desiredAccess = kFileAllAccess;     // kCreate
  uint32_t writeLength = 0;                    // kWrite
  int64_t writeOffset = 0;                     // kWrite
  uint32_t infoClass = 0;                      // kSetInformation
  bool deleteFile = false;                     // kSetInformation, disposition
  // kSetInformation, basic information: the last-write time set (100 ns units since 1601),
  // 0 when the set left it as it was.
  int64_t lastWriteTime = 0;
  uint64_t information = 0;                    // the outcome of a create
};

struct FilterOperation {
  FilterMajor major;
  std::function<PreOpStatus(FilterCallbackData& data, uintptr_t& completion)> pre;
  std::function<void(FilterCallbackData& data, uintptr_t completion)> post;
};

struct FilterRegistration {
  std::vector<FilterOperation> operations;
  std::function<void(FilterContext& context)> contextCleanup;
  // The system lost events (its queue overflowed).
  std::function<void()> eventsLost;
  // A failure of the filter manager itself, as one line of text.
  std::function<void(const std::string& text)> error;
  // True while the filter's output waits to be taken: the event thread then holds back the
  // events it has (at most 50 ms a batch) before it goes on.
  std::function<bool()> backlogged;
};

class FilterManager {
 public:
  explicit FilterManager(std::unique_ptr<FilterSystem> system);
  ~FilterManager();
  FilterManager(const FilterManager&) = delete;
  FilterManager& operator=(const FilterManager&) = delete;

  // Keeps the registration and opens the system's event source: 0 or an errno value.
  int RegisterFilter(FilterRegistration registration);
  // Starts the event thread; 0 or an errno value.
  int StartFiltering();
  // Stops the event thread, drops every open (their contexts are released, no callback
  // runs) and detaches every volume. False when the thread did not stop within its wait; the
  // manager must then not be freed.
  bool UnregisterFilter();

  int32_t AttachVolume(const std::string& path);
  std::vector<std::string> ListVolumes();
  // The folders whose changes reach the callbacks: a path is in them when one of them begins
  // it, as text (a folder ending with "/" also holds itself); none: every change. A folder
  // given with kScopeExcludedMark in front is left out even inside another, unless one of the
  // others lies as deep in it. Any thread; the event thread takes it at its next event.
  void SetScope(std::vector<std::string> folders);

  // Attaches context to the open, which then holds a reference; an earlier one is released.
  void SetStreamHandleContext(FilterFileObject& fileObject, FilterContext* context);
  // The open's context with a reference for the caller, or nullptr.
  FilterContext* GetStreamHandleContext(const FilterFileObject& fileObject);
  // Gives one reference back; the last runs the cleanup callback and frees the context.
  void ReleaseContext(FilterContext* context);

  // The open's name as the object is named now, or nullptr when it cannot be named.
  FilterFileName GetFileName(const FilterCallbackData& data);
  // The new name of a hard link being made, or nullptr.
  FilterFileName GetDestinationFileName(const FilterCallbackData& data);
  // The object's attributes (lstat's, with the name's hidden bit) and times. When the object
  // is gone: what it looked like when last examined; else, for a folder or an object whose
  // entry was deleted, no times and only the folder bit when it was a folder; false when
  // nothing is known.
  bool QueryBasicInformation(const FilterFileObject& fileObject, FilterBasicInformation& out);
  // The user of the requester: its file-system uid; for a creation whose process had ended,
  // the new object's owner. False when unknown.
  bool QueryRequesterUser(const FilterCallbackData& data, uint32_t& uid);

  // Turns one event into operations (the event thread's work; tests call it directly).
  void DeliverEvent(const FilterEvent& event);
  // Runs one operation through the registered callbacks.
  void RunOperation(FilterCallbackData& data);
  uint64_t EventsDelivered() const { return m_delivered.load(); }

 private:
  struct StreamState {
    std::optional<FilterObjectInfo> info;  // the last examination
    bool writtenSince = false;             // a write was reported after it
    uint64_t examinedInBatch = 0;          // the serial of the batch of events it was made for
  };
  // What the handlers of one event share.
  struct EventView {
    const FilterEvent& event;
    const FilterObjectId& object;
    bool directory;
    FilterFileName path;  // the entry's path, or nullptr
  };
  // An open found in the table, or one made for a single operation.
  struct OpenRef {
    FilterFileObject* open = nullptr;
    std::unique_ptr<FilterFileObject> own;
  };

  void EventLoop(Event& stop);
  void OnCreate(const EventView& ev);
  void OnModify(const EventView& ev);
  void OnAttrib(const EventView& ev);
  void OnClose(const EventView& ev);
  void OnDelete(const EventView& ev);
  void OnDeleteSelf(const EventView& ev);
  void OnRename(const EventView& ev, FilterFileName to);
  // A new mount shows a folder: one in the scope is reported as moved onto its own name (its
  // file system attached first when it was not).
  void OnMounted(const FilterEvent& event);
  // Attaches to the file systems mounted inside the scope that it is not attached to yet.
  void AttachMountsInScope();
  // A rename of a file with other names into a folder left out: the folder is reported again
  // and the file as written under its new name.
  void MovedIntoLeftOut(const EventView& ev, const FilterFileName& to);
  // Reports the object as written through an open made for it alone, under path.
  void ReportPossibleWrite(const EventView& ev, FilterFileName path);
  // A name of any object now (one in the scope when a mount gives one), or nullptr.
  FilterFileName ObjectPath(const FilterObjectId& object);

  FilterCallbackData MakeData(FilterMajor major, FilterFileObject& open, const EventView& ev);
  std::unique_ptr<FilterFileObject> NewFileObject(const EventView& ev);
  // Runs the create of a new open with the result given.
  void RunCreate(FilterFileObject& open, const EventView& ev, uint64_t result);
  FilterFileObject* FindOpen(int32_t pid, const FilterObjectId& object);
  // Files a new open in the table, closing the oldest when it is full.
  FilterFileObject* KeepOpen(std::unique_ptr<FilterFileObject> open);
  // The requester's open from the table or, with none, one made for this operation.
  OpenRef UseOpen(const EventView& ev);
  // Runs the close of an open and frees it (taking it out of the table).
  void CloseOpen(FilterFileObject* open, const EventView* ev);
  std::unique_ptr<FilterFileObject> TakeOpen(FilterFileObject* open);
  void RunStreamOperation(FilterMajor major, const EventView& ev);
  void DropOpen(FilterFileObject& open);

  bool FolderPath(const FilterObjectId& folder, std::string& path);
  // Of names a mount each gives an object: the one in the scope, else the first.
  const std::string& ChosenName(const std::vector<std::string>& names) const;
  bool InScope(const std::string& path) const;
  // Whether a folder of the scope lies below folder.
  bool HoldsScope(const std::string& folder) const;
  // After an event dropped for the scope in folder: has the system leave out what happens in
  // it, when none of its names lies in the scope or above a part of it.
  void LeaveOutFolder(const FilterObjectId& folder, uint64_t sequence);
  // Folders left out are reported again (the scope changed, a mount came, a folder moved in,
  // a file got another name).
  void ReportAllFolders();
  // Whether an event on an entry outside the scope still goes to the callbacks.
  bool NeededOutsideScope(const EventView& ev);
  // What an event dropped for the scope still changes: the names of folders.
  void DropOutsideScope(const EventView& ev, const FilterFileName& to);
  FilterFileName EntryPath(const FilterObjectId& folder, const std::string& name);
  void RenameFolder(const FilterObjectId& folder, const std::string& from, const std::string& to);
  void ForgetFolder(const FilterObjectId& folder);
  bool Examine(const FilterObjectId& object, FilterObjectInfo& info);
  StreamState& Stream(const FilterObjectId& object);
  bool TakeLinkMark(int32_t pid, const FilterObjectId& object);

  const std::unique_ptr<FilterSystem> m_system;
  FilterRegistration m_registration;
  const int32_t m_ownPid;
  int64_t m_startNs = 0;  // when filtering started: the baseline of objects first seen at close
  std::atomic<uint32_t> m_nextId{0};
  std::atomic<uint64_t> m_delivered{0};
  // Event thread only: counts the batches of events the system handed over (each event
  // delivered outside the loop counts as one).
  uint64_t m_batchSerial = 0;
  uint64_t m_operations = 0;  // event thread only: operations run through the callbacks
  bool m_inLoop = false;
  StoppableThread m_thread;

  // Event thread only.
  std::list<std::unique_ptr<FilterFileObject>> m_opens;  // oldest first
  std::unordered_map<std::string, std::list<std::unique_ptr<FilterFileObject>>::iterator> m_openIndex;
  std::unordered_multimap<std::string, FilterFileObject*> m_opensByObject;
  std::unordered_map<FilterObjectId, StreamState, FilterObjectIdHash> m_streams;
  std::unordered_map<FilterObjectId, std::string, FilterObjectIdHash> m_folders;
  std::deque<std::string> m_linkMarks;  // (pid, object) keys of recent link count changes
  // Objects outside the scope examined with one name and no link count change since.
  std::unordered_set<std::string> m_singleNamed;
  // Folders outside the scope by object key: left out (and in which batch), or not to be.
  struct FolderChoice {
    bool leftOut = false;
    uint64_t atMs = 0;  // when it was left out, or chosen not to be
    uint64_t queuedThrough = 0;  // the last event queued when it was left out (0: not known)
  };
  std::unordered_map<std::string, FolderChoice> m_folderChoices;
  size_t m_leftOut = 0;  // folders left out now
  uint64_t m_reportWindowMs = 0;
  uint32_t m_reportsInWindow = 0;
  uint64_t m_leaveOutPausedUntilMs = 0;
  std::vector<std::string> m_scopeAsSet;     // as SetScope gave it
  std::vector<std::string> m_scope;          // the folders taken in
  std::vector<std::string> m_scopeExcluded;  // those left out

  std::mutex m_scopeLock;
  std::vector<std::string> m_newScope;  // guarded by m_scopeLock
  std::atomic<bool> m_scopeChanged{false};
};

}  // namespace qb::platform

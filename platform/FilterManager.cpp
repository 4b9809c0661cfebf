#include "platform/FilterManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "platform/FileAttributes.h"
#include "platform/FilterPortEnvelope.h"

namespace qb::platform {

namespace {
constexpr size_t kMaxStreams = 65536;
constexpr size_t kMaxFolders = 65536;
constexpr size_t kMaxLinkMarks = 64;
constexpr size_t kMaxSingleNamed = 65536;
constexpr size_t kMaxFolderChoices = 65536;
// More than kMostReportsInWindow times every folder reported again within kReportWindowMs:
// no folder is left out for kLeaveOutPauseMs.
constexpr uint64_t kReportWindowMs = 10000;
constexpr uint32_t kMostReportsInWindow = 20;
constexpr uint64_t kLeaveOutPauseMs = 60000;
// Events of a folder left out that still come this long after: its mark went.
constexpr uint64_t kLeftOutSettleMs = 2000;
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kBacklogWaitMs = 50;
constexpr uint32_t kQuietBatchWaitMs = 50;
constexpr uint32_t kWholeFileLength = 0xFFFFFFFF;
constexpr int64_t kWholeFileOffset = -1;

std::string OpenKey(int32_t pid, const FilterObjectId& object) {
  std::string key(4, '\0');
  StoreLe32(reinterpret_cast<uint8_t*>(key.data()), static_cast<uint32_t>(pid));
  return key + object.Key();
}

// FNV-1a over the object's identity: the same for every open of one object.
uint64_t StreamIdentity(const FilterObjectId& object) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : object.Key()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}
}  // namespace

FilterManager::FilterManager(std::unique_ptr<FilterSystem> system)
    : m_system(std::move(system)), m_ownPid(static_cast<int32_t>(::getpid())) {
  // Sized once for their limits: they never grow through rehashing.
  m_streams.reserve(kMaxStreams);
  m_folders.reserve(kMaxFolders);
}

FilterManager::~FilterManager() { UnregisterFilter(); }

int FilterManager::RegisterFilter(FilterRegistration registration) {
  m_registration = std::move(registration);
  return m_system->Open();
}

int FilterManager::StartFiltering() {
  m_startNs = WallNanoseconds();
  return m_thread.Start("QBMonEvents", [this](Event& stop) { EventLoop(stop); }) ? 0 : EAGAIN;
}

bool FilterManager::UnregisterFilter() {
  if (!m_thread.Stop(kStopWaitMs)) return false;
  for (auto& open : m_opens) DropOpen(*open);
  m_opens.clear();
  m_openIndex.clear();
  m_opensByObject.clear();
  m_streams.clear();
  m_folders.clear();
  m_singleNamed.clear();
  m_folderChoices.clear();
  m_leftOut = 0;
  m_system->Close();
  return true;
}

void FilterManager::EventLoop(Event& stop) {
  std::vector<FilterEvent> events;
  m_inLoop = true;
  while (!stop.IsSet()) {
    events.clear();
    if (!m_system->WaitEvents(stop, events)) {
      if (m_registration.error) m_registration.error("the file-system event source failed");
      return;
    }
    ++m_batchSerial;
    const uint64_t operationsBefore = m_operations;
    // While the filter is behind with its own output, the events wait a little (in all at
    // most kBacklogWaitMs a batch).
    uint32_t waited = 0;
    for (const FilterEvent& event : events) {
      while (m_registration.backlogged && waited < kBacklogWaitMs && m_registration.backlogged()) {
        if (stop.Wait(1)) return;
        ++waited;
      }
      DeliverEvent(event);
    }
    // A batch the callbacks had nothing of (what happens elsewhere, while the system still
    // reports it): the next one is taken a while later, fuller, for fewer wake-ups.
    if (!events.empty() && m_operations == operationsBefore && stop.Wait(kQuietBatchWaitMs)) return;
  }
}

int32_t FilterManager::AttachVolume(const std::string& path) { return m_system->AttachVolume(path); }

std::vector<std::string> FilterManager::ListVolumes() { return m_system->Volumes(); }

void FilterManager::SetScope(std::vector<std::string> folders) {
  std::lock_guard<std::mutex> hold(m_scopeLock);
  m_newScope = std::move(folders);
  m_scopeChanged.store(true);
}

void FilterManager::SetStreamHandleContext(FilterFileObject& fileObject, FilterContext* context) {
  context->m_refs.fetch_add(1);
  FilterContext* old = fileObject.m_context;
  fileObject.m_context = context;
  if (old) ReleaseContext(old);
}

FilterContext* FilterManager::GetStreamHandleContext(const FilterFileObject& fileObject) {
  FilterContext* context = fileObject.m_context;
  if (context) context->m_refs.fetch_add(1);
  return context;
}

void FilterManager::ReleaseContext(FilterContext* context) {
  if (!context || context->m_refs.fetch_sub(1) != 1) return;
  if (m_registration.contextCleanup) m_registration.contextCleanup(*context);
  delete context;
}

FilterFileName FilterManager::GetFileName(const FilterCallbackData& data) {
  return data.fileObject->m_name;
}

FilterFileName FilterManager::GetDestinationFileName(const FilterCallbackData& data) {
  return data.fileObject->m_linkName;
}

bool FilterManager::QueryBasicInformation(const FilterFileObject& fileObject,
                                          FilterBasicInformation& out) {
  FilterObjectInfo info;
  // An object whose entry was deleted is asked about only when nothing is known of it: it is
  // mostly gone.
  const StreamState* known = fileObject.m_removed ? &Stream(fileObject.m_object) : nullptr;
  if (known && known->info) {
    info = *known->info;
  } else if (!Examine(fileObject.m_object, info)) {
    StreamState& stream = Stream(fileObject.m_object);
    if (stream.info) {
      info = *stream.info;
    } else if (fileObject.m_directory || fileObject.m_removed) {
      out = FilterBasicInformation{};
      out.fileAttributes = fileObject.m_directory ? kAttrDirectory : 0;
      return true;
    } else {
      return false;
    }
  }
  out.fileAttributes = AttributesFromMode(info.mode, fileObject.m_name ? BaseName(*fileObject.m_name) : "");
  out.creationTime = info.birthNs ? SystemTimeFromUnixNs(*info.birthNs) : 0;
  out.lastAccessTime = SystemTimeFromUnixNs(info.accessNs);
  out.lastWriteTime = SystemTimeFromUnixNs(info.modifyNs);
  out.changeTime = SystemTimeFromUnixNs(info.changeNs);
  return true;
}

bool FilterManager::QueryRequesterUser(const FilterCallbackData& data, uint32_t& uid) {
  if (data.requesterUid) {
    uid = *data.requesterUid;
    return true;
  }
  if (!data.requesterGone || data.major != FilterMajor::kCreate || data.information != kFileCreated) {
    return false;
  }
  FilterObjectInfo info;
  if (!Examine(data.fileObject->m_object, info)) return false;
  uid = info.uid;
  return true;
}

void FilterManager::RunOperation(FilterCallbackData& data) {
  ++m_operations;
  for (const FilterOperation& op : m_registration.operations) {
    if (op.major != data.major) continue;
    uintptr_t completion = 0;
    const PreOpStatus status = op.pre ? op.pre(data, completion) : PreOpStatus::kSuccessWithCallback;
    if (status != PreOpStatus::kSuccessNoCallback && op.post) op.post(data, completion);
    return;
  }
}

void FilterManager::DeliverEvent(const FilterEvent& event) {
  // Outside the event thread's loop each event is a batch of its own.
  if (!m_inLoop) ++m_batchSerial;
  if (m_scopeChanged.load(std::memory_order_relaxed) && m_scopeChanged.exchange(false)) {
    std::lock_guard<std::mutex> hold(m_scopeLock);
    if (m_scopeAsSet != m_newScope) {
      m_scopeAsSet = m_newScope;
      m_scope.clear();
      m_scopeExcluded.clear();
      for (const std::string& folder : m_scopeAsSet) {
        if (!folder.empty() && folder[0] == kScopeExcludedMark) {
          m_scopeExcluded.push_back(folder.substr(1));
        } else {
          m_scope.push_back(folder);
        }
      }
      // Folders left out with none taken in leave out nothing.
      if (m_scope.empty()) m_scopeExcluded.clear();
      // Folders were named, and left out, for the scope before.
      m_folders.clear();
      ReportAllFolders();
      AttachMountsInScope();
    }
  }
  const uint32_t mask = event.mask;
  if (mask & kFilterMountsChanged) {
    // A mount may show a folder left out under a name in the scope.
    m_folders.clear();
    ReportAllFolders();
  }
  if ((mask & kFilterOverflow) && m_registration.eventsLost) m_registration.eventsLost();
  if (mask & kFilterMounted) {
    OnMounted(event);
  } else if (event.pid != m_ownPid && !(event.object.Empty() && event.dir.Empty())) {
    // Events about a folder itself name only the folder.
    const FilterObjectId& object = event.object.Empty() ? event.dir : event.object;
    EventView ev{event, object, (mask & kFilterOnDir) != 0, nullptr};
    if (mask & kFilterRename) {
      ev.path = EntryPath(event.dir, event.name);
      FilterFileName to = EntryPath(event.newDir, event.newName);
      const bool outside = !m_scope.empty() && ev.path && to && !InScope(*ev.path) && !InScope(*to);
      // A folder that comes into the scope, or above it, may hold folders left out.
      if (ev.directory && to && (InScope(*to) || HoldsScope(*to))) ReportAllFolders();
      if (!ev.directory && to && m_leftOut != 0) MovedIntoLeftOut(ev, to);
      if (outside && !NeededOutsideScope(ev)) {
        DropOutsideScope(ev, to);
      } else {
        OnRename(ev, std::move(to));
      }
    } else {
      // An entry without a name is the folder itself.
      const bool named = !event.dir.Empty() && (!event.name.empty() || object == event.dir);
      if (named) ev.path = EntryPath(event.dir, event.name);
      if (!m_scope.empty() && ev.path && !InScope(*ev.path) && !NeededOutsideScope(ev)) {
        DropOutsideScope(ev, nullptr);
        // What happens in that folder is left out from now on, where the system can.
        if (object != event.dir) LeaveOutFolder(event.dir, event.sequence);
      } else {
        if ((mask & kFilterOpen) && !FindOpen(event.pid, object)) {
          std::unique_ptr<FilterFileObject> open = NewFileObject(ev);
          RunCreate(*open, ev, kFileOpened);
          KeepOpen(std::move(open));
        }
        if (mask & kFilterCreate) OnCreate(ev);
        if ((mask & kFilterAttrib) && !named && !ev.directory) {
          // A link count change: a hard link (or an unlink) by this process follows.
          m_singleNamed.erase(object.Key());
          m_linkMarks.push_back(OpenKey(event.pid, object));
          if (m_linkMarks.size() > kMaxLinkMarks) m_linkMarks.pop_front();
          // A file with more than one name now may have one in a folder left out, where a
          // write to it must be seen: every folder is reported again.
          FilterObjectInfo info;
          if (m_leftOut != 0 && !(mask & kFilterDeleteSelf) && m_system->QueryObject(object, info) &&
              S_ISREG(info.mode) && info.nlink > 1) {
            ReportAllFolders();
            // A write under the new name that came before the marks went was dropped with its
            // folder: the file is reported as written.
            ReportPossibleWrite(ev, ObjectPath(object));
          }
        }
        if (mask & kFilterModify) OnModify(ev);
        if ((mask & kFilterAttrib) && named) OnAttrib(ev);
        if (mask & (kFilterCloseWrite | kFilterCloseNoWrite)) OnClose(ev);
        if (mask & kFilterDelete) OnDelete(ev);
        if (mask & kFilterDeleteSelf) OnDeleteSelf(ev);
      }
    }
  }
  m_delivered.fetch_add(1);
}

bool FilterManager::HoldsScope(const std::string& folder) const {
  for (const std::string& in : m_scope) {
    if (in.size() > folder.size() && in.compare(0, folder.size(), folder) == 0 &&
        (folder == "/" || in[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

void FilterManager::LeaveOutFolder(const FilterObjectId& folder, uint64_t sequence) {
  if (folder.Empty() || m_scope.empty()) return;
  const uint64_t now = MonotonicMs();
  if (now < m_leaveOutPausedUntilMs) return;
  auto known = m_folderChoices.find(folder.Key());
  if (known != m_folderChoices.end()) {
    // Events the system queued before it stopped reporting the folder still come. One queued
    // after that shows that its mark went (with the folder's memory), and it is placed again;
    // where the system cannot tell, a while later.
    FolderChoice& choice = known->second;
    if (!choice.leftOut) return;
    const bool cameAfter = choice.queuedThrough != 0 && sequence > choice.queuedThrough;
    if (!cameAfter && now - choice.atMs < kLeftOutSettleMs) return;
    choice.atMs = now;
    if (!m_system->IgnoreFolder(folder, false)) {
      choice.leftOut = false;
      --m_leftOut;
      return;
    }
    choice.queuedThrough = m_system->QueuedThrough();
    return;
  }
  if (m_folderChoices.size() >= kMaxFolderChoices) ReportAllFolders();
  // Every name the folder has must lie outside the scope and above none of it.
  std::vector<std::string> names;
  if (!m_system->FolderNames(folder, names) || names.empty()) return;
  bool leaveOut = std::none_of(names.begin(), names.end(),
                               [&](const std::string& name) { return InScope(name) || HoldsScope(name); });
  if (leaveOut) leaveOut = m_system->IgnoreFolder(folder, true);
  m_folderChoices.emplace(folder.Key(), FolderChoice{leaveOut, now, leaveOut ? m_system->QueuedThrough() : 0});
  if (leaveOut) ++m_leftOut;
}

void FilterManager::ReportAllFolders() {
  if (m_folderChoices.empty()) return;
  if (m_leftOut != 0) {
    m_system->ReportAllFolders();
    // Files given more names one after another: folders are left out again only a while later.
    const uint64_t now = MonotonicMs();
    if (now - m_reportWindowMs >= kReportWindowMs) {
      m_reportWindowMs = now;
      m_reportsInWindow = 0;
    }
    if (++m_reportsInWindow > kMostReportsInWindow) m_leaveOutPausedUntilMs = now + kLeaveOutPauseMs;
  }
  m_folderChoices.clear();
  m_leftOut = 0;
}

namespace {
// The length of the longest of folders that holds path (a folder ending with "/" also holds
// itself), 0 for none.
size_t DeepestHolder(const std::vector<std::string>& folders, const std::string& path) {
  size_t deepest = 0;
  for (const std::string& folder : folders) {
    const bool holds = path.compare(0, folder.size(), folder) == 0 ||
                       (!folder.empty() && folder.back() == '/' && path.size() + 1 == folder.size() &&
                        folder.compare(0, path.size(), path) == 0);
    if (holds) deepest = std::max(deepest, folder.size());
  }
  return deepest;
}
}  // namespace

bool FilterManager::InScope(const std::string& path) const {
  const size_t in = DeepestHolder(m_scope, path);
  // A folder left out counts unless a folder taken in lies as deep or deeper.
  return in != 0 && (m_scopeExcluded.empty() || DeepestHolder(m_scopeExcluded, path) <= in);
}

bool FilterManager::NeededOutsideScope(const EventView& ev) {
  if (m_opensByObject.count(ev.object.Key())) return true;
  if (ev.directory || !(ev.event.mask & (kFilterModify | kFilterCloseWrite))) return false;
  if (m_singleNamed.count(ev.object.Key())) return false;
  // Written under this name, a file with other names may have changed under one in the scope.
  FilterObjectInfo info;
  if (!m_system->QueryObject(ev.object, info)) return false;
  if (S_ISREG(info.mode) && info.nlink > 1) return true;
  if (m_singleNamed.size() >= kMaxSingleNamed) m_singleNamed.clear();
  m_singleNamed.insert(ev.object.Key());
  return false;
}

void FilterManager::DropOutsideScope(const EventView& ev, const FilterFileName& to) {
  if (!ev.directory) return;
  if ((ev.event.mask & kFilterRename) && ev.path && to) RenameFolder(ev.object, *ev.path, *to);
  if (ev.event.mask & (kFilterDelete | kFilterDeleteSelf)) ForgetFolder(ev.object);
}

void FilterManager::OnCreate(const EventView& ev) {
  if (!ev.directory && TakeLinkMark(ev.event.pid, ev.object)) {
    FilterObjectInfo info;
    // A first link names an anonymous file: that is its creation.
    const bool anonymous = Examine(ev.object, info) && info.nlink == 1;
    if (!anonymous) {
      // A hard link leaves its name in the context of the process's open.
      if (FilterFileObject* open = FindOpen(ev.event.pid, ev.object)) {
        open->m_linkName = ev.path;
        FilterCallbackData data = MakeData(FilterMajor::kSetInformation, *open, ev);
        data.infoClass = kFileLinkInformation;
        RunOperation(data);
        open->m_linkName.reset();
      }
      // Under its new name the file is one made there, with no close to come.
      std::unique_ptr<FilterFileObject> named = NewFileObject(ev);
      RunCreate(*named, ev, kFileCreated);
      DropOpen(*named);
      return;
    }
  }
  if (FilterFileObject* earlier = FindOpen(ev.event.pid, ev.object)) CloseOpen(earlier, &ev);
  if (ev.directory && ev.path) m_folders[ev.object] = *ev.path;
  std::unique_ptr<FilterFileObject> open = NewFileObject(ev);
  RunCreate(*open, ev, kFileCreated);
  // A regular file was made through an open whose close is still to come; anything else
  // (a folder, a link, a device) was made without one.
  const StreamState& stream = Stream(ev.object);
  const bool regular = !ev.directory && stream.info && S_ISREG(stream.info->mode);
  if (regular || (ev.event.mask & (kFilterCloseWrite | kFilterCloseNoWrite))) {
    KeepOpen(std::move(open));
  } else {
    DropOpen(*open);
  }
}

void FilterManager::OnModify(const EventView& ev) {
  FilterFileObject* open = FindOpen(ev.event.pid, ev.object);
  // A size changed by path (truncate) has no open whose close would report it: it is reported
  // as written now. A close in the same event shows an open; so does a descriptor open for
  // writing (one open only for reading is closed without a report).
  if (!open && !ev.directory && !(ev.event.mask & kFilterCloseWrite) &&
      !m_system->ProcessHoldsForWriting(ev.event.pid, ev.object)) {
    ReportPossibleWrite(ev, ev.path ? ev.path : ObjectPath(ev.object));
    return;
  }
  if (!open) {
    std::unique_ptr<FilterFileObject> made = NewFileObject(ev);
    RunCreate(*made, ev, kFileOpened);
    open = KeepOpen(std::move(made));
  } else if (!open->m_name && ev.path) {
    open->m_name = ev.path;
  }
  open->m_sawWrite = true;
  Stream(ev.object).writtenSince = true;
  FilterCallbackData data = MakeData(FilterMajor::kWrite, *open, ev);
  data.writeLength = kWholeFileLength;
  data.writeOffset = kWholeFileOffset;
  RunOperation(data);
  RunStreamOperation(FilterMajor::kWrite, ev);
}

void FilterManager::OnAttrib(const EventView& ev) {
  // Basic information set through an open stays in its context for its later records. A
  // regular file's last-write time set (either way, by its path or through any open) goes
  // with it: it is told apart from a change of mode, owner or extended attributes by the
  // time the file had when last examined, in an earlier batch; without one it may have moved.
  // The requester's open that wrote the file reports it at its close, times and all.
  FilterFileObject* open = FindOpen(ev.event.pid, ev.object);
  int64_t lastWriteTime = 0;
  if (!ev.directory && !(open && open->m_sawWrite)) {
    const StreamState& stream = Stream(ev.object);
    // The time of an examination in an earlier batch, if any.
    const bool examinedBefore = stream.info && stream.examinedInBatch != m_batchSerial;
    const int64_t beforeNs = examinedBefore ? stream.info->modifyNs : 0;
    FilterObjectInfo now;
    if (Examine(ev.object, now) && S_ISREG(now.mode) && (!examinedBefore || beforeNs != now.modifyNs)) {
      lastWriteTime = SystemTimeFromUnixNs(now.modifyNs);
    }
  }
  // Set by a process without an open (by path, or through one opened before it was seen),
  // only a time needs an open: one made for it alone, which ends without a close.
  if (lastWriteTime == 0 && !open) return;
  OpenRef ref = UseOpen(ev);
  FilterCallbackData data = MakeData(FilterMajor::kSetInformation, *ref.open, ev);
  data.infoClass = kFileBasicInformation;
  data.lastWriteTime = lastWriteTime;
  RunOperation(data);
  if (ref.own) DropOpen(*ref.open);
}

void FilterManager::OnClose(const EventView& ev) {
  const bool wrote = (ev.event.mask & kFilterCloseWrite) != 0;
  const StreamState& stream = Stream(ev.object);
  const int64_t knownModifyNs = stream.info ? stream.info->modifyNs : m_startNs;
  const bool writtenSince = stream.writtenSince;
  FilterFileObject* open = FindOpen(ev.event.pid, ev.object);
  if (!open) {
    if (!wrote) return;
    std::unique_ptr<FilterFileObject> made = NewFileObject(ev);
    RunCreate(*made, ev, kFileOpened);
    open = KeepOpen(std::move(made));
  }
  // A write open that wrote nothing the kernel reported, on a file that changed while no
  // reported write explains it, wrote through a shared mapping.
  bool mapped = false;
  FilterObjectInfo info;
  if (wrote && !open->m_sawWrite && !ev.directory && Examine(ev.object, info)) {
    mapped = !writtenSince && info.modifyNs > knownModifyNs;
  }
  open->m_hasSection = mapped;
  const bool sawWrite = open->m_sawWrite;
  CloseOpen(open, &ev);
  if (mapped) RunStreamOperation(FilterMajor::kWrite, ev);
  // The writes reported so far are accounted for by this close: a later close that finds the
  // file changed with none reported wrote through a mapping. An examination made for this
  // same batch already came after them.
  if (wrote && sawWrite && !ev.directory) {
    StreamState& after = Stream(ev.object);
    if (after.info && after.examinedInBatch == m_batchSerial) {
      after.writtenSince = false;
    } else {
      Examine(ev.object, info);
    }
  }
}

void FilterManager::OnDelete(const EventView& ev) {
  TakeLinkMark(ev.event.pid, ev.object);
  OpenRef ref;
  if (FilterFileObject* open = FindOpen(ev.event.pid, ev.object)) {
    ref.own = TakeOpen(open);
    ref.open = open;
  } else {
    ref = UseOpen(ev);
  }
  FilterCallbackData data = MakeData(FilterMajor::kSetInformation, *ref.open, ev);
  data.infoClass = kFileDispositionInformation;
  data.deleteFile = true;
  RunOperation(data);
  // The delete is reported at the close.
  FilterCallbackData close = MakeData(FilterMajor::kClose, *ref.open, ev);
  RunOperation(close);
  DropOpen(*ref.open);
  if (ev.directory) ForgetFolder(ev.object);
}

void FilterManager::OnDeleteSelf(const EventView& ev) {
  std::vector<FilterFileObject*> left;
  auto range = m_opensByObject.equal_range(ev.object.Key());
  for (auto it = range.first; it != range.second; ++it) left.push_back(it->second);
  for (FilterFileObject* open : left) CloseOpen(open, &ev);
  // Only an object seen before has a stream whose end the callbacks need: most objects that
  // go were never in the scope.
  const auto stream = m_streams.find(ev.object);
  if (!left.empty() || stream != m_streams.end()) RunStreamOperation(FilterMajor::kClose, ev);
  if (stream != m_streams.end()) m_streams.erase(stream);
  if (ev.directory) ForgetFolder(ev.object);
}

void FilterManager::OnMounted(const FilterEvent& event) {
  if (event.name.empty() || (!m_scope.empty() && !InScope(event.name))) return;
  FilterObjectId object = event.object;
  if (object.Empty()) {
    // A file system not watched yet, mounted inside the scope, is watched from now on.
    if (m_scope.empty()) return;
    const int32_t status = m_system->AttachVolume(event.name);
    if ((status != kStatusSuccess && status != kStatusAlreadyAttached) || !m_system->MountedObject(event.name, object)) {
      return;
    }
  }
  // What the folder holds comes into the scope with it, as with a folder moved in.
  FilterFileName path = std::make_shared<const std::string>(event.name);
  const EventView ev{event, object, true, path};
  OnRename(ev, std::move(path));
}

void FilterManager::AttachMountsInScope() {
  if (m_scope.empty()) return;
  for (const std::string& point : m_system->UnattachedDiskMounts()) {
    if (InScope(point)) m_system->AttachVolume(point);
  }
}

void FilterManager::MovedIntoLeftOut(const EventView& ev, const FilterFileName& to) {
  const auto choice = m_folderChoices.find(ev.event.newDir.Key());
  if (choice == m_folderChoices.end() || !choice->second.leftOut) return;
  FilterObjectInfo info;
  if (!m_system->QueryObject(ev.object, info) || !S_ISREG(info.mode) || info.nlink < 2) return;
  // A write there may change the file under a name in the scope; one that came before the
  // marks went was dropped with the folder.
  ReportAllFolders();
  ReportPossibleWrite(ev, to);
}

void FilterManager::ReportPossibleWrite(const EventView& ev, FilterFileName path) {
  if (!path) return;
  const EventView written{ev.event, ev.object, false, std::move(path)};
  std::unique_ptr<FilterFileObject> open = NewFileObject(written);
  open->m_removed = false;
  RunCreate(*open, written, kFileOpened);
  FilterCallbackData data = MakeData(FilterMajor::kSetInformation, *open, written);
  data.infoClass = kFileEndOfFileInformation;
  RunOperation(data);
  FilterCallbackData close = MakeData(FilterMajor::kClose, *open, written);
  RunOperation(close);
  DropOpen(*open);
}

FilterFileName FilterManager::ObjectPath(const FilterObjectId& object) {
  std::vector<std::string> names;
  if (!m_system->ObjectNames(object, names) || names.empty()) return nullptr;
  return std::make_shared<const std::string>(ChosenName(names));
}

void FilterManager::OnRename(const EventView& ev, FilterFileName to) {
  OpenRef ref = UseOpen(ev);
  ref.open->m_name = to;
  FilterCallbackData data = MakeData(FilterMajor::kSetInformation, *ref.open, ev);
  data.infoClass = kFileRenameInformation;
  RunOperation(data);
  // An open made for the rename alone ends without a close: no file was opened, and a close
  // would take the stream's write flag from the open that wrote it.
  if (ref.own) DropOpen(*ref.open);
  if (ev.directory && ev.path && to) RenameFolder(ev.object, *ev.path, *to);
}

FilterCallbackData FilterManager::MakeData(FilterMajor major, FilterFileObject& open,
                                           const EventView& ev) {
  FilterCallbackData data;
  data.major = major;
  data.fileObject = &open;
  data.requesterPid = ev.event.pid;
  data.requesterUid = ev.event.requesterUid;
  data.requesterGone = ev.event.requesterGone;
  return data;
}

std::unique_ptr<FilterFileObject> FilterManager::NewFileObject(const EventView& ev) {
  auto open = std::make_unique<FilterFileObject>();
  open->m_id = m_nextId.fetch_add(1) + 1;
  open->m_fsContext = StreamIdentity(ev.object);
  open->m_directory = ev.directory;
  open->m_removed = (ev.event.mask & kFilterDelete) != 0;
  open->m_pid = ev.event.pid;
  open->m_object = ev.object;
  open->m_name = ev.path;
  return open;
}

void FilterManager::RunCreate(FilterFileObject& open, const EventView& ev, uint64_t result) {
  FilterCallbackData data = MakeData(FilterMajor::kCreate, open, ev);
  if (ev.directory) data.createOptions |= kFileDirectoryFile;
  data.information = result;
  RunOperation(data);
}

FilterFileObject* FilterManager::FindOpen(int32_t pid, const FilterObjectId& object) {
  auto it = m_openIndex.find(OpenKey(pid, object));
  return it == m_openIndex.end() ? nullptr : it->second->get();
}

FilterFileObject* FilterManager::KeepOpen(std::unique_ptr<FilterFileObject> open) {
  if (m_opens.size() >= kMaxFilterOpens) CloseOpen(m_opens.front().get(), nullptr);
  FilterFileObject* raw = open.get();
  raw->m_key = OpenKey(raw->m_pid, raw->m_object);
  m_opens.push_back(std::move(open));
  m_openIndex[raw->m_key] = std::prev(m_opens.end());
  m_opensByObject.emplace(raw->m_object.Key(), raw);
  return raw;
}

std::unique_ptr<FilterFileObject> FilterManager::TakeOpen(FilterFileObject* open) {
  auto it = m_openIndex.find(open->m_key);
  std::unique_ptr<FilterFileObject> owned = std::move(*it->second);
  m_opens.erase(it->second);
  m_openIndex.erase(it);
  auto range = m_opensByObject.equal_range(open->m_object.Key());
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == open) {
      m_opensByObject.erase(o);
      break;
    }
  }
  owned->m_key.clear();
  return owned;
}

FilterManager::OpenRef FilterManager::UseOpen(const EventView& ev) {
  OpenRef ref;
  ref.open = FindOpen(ev.event.pid, ev.object);
  if (ref.open) {
    if (!ref.open->m_name && ev.path) ref.open->m_name = ev.path;
    return ref;
  }
  ref.own = NewFileObject(ev);
  ref.open = ref.own.get();
  RunCreate(*ref.open, ev, kFileOpened);
  return ref;
}

void FilterManager::CloseOpen(FilterFileObject* open, const EventView* ev) {
  std::unique_ptr<FilterFileObject> owned = TakeOpen(open);
  FilterCallbackData data;
  data.major = FilterMajor::kClose;
  data.fileObject = owned.get();
  data.requesterPid = ev ? ev->event.pid : owned->m_pid;
  RunOperation(data);
  DropOpen(*owned);
}

void FilterManager::RunStreamOperation(FilterMajor major, const EventView& ev) {
  FilterFileObject stream;
  stream.m_id = m_nextId.fetch_add(1) + 1;
  stream.m_fsContext = StreamIdentity(ev.object);
  stream.m_streamFile = true;
  stream.m_directory = ev.directory;
  stream.m_pid = ev.event.pid;
  stream.m_object = ev.object;
  stream.m_name = ev.path;
  FilterCallbackData data = MakeData(major, stream, ev);
  data.writeLength = kWholeFileLength;
  data.writeOffset = kWholeFileOffset;
  RunOperation(data);
  DropOpen(stream);
}

void FilterManager::DropOpen(FilterFileObject& open) {
  FilterContext* context = open.m_context;
  open.m_context = nullptr;
  ReleaseContext(context);
}

bool FilterManager::FolderPath(const FilterObjectId& folder, std::string& path) {
  auto it = m_folders.find(folder);
  if (it != m_folders.end()) {
    path = it->second;
    return true;
  }
  std::vector<std::string> names;
  if (!m_system->FolderNames(folder, names) || names.empty()) return false;
  path = ChosenName(names);
  if (m_folders.size() >= kMaxFolders) m_folders.clear();
  m_folders.emplace(folder, path);
  return true;
}

const std::string& FilterManager::ChosenName(const std::vector<std::string>& names) const {
  // The name in the scope, when a mount gives one; else the closest mount's.
  if (m_scope.empty()) return names.front();
  auto chosen = std::find_if(names.begin(), names.end(), [&](const std::string& name) { return InScope(name); });
  return chosen != names.end() ? *chosen : names.front();
}

FilterFileName FilterManager::EntryPath(const FilterObjectId& folder, const std::string& name) {
  std::string path;
  if (folder.Empty() || !FolderPath(folder, path)) return nullptr;
  if (name != "." && !name.empty()) {
    if (path != "/") path += '/';
    path += name;
  }
  return std::make_shared<const std::string>(std::move(path));
}

void FilterManager::RenameFolder(const FilterObjectId& folder, const std::string& from,
                                 const std::string& to) {
  for (auto& [id, path] : m_folders) {
    if (IsBelow(path, from)) path = to + path.substr(from.size());
  }
  m_folders[folder] = to;
}

void FilterManager::ForgetFolder(const FilterObjectId& folder) { m_folders.erase(folder); }

bool FilterManager::Examine(const FilterObjectId& object, FilterObjectInfo& info) {
  StreamState& stream = Stream(object);
  // One examination a batch is enough: made after every event of the batch came, it shows
  // what a later one in the batch would.
  if (stream.info && stream.examinedInBatch == m_batchSerial) {
    info = *stream.info;
    return true;
  }
  if (!m_system->QueryObject(object, info)) return false;
  stream.info = info;
  stream.writtenSince = false;
  stream.examinedInBatch = m_batchSerial;
  return true;
}

FilterManager::StreamState& FilterManager::Stream(const FilterObjectId& object) {
  if (m_streams.size() >= kMaxStreams && !m_streams.count(object)) m_streams.clear();
  return m_streams[object];
}

bool FilterManager::TakeLinkMark(int32_t pid, const FilterObjectId& object) {
  const std::string key = OpenKey(pid, object);
  for (auto it = m_linkMarks.begin(); it != m_linkMarks.end(); ++it) {
    if (*it == key) {
      m_linkMarks.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace qb::platform

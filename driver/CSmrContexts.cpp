/*
 * Finds or builds the context that describes one open, and remembers which streams were written so
 * that a later close can be charged with the write. A context is filled once from the filter
 * manager's queries and then handed about by reference. The lazy-write cache owns one reference
 * for each context it holds, while the ring and its overflow set hold bare stream numbers and own
 * nothing. A flagged stream moves from the ring to the overflow set when its slot is needed, and
 * leaves either one when its write is asked for or its file object closes.
 */
#include "driver/CSmrContexts.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace qb::driver {

using qb::platform::FilterCallbackData;
using qb::platform::FilterFileObject;

namespace {
// The status the traces give when an object cannot be named or examined.
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;

// Keeps the lower 32 bits for the %x traces: 0x100000002 prints as 2, so two different streams can
// look alike in a trace.
uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
}  // namespace

CSmrContexts::CSmrContexts(qb::platform::FilterManager& manager, MonitorSettings& settings, CDbgOut& dbg)
    : m_manager(manager), m_settings(settings), m_dbg(dbg) {}

// Releases through m_manager, which must therefore outlive this object; CQBMonitor declares the
// manager first for that order.
CSmrContexts::~CSmrContexts() { CleanupLazyWriteCache(); }

SmrContext* CSmrContexts::GetSmrContext(const FilterCallbackData& data, bool lookupOnly) {
  auto* context = static_cast<SmrContext*>(m_manager.GetStreamHandleContext(*data.fileObject));
  if (context) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: GetSmrContext() Got existing Context SMRID=%d FsContext=%x",
                context->SmrId, Low(context->FsContext));
    // A name query that failed when the context was made is tried again at each later lookup,
    // because QueueSmr drops the records of a context without a name. A name already held is not
    // refreshed.
    if (!context->NameInfo) GetSmrFilenameInformation(*context, data);
    return context;
  }
  if (lookupOnly) return nullptr;
  context = CreateNewSmrContext(data);
  if (context) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: GetSmrContext() Created New Context SMRID=%d FsContext=%x",
                context->SmrId, Low(context->FsContext));
  }
  return context;
}

// A failed name, attribute or user query does not fail the call: the context is returned with what
// could be read. Only a failed allocation gives nullptr.
SmrContext* CSmrContexts::CreateNewSmrContext(const FilterCallbackData& data) {
  auto* context = new (std::nothrow) SmrContext;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: CONTEXTALLOCATE=%x", Low(reinterpret_cast<uintptr_t>(context)));
  if (!context) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: CreateNewSmrContext() FAILED to allocate new context");
    return nullptr;
  }
  m_manager.SetStreamHandleContext(*data.fileObject, context);
  // fetch_add returns the value before the addition, so the first context after load gets 100001.
  context->SmrId = static_cast<uint32_t>(m_smrIdCounter.fetch_add(1) + 1);
  context->FileObject = data.fileObject->Id();
  context->FsContext = data.fileObject->FsContext();
  context->ProcessId = static_cast<uint32_t>(data.requesterPid);
  GetSmrFilenameInformation(*context, data);
  GetAttributes(*data.fileObject, &context->FileAttributes, &context->CreationTime,
                &context->LastAccessTime, &context->LastWriteTime, &context->ChangeTime);
  context->SidLength = GetCurrentSID(context->Sid.data(), static_cast<uint32_t>(context->Sid.size()), data);
  m_dbg.Print(kDbgVerbose, "###QBMonitor: CreateNewSmrContext() pContext=%p ProcessID=%d",
              static_cast<void*>(context), data.requesterPid);
  return context;
}

// Accepts nullptr, which AddSmrToLazyWriteCache relies on when the slot it fills was empty.
void CSmrContexts::ReleaseSmrContext(SmrContext* context) {
  if (context) m_manager.ReleaseContext(context);
}

void CSmrContexts::GetSmrFilenameInformation(SmrContext& context, const FilterCallbackData& data) {
  qb::platform::FilterFileName name = m_manager.GetFileName(data);
  if (!name) {
    m_dbg.Print(kDbgErrors,
                "###QBMonitor: GetSmrFilenameInformation() FltGetFileNameInformation() FAILED stat=%x ",
                kStatusObjectNameNotFound);
    return;
  }
  // Reached only with a name in hand, so a failed query leaves NameInfo as it was.
  context.NameInfo = std::move(name);
  // Tested here as well so that the name is not converted for printing when the trace is off.
  if (m_dbg.IsOn(kDbgVerbose)) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: GetSmrFilenameInformation() Filename: %s ",
                Printable(context.NameInfo.get()).c_str());
  }
}

// The result is the length of the whole SID, even when length let fewer bytes be copied. A result
// of 0 leaves the buffer untouched.
uint32_t CSmrContexts::GetCurrentSID(uint8_t* buffer, uint32_t length, const FilterCallbackData& data) {
  uint32_t uid = 0;
  if (!m_manager.QueryRequesterUser(data, uid)) {
    // Events arrive after the operation, so a requester that has already ended is common:
    // only a living one whose user cannot be read is worth a warning.
    m_dbg.Print(data.requesterGone ? kDbgVerbose : kDbgWarnings, "###QBMonitor: GetCurrentSID() Unable to get SID !!");
    return 0;
  }
  const auto sid = MakeUnixUserSid(uid);
  std::memcpy(buffer, sid.data(), std::min<size_t>(length, sid.size()));
  return static_cast<uint32_t>(sid.size());
}

bool CSmrContexts::GetAttributes(const FilterFileObject& fileObject, uint32_t* attributes,
                                 int64_t* creationTime, int64_t* lastAccessTime,
                                 int64_t* lastWriteTime, int64_t* changeTime) {
  qb::platform::FilterBasicInformation info;
  if (!m_manager.QueryBasicInformation(fileObject, info)) {
    m_dbg.Print(kDbgWarnings, "###QBMonitor: GetAttributes() FAILED stat=%x ", kStatusObjectNameNotFound);
    return false;
  }
  // A null pointer marks a value the caller does not want.
  if (attributes) *attributes = info.fileAttributes;
  if (creationTime) *creationTime = info.creationTime;
  if (lastAccessTime) *lastAccessTime = info.lastAccessTime;
  if (lastWriteTime) *lastWriteTime = info.lastWriteTime;
  if (changeTime) *changeTime = info.changeTime;
  return true;
}

// Lets go of the two names only; the memory of the context itself is not freed here.
void CSmrContexts::ContextCleanupCallback(SmrContext& context) {
  m_dbg.Print(kDbgVerbose, "###QBMonitor: ContextCleanupCallback() pContext=%p SMRID=%d",
              static_cast<void*>(&context), context.SmrId);
  context.NameInfo.reset();
  context.DestNameInfo.reset();
  m_dbg.Print(kDbgVerbose, "###QBMonitor: CONTEXTDEALLOCATE=%x", Low(reinterpret_cast<uintptr_t>(&context)));
}

// The caller's reference ends in one of two ways: the cache keeps it, or it is released below.
// What has to be released, the newcomer or the context it displaces, is only noted under the lock
// and released after it, so that no cleanup callback runs with m_lazyLock held.
void CSmrContexts::AddSmrToLazyWriteCache(SmrContext* context) {
  SmrContext* release = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lazyLock);
    // Tested under the lock because CleanupLazyWriteCache raises the count before it takes the
    // same lock: a context is either refused here or already in its slot when the cleanup sweeps,
    // and so is never left behind.
    if (m_settings.ShutdownCount.load() != 0) {
      m_dbg.Print(kDbgWarnings, "###QBMonitor: AddSmrToLazyWriteCache() NOT ADDING - SHUTDOWN DETECTED");
      release = context;
    } else if (std::any_of(m_lazyWriteCache.begin(), m_lazyWriteCache.end(), [&](SmrContext* c) {
                 // One context per stream: the one already cached stays and the newcomer is
                 // released.
                 return c && c->FsContext == context->FsContext;
               })) {
      m_dbg.Print(kDbgVerbose, "###QBMonitor: AddSmrToLazyWriteCache() NOT ADDING FsContext %x already in cache",
                  Low(context->FsContext));
      release = context;
    } else {
      // Slots 1 to 39 in turn; slot 0 is never filled.
      if (++m_lazyIndex >= kLazyWriteCacheSlots) m_lazyIndex = 1;
      release = m_lazyWriteCache[m_lazyIndex];
      if (release) {
        m_dbg.Print(kDbgVerbose, "###QBMonitor: AddSmrToLazyWriteCache() DROPPING FsContext=%x SMRID=%d",
                    Low(release->FsContext), release->SmrId);
      }
      m_lazyWriteCache[m_lazyIndex] = context;
      m_dbg.Print(kDbgVerbose, "###QBMonitor: AddSmrToLazyWriteCache() ADDING FsContext=%x SMRID=%d",
                  Low(context->FsContext), context->SmrId);
    }
  }
  ReleaseSmrContext(release);
}

// The cache's reference passes to the caller, who has to release it. The slot is emptied, so a
// second call for the same stream finds nothing.
SmrContext* CSmrContexts::GetLazyWriteSmr(uint64_t stream) {
  std::lock_guard<std::mutex> hold(m_lazyLock);
  for (size_t i = 1; i < kLazyWriteCacheSlots; ++i) {
    SmrContext* context = m_lazyWriteCache[i];
    if (context && context->FsContext == stream) {
      m_lazyWriteCache[i] = nullptr;
      m_dbg.Print(kDbgVerbose, "###QBMonitor: GetLazyWriteSmr() Found FsContext=%x SMRID=%d",
                  Low(stream), context->SmrId);
      return context;
    }
  }
  return nullptr;
}

void CSmrContexts::RemoveFsContextFromCache(uint64_t stream, bool hasSection) {
  for (auto& slot : m_flaggedWriteRing) {
    // Set anew for each slot, since a failed compare_exchange overwrites it with the value it
    // found.
    uint64_t expected = stream;
    // Read first: most slots hold another stream, and a locked exchange on each costs.
    if (slot.load(std::memory_order_relaxed) == stream && slot.compare_exchange_strong(expected, 0)) {
      m_dbg.Print(kDbgVerbose, "###QBMonitor: RemoveFsContextFromCache() Removing FsContext=%x", Low(stream));
    }
  }
  TakeOverflow(stream);
  // Pages of a stream that is still mapped can be written after this close, so its cached context
  // must stay to claim that write.
  if (hasSection) return;
  SmrContext* removed = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lazyLock);
    for (size_t i = 1; i < kLazyWriteCacheSlots && !removed; ++i) {
      if (m_lazyWriteCache[i] && m_lazyWriteCache[i]->FsContext == stream) {
        removed = m_lazyWriteCache[i];
        m_lazyWriteCache[i] = nullptr;
      }
    }
  }
  if (removed) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: RemoveFsContextFromCache() Removing FsContext=%x SMRID=%d",
                Low(stream), removed->SmrId);
    ReleaseSmrContext(removed);
  }
}

// Raising the count keeps new contexts out during the sweep; lowering it at the end opens the
// cache again unless another holder has raised it too. The references are moved out under the lock
// and released after it.
void CSmrContexts::CleanupLazyWriteCache() {
  m_settings.ShutdownCount.fetch_add(1);
  std::vector<SmrContext*> taken;
  {
    std::lock_guard<std::mutex> hold(m_lazyLock);
    for (SmrContext*& slot : m_lazyWriteCache) {
      if (slot) taken.push_back(slot);
      slot = nullptr;
    }
  }
  for (SmrContext* context : taken) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: CleanupLazyWriteCache() FsContext=%x SMRID=%d",
                Low(context->FsContext), context->SmrId);
    ReleaseSmrContext(context);
  }
  m_settings.ShutdownCount.fetch_sub(1);
}

// A stream already in the ring or the overflow set is not entered again, so repeated writes to one
// file use a single slot.
void CSmrContexts::FlagWriteOnFsContext(uint64_t stream) {
  for (const auto& slot : m_flaggedWriteRing) {
    if (slot.load() == stream) return;
  }
  // The count is read without the lock, so the usual case of an empty overflow set costs no
  // locking.
  if (m_overflowCount.load() != 0) {
    std::lock_guard<std::mutex> hold(m_overflowLock);
    if (m_overflow.count(stream)) return;
  }
  // Slots 1 to 79 in turn; slot 0 is never filled.
  uint32_t index = m_ringIndex.fetch_add(1) + 1;
  // With the counter at 79 the index becomes 80, past the end: slot 1 is used and the counter set
  // to 1, so the next call takes slot 2.
  if (index >= kFlaggedWriteRingSlots) {
    m_ringIndex.store(1);
    index = 1;
  }
  // The old value comes back in the same atomic step; 0 means the slot was free. Only the slot
  // whose turn it is counts, so a stream can be pushed out while other slots are empty.
  const uint64_t dropped = m_flaggedWriteRing[index].exchange(stream);
  if (dropped) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: FlagWriteOnFsContext() DROPPING FsContext=%x", Low(dropped));
    // Still written: its close must find it.
    bool full = false;
    {
      std::lock_guard<std::mutex> hold(m_overflowLock);
      if (m_overflow.size() >= kFlaggedWriteOverflowMax) {
        // The whole set is given up at once, and the stream just pushed out becomes its only
        // entry.
        m_overflow.clear();
        full = true;
      }
      m_overflow.insert(dropped);
      m_overflowCount.store(m_overflow.size());
    }
    if (full) {
      m_dbg.Print(kDbgErrors, "###QBMonitor: FlagWriteOnFsContext() too many streams written at once, writes lost");
      // Called after m_overflowLock is released, since the handler set by CQBMonitor takes the
      // record queue's lock.
      if (m_lost) m_lost();
    }
  }
  m_dbg.Print(kDbgVerbose, "###QBMonitor: FlagWriteOnFsContext() adding FsContext=%x", Low(stream));
}

bool CSmrContexts::TakeOverflow(uint64_t stream) {
  if (m_overflowCount.load() == 0) return false;
  std::lock_guard<std::mutex> hold(m_overflowLock);
  const bool found = m_overflow.erase(stream) != 0;
  m_overflowCount.store(m_overflow.size());
  return found;
}

// Asking uses the mark up: the entry is cleared by the exchange, so a second call answers false
// until the stream is flagged again.
bool CSmrContexts::WasWriteSeenOnFile(uint64_t stream) {
  for (auto& slot : m_flaggedWriteRing) {
    uint64_t expected = stream;
    // Read first: most slots hold another stream, and a locked exchange on each costs.
    if (slot.load(std::memory_order_relaxed) == stream && slot.compare_exchange_strong(expected, 0)) {
      m_dbg.Print(kDbgVerbose, "###QBMonitor: WasWriteSeenOnFile() WRITE SEEN! FsContext=%x", Low(stream));
      return true;
    }
  }
  if (!TakeOverflow(stream)) return false;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: WasWriteSeenOnFile() WRITE SEEN after the ring! FsContext=%x", Low(stream));
  return true;
}

}  // namespace qb::driver

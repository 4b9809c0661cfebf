// The per-open contexts of the monitor (how one is found, made, named and released, and the
// queries that fill it) and the two monitor-wide tables that charge a write on a stream as a
// whole to the open that caused it: the lazy-write cache (contexts of opens that closed
// without a counted write while the file was mapped, slots 1 to 39) and the flagged-write
// ring (streams written with no cached context claiming the write, slots 1 to 79). A stream
// that a newer one pushes out of the full ring is kept in an overflow set, so that its write
// still yields its record at the close; when that set is full too, the loss handler runs.
//
// Thread-safety: the context functions run on the callbacks' thread. The lazy-write cache is
// guarded by its own lock (never held together with the record queue's) and may be emptied
// from the port thread; the ring is lock-free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "driver/CDbgOut.h"
#include "driver/MonitorSettings.h"
#include "driver/SmrContext.h"
#include "platform/FilterManager.h"

namespace qb::driver {

constexpr int32_t kSmrIdCounterAtLoad = 100000;
constexpr size_t kLazyWriteCacheSlots = 40;
constexpr size_t kFlaggedWriteRingSlots = 80;
// Streams pushed out of the ring kept at most (one per open the filter manager follows).
constexpr size_t kFlaggedWriteOverflowMax = qb::platform::kMaxFilterOpens;

class CSmrContexts {
 public:
  CSmrContexts(qb::platform::FilterManager& manager, MonitorSettings& settings, CDbgOut& dbg);
  // Releases what the lazy-write cache still holds.
  ~CSmrContexts();
  CSmrContexts(const CSmrContexts&) = delete;
  CSmrContexts& operator=(const CSmrContexts&) = delete;

  // The open's context with a reference for the caller; with lookupOnly false one is made
  // when the open has none. nullptr when there is none.
  SmrContext* GetSmrContext(const qb::platform::FilterCallbackData& data, bool lookupOnly);
  SmrContext* CreateNewSmrContext(const qb::platform::FilterCallbackData& data);
  void ReleaseSmrContext(SmrContext* context);
  void GetSmrFilenameInformation(SmrContext& context, const qb::platform::FilterCallbackData& data);
  // Copies the requester's SID (at most length bytes) into buffer; its length, or 0.
  uint32_t GetCurrentSID(uint8_t* buffer, uint32_t length, const qb::platform::FilterCallbackData& data);
  // Writes each output given when the query succeeds; false (nothing written) otherwise.
  bool GetAttributes(const qb::platform::FilterFileObject& fileObject, uint32_t* attributes,
                     int64_t* creationTime, int64_t* lastAccessTime, int64_t* lastWriteTime,
                     int64_t* changeTime);
  // The filter manager's cleanup callback for a context whose last reference went.
  void ContextCleanupCallback(SmrContext& context);

  // The tables below name a stream by its FsContext (the callbacks pass their file object's).
  // Takes the caller's reference to context.
  void AddSmrToLazyWriteCache(SmrContext* context);
  // The stream's cached context, taken out of the cache with its reference, or nullptr.
  SmrContext* GetLazyWriteSmr(uint64_t fsContext);
  // At the close of a stream's own file object: its ring entries go and, when the stream is
  // no longer mapped (hasSection false), its cached context.
  void RemoveFsContextFromCache(uint64_t fsContext, bool hasSection);
  void CleanupLazyWriteCache();
  void FlagWriteOnFsContext(uint64_t fsContext);
  // True, once, when the stream is in the ring or was pushed out of it (the entry is cleared).
  bool WasWriteSeenOnFile(uint64_t fsContext);
  // Runs when a flagged write is forgotten (its record would be lost); set before filtering.
  void SetLossHandler(std::function<void()> lost) { m_lost = std::move(lost); }

 private:
  qb::platform::FilterManager& m_manager;
  MonitorSettings& m_settings;
  CDbgOut& m_dbg;
  std::atomic<int32_t> m_smrIdCounter{kSmrIdCounterAtLoad};

  std::mutex m_lazyLock;
  std::array<SmrContext*, kLazyWriteCacheSlots> m_lazyWriteCache{};  // guarded by m_lazyLock
  size_t m_lazyIndex = 0;                                             // guarded by m_lazyLock

  std::array<std::atomic<uint64_t>, kFlaggedWriteRingSlots> m_flaggedWriteRing{};
  std::atomic<uint32_t> m_ringIndex{0};

  // Takes fsContext out of the overflow set; true when it was there.
  bool TakeOverflow(uint64_t fsContext);
  std::function<void()> m_lost;
  std::mutex m_overflowLock;
  std::unordered_set<uint64_t> m_overflow;  // guarded by m_overflowLock
  std::atomic<size_t> m_overflowCount{0};   // its size, read without the lock
};

}  // namespace qb::driver

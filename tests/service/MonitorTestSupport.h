// What the tests and benchmarks of the service's change path share: the options that point
// the driver manager at a fake monitor served by this process, a callback that records what
// the dispatch thread delivers (and can hold it on a record), a clock the tests move and a
// driver-event manager that counts the records it is handed.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Roots.h"
#include "platform/Sync.h"
#include "service/DrvMgr.h"
#include "service/QBMMgr.h"
#include "service/SystemMod.h"

namespace qb::test {

// The fake monitor serves as this process's user; no program is ever started.
inline DrvMgrOptions FakeMonitorOptions() {
  DrvMgrOptions options;
  options.monitorUid = ::getuid();
  options.programPath = qb::platform::UnderRoot("/nonexistent/QuilletBackupMonitor");
  options.mountInfoPath = qb::platform::UnderRoot("/mountinfo");  // none: only the extra mounts
  return options;
}

// What one delivered record looked like.
struct Delivered {
  uint32_t sequence = 0;
  int type = 0;
  uint32_t flags = 0;
  std::string file;
  std::string dest;
  std::string user;
};

class RecordingCallback : public DrvMgrCB {
 public:
  void OnDrvEvent(SystemMod* mod) override {
    if (mod == kDrvEventDriverDied) {
      ++m_died;
      return;
    }
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_events.push_back({mod->GetSequenceNumber(), mod->GetType(), mod->GetFlags(), std::string(mod->GetFileName()),
                          std::string(mod->GetDestName()), mod->GetUserName()});
    }
    if (m_holdFirst.exchange(false)) {
      m_held.Set();
      m_release.Wait(qb::platform::kInfinite);
    }
  }

  // The next record delivered is held until Release.
  void HoldNext() { m_holdFirst = true; }
  bool WaitHeld(uint32_t ms) { return m_held.Wait(ms); }
  void Release() { m_release.Set(); }

  std::vector<Delivered> Events() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_events;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_events.size();
  }
  int Died() const { return m_died.load(); }

 private:
  std::mutex m_lock;
  std::vector<Delivered> m_events;  // guarded by m_lock
  std::atomic<int> m_died{0};
  std::atomic<bool> m_holdFirst{false};
  qb::platform::Event m_held{true};
  qb::platform::Event m_release{true};
};

// Milliseconds of a monotonic clock that moves only when told.
class TestClock {
 public:
  uint64_t Now() const { return m_ms.load(); }
  void Advance(uint64_t ms) { m_ms += ms; }
  std::function<uint64_t()> Function() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<uint64_t> m_ms{1000000};
};

// The driver-event manager, counting the records its dispatch thread hands it and those that
// say records were lost before them.
class CountingManager : public QBMMgr {
 public:
  using QBMMgr::QBMMgr;
  void OnDrvEvent(SystemMod* mod) override {
    QBMMgr::OnDrvEvent(mod);
    if (mod == kDrvEventDriverDied || !mod) return;
    ++m_records;
    if (mod->GetFlags() & (qb::driver::kSmrFlagQueueDumped | qb::driver::kSmrFlagServiceBacklog)) ++m_losses;
  }
  uint64_t Records() const { return m_records.load(); }
  uint64_t Losses() const { return m_losses.load(); }

 private:
  std::atomic<uint64_t> m_records{0};
  std::atomic<uint64_t> m_losses{0};
};

}  // namespace qb::test

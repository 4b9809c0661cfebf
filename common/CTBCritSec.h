// Scoped holder of a critical section (a recursive mutex, as critical sections are).
// One holder belongs to one scope on one thread.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

using CCriticalSection = std::recursive_mutex;

// A critical section that knows whether the calling thread holds it, for code whose callers
// must hold it. Thread-safe.
class COwnedCritSec {
 public:
  void lock() {
    m_mutex.lock();
    if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    if (--m_depth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }
  // Only the holder itself can see its own id here.
  bool IsHeldHere() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::recursive_mutex m_mutex;
  int m_depth = 0;  // guarded by m_mutex
  std::atomic<std::thread::id> m_owner{};
};

class CTBCritSec {
 public:
  explicit CTBCritSec(CCriticalSection& cs, int* depth = nullptr)
      : m_cs(&cs), m_unlock(&UnlockOf<CCriticalSection>), m_depth(depth) {
    if (m_depth) ++*m_depth;
    cs.lock();
    m_held = true;
  }
  explicit CTBCritSec(COwnedCritSec& cs) : m_cs(&cs), m_unlock(&UnlockOf<COwnedCritSec>), m_depth(nullptr) {
    cs.lock();
    m_held = true;
  }
  virtual ~CTBCritSec() { Unlock(); }
  CTBCritSec(const CTBCritSec&) = delete;
  CTBCritSec& operator=(const CTBCritSec&) = delete;

  void Unlock() {
    if (!m_held) return;
    m_unlock(m_cs);
    m_held = false;
    if (m_depth) --*m_depth;
  }

 private:
  template <typename Lock>
  static void UnlockOf(void* cs) {
    static_cast<Lock*>(cs)->unlock();
  }

  void* m_cs;
  void (*m_unlock)(void*);
  int* m_depth;
  bool m_held = false;
};

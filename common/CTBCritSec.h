// Scoped holder of a critical section (a recursive mutex, as critical sections are).
// One holder belongs to one scope on one thread.
#pragma once

#include <mutex>

using CCriticalSection = std::recursive_mutex;

class CTBCritSec {
 public:
  explicit CTBCritSec(CCriticalSection& cs, int* depth = nullptr) : m_cs(cs), m_depth(depth) {
    if (m_depth) ++*m_depth;
    m_cs.lock();
    m_held = true;
  }
  virtual ~CTBCritSec() { Unlock(); }
  CTBCritSec(const CTBCritSec&) = delete;
  CTBCritSec& operator=(const CTBCritSec&) = delete;

  void Unlock() {
    if (!m_held) return;
    m_cs.unlock();
    m_held = false;
    if (m_depth) --*m_depth;
  }

 private:
  CCriticalSection& m_cs;
  int* m_depth;
  bool m_held = false;
};

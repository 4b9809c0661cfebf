// Observer lists: an event source calls every attached sink with an event value, and a sink
// forwards it to a plain function with a context pointer. The value is wide enough for a
// pointer, which several sources fire.
//
// Sources are thread-safe: sinks may be added, removed and fired from any thread. Fire runs
// the sinks on the firing thread under the source's lock, over a snapshot of the list taken
// when it starts: a sink added meanwhile waits for the next event, and a sink removed
// meanwhile (also by itself, from its own call) is never called again. A sink belongs to at
// most one source. A source and its sinks must not be destroyed on two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/CTBCritSec.h"

class CEventSourceBase;

using EventSinkFunction = void (*)(void* context, intptr_t value);

class CEventSinkBase {
 public:
  CEventSinkBase(void* context, EventSinkFunction function)
      : m_function(function), m_context(context) {}
  // Leaves the source it is attached to.
  virtual ~CEventSinkBase();
  CEventSinkBase(const CEventSinkBase&) = delete;
  CEventSinkBase& operator=(const CEventSinkBase&) = delete;

  // Calls the function with the context and the value unless disabled.
  virtual void OnEvent(intptr_t value);

  void SetEnabled(int enabled) { m_enabled = enabled; }
  int IsEnabled() const { return m_enabled; }
  CEventSourceBase* GetSource() const { return m_source; }

 private:
  friend class CEventSourceBase;
  std::atomic<CEventSourceBase*> m_source{nullptr};  // set and cleared by the source
  EventSinkFunction m_function;
  void* m_context;
  std::atomic<int> m_enabled{1};
};

class CEventSourceBase {
 public:
  CEventSourceBase() = default;
  // Detaches every sink; they touch nothing of the source afterwards.
  virtual ~CEventSourceBase();
  CEventSourceBase(const CEventSourceBase&) = delete;
  CEventSourceBase& operator=(const CEventSourceBase&) = delete;

  // Appends the sink. A sink already attached here stays where it is; one attached to another
  // source is refused (traced).
  void AddSink(CEventSinkBase* sink);
  // Removes the sink; once this returns, the sink is not called by this source.
  void RemoveSink(CEventSinkBase* sink);
  // Unless muted, calls OnEvent of every sink in the order they were added.
  virtual void Fire(intptr_t value);

  void SetMuted(int muted) { m_muted = muted; }
  int IsMuted() const { return m_muted; }

 private:
  // One attachment; the serial tells a sink re-added during a firing from its old entry.
  struct Entry {
    CEventSinkBase* sink;
    uint64_t serial;
  };
  bool IsAttached(const Entry& entry) const;

  CCriticalSection m_lock;
  std::vector<Entry> m_sinks;  // guarded by m_lock; not owned
  uint64_t m_nextSerial = 0;   // guarded by m_lock
  std::atomic<int> m_muted{0};
};

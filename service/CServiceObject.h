// One process-wide component of the service: the pointer every thread reads, and how the
// component ends. Its step in the service's start publishes a new object together with its
// end (delete, stop and delete, ...); its step in the stop takes it out of reach and ends it.
// Before the one and after the other Get is null, and End does nothing.
//
// Thread-safe for readers: Get is an atomic load. Publish and End run on the service main
// thread only, after and before the threads that read the pointer run.
#pragma once

#include <atomic>
#include <cstdint>

template <class T>
class CServiceObject {
 public:
  // Ends an object; the time-out bounds a wait for its threads, where it has any. False when
  // a thread of the object still runs, so that the object was kept alive for it.
  using EndFunction = bool (*)(T* object, uint32_t timeoutMs);

  constexpr CServiceObject() = default;
  CServiceObject(const CServiceObject&) = delete;
  CServiceObject& operator=(const CServiceObject&) = delete;

  T* Get() const { return m_object.load(std::memory_order_acquire); }
  explicit operator bool() const { return Get() != nullptr; }

  // Publishes an object that End deletes.
  void Publish(T* object) {
    Publish(object, [](T* o, uint32_t) {
      delete o;
      return true;
    });
  }
  // Publishes an object with its own end.
  void Publish(T* object, EndFunction end) {
    m_end = end;
    m_object.store(object, std::memory_order_release);
  }

  // Takes the object out of reach, then ends it; nothing when none is published. False when
  // the object was kept alive for a thread that did not stop.
  bool End(uint32_t timeoutMs = 0) {
    T* object = m_object.exchange(nullptr, std::memory_order_acq_rel);
    return object && m_end ? m_end(object, timeoutMs) : true;
  }

 private:
  std::atomic<T*> m_object{nullptr};
  EndFunction m_end = nullptr;  // written and read on the service main thread only
};

// Events and counting semaphores on eventfd, and one wait over several of them.
// All operations are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qb::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

// Something WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  int Fd() const { return m_fd; }
  // Takes the signal when one is there (consuming it where the kind does); never blocks.
  virtual bool TryAcquire() = 0;

 protected:
  int m_fd = -1;  // owned eventfd
};

// A descriptor owned elsewhere, waited on until it is readable; reading is left to the caller.
class ReadableFd : public Waitable {
 public:
  explicit ReadableFd(int fd) { m_fd = fd; }
  bool TryAcquire() override { return true; }
};

class Event : public Waitable {
 public:
  // A manual-reset event stays set until Reset; an auto-reset event wakes one waiter.
  Event(bool manualReset, bool initiallySet = false);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event was (or became) set within timeoutMs.
  bool Wait(uint32_t timeoutMs);
  bool TryAcquire() override;

 private:
  bool m_manual;
};

class Semaphore : public Waitable {
 public:
  Semaphore(uint32_t initial, uint32_t maximum);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Raises the count by one; false when it is already at its maximum.
  bool Release();
  // True when a count was taken within timeoutMs.
  bool Wait(uint32_t timeoutMs);
  bool TryAcquire() override;
  uint32_t Count() const { return m_count.load(); }

 private:
  uint32_t m_max;
  std::atomic<uint32_t> m_count;
};

// Waits until one of the objects is signalled and takes its signal. Returns the index of
// that object (the lowest index when several are ready), kWaitTimeout or kWaitFailed.
int WaitAny(const std::vector<Waitable*>& objects, uint32_t timeoutMs);
int WaitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs);

}  // namespace qb::platform

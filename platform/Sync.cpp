#include "platform/Sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Poll.h"
#include "platform/Retry.h"

namespace qb::platform {

namespace {
int NewEventFd(uint32_t initial, int flags) {
  return ::eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | flags);
}

bool ReadCounter(int fd) {
  uint64_t v;
  return RetryOnEintr([&] { return ::read(fd, &v, sizeof v); }) == sizeof v;
}

void AddCounter(int fd, uint64_t v) {
  RetryOnEintr([&] { return ::write(fd, &v, sizeof v); });
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
}  // namespace

Event::Event(bool manualReset, bool initiallySet) : m_manual(manualReset) {
  m_fd = NewEventFd(initiallySet ? 1 : 0, 0);
}

Event::~Event() {
  if (m_fd >= 0) ::close(m_fd);
}

void Event::Set() {
  if (!Readable(m_fd)) AddCounter(m_fd, 1);
}

void Event::Reset() { ReadCounter(m_fd); }

bool Event::IsSet() const { return Readable(m_fd); }

bool Event::TryAcquire() { return m_manual ? Readable(m_fd) : ReadCounter(m_fd); }

bool Event::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

Semaphore::Semaphore(uint32_t initial, uint32_t maximum) : m_max(maximum), m_count(initial) {
  m_fd = NewEventFd(initial, EFD_SEMAPHORE);
}

Semaphore::~Semaphore() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Semaphore::Release() {
  uint32_t c = m_count.load();
  do {
    if (c >= m_max) return false;
  } while (!m_count.compare_exchange_weak(c, c + 1));
  AddCounter(m_fd, 1);
  return true;
}

bool Semaphore::TryAcquire() {
  // Nothing released: no system call (a release under way is seen at the next try).
  if (m_count.load() == 0) return false;
  if (!ReadCounter(m_fd)) return false;
  m_count.fetch_sub(1);
  return true;
}

bool Semaphore::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

namespace {
// The wait over count objects; a few are polled without touching the heap.
int WaitAnyOf(Waitable* const* objects, size_t count, uint32_t timeoutMs) {
  constexpr size_t kOnStack = 8;
  pollfd few[kOnStack];
  std::vector<pollfd> many(count > kOnStack ? count : 0);
  pollfd* fds = count > kOnStack ? many.data() : few;
  const Deadline deadline = timeoutMs == kInfinite ? Deadline::Never() : Deadline::InMs(timeoutMs);
  for (;;) {
    for (size_t i = 0; i < count; ++i) fds[i] = pollfd{objects[i]->Fd(), POLLIN, 0};
    const int rc = PollUntil(fds, count, deadline);
    if (rc < 0) return kWaitFailed;
    for (size_t i = 0; i < count; ++i) {
      // A closed descriptor would report itself at once for ever.
      if (fds[i].revents & POLLNVAL) return kWaitFailed;
      // A socket whose peer has gone may report only a hang-up or an error.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && objects[i]->TryAcquire()) {
        return static_cast<int>(i);
      }
    }
    if (rc == 0) return kWaitTimeout;
    // Another waiter took the signal first: wait again for the time that is left.
  }
}
}  // namespace

int WaitAny(const std::vector<Waitable*>& objects, uint32_t timeoutMs) {
  return WaitAnyOf(objects.data(), objects.size(), timeoutMs);
}

int WaitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs) {
  return WaitAnyOf(objects.begin(), objects.size(), timeoutMs);
}

}  // namespace qb::platform

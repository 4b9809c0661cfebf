// Bounded waits on descriptors: a deadline on the monotonic clock and the one poll loop that
// keeps to it across interruptions. The clock is the real one, never an Env's: the kernel
// times the poll. A Deadline is immutable once made; functions are thread-safe.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace qb::platform {

class Deadline {
 public:
  // No limit.
  static Deadline Never() { return Deadline(); }
  // timeoutMs from now; a negative time-out means no limit.
  static Deadline InMs(int64_t timeoutMs);

  // Milliseconds left for poll(2): -1 without a limit, 0 once passed.
  int RemainingMs() const;

 private:
  bool m_limited = false;
  uint64_t m_endMs = 0;
};

// poll(2) over count descriptors until one is ready or the deadline passes; an interrupted
// poll goes on with the time that is left. The number of ready descriptors, 0 at the
// deadline, or -1 (errno set).
int PollUntil(pollfd* fds, size_t count, const Deadline& deadline);

}  // namespace qb::platform

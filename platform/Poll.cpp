/*
 * Fixes a time-out as an end on the monotonic clock, then works out the milliseconds left before
 * each poll.
 */
#include "platform/Poll.h"

#include <climits>

#include "platform/Clock.h"
#include "platform/Retry.h"

namespace qb::platform {

Deadline Deadline::InMs(int64_t timeoutMs) {
  Deadline d;
  if (timeoutMs >= 0) {
    d.m_limited = true;
    d.m_endMs = MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  }
  return d;
}

int Deadline::RemainingMs() const {
  if (!m_limited) return -1;
  const uint64_t now = MonotonicMs();
  if (now >= m_endMs) return 0;
  const uint64_t left = m_endMs - now;
  // poll takes an int: a rest above INT_MAX (about 24.8 days) is capped, since a negative number
  // would mean no limit.
  return left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

int PollUntil(pollfd* fds, size_t count, const Deadline& deadline) {
  // Each try asks the deadline again, so an interruption never lengthens the wait.
  return RetryOnEintr([&] { return ::poll(fds, static_cast<nfds_t>(count), deadline.RemainingMs()); });
}

}  // namespace qb::platform

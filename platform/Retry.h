// The one place where a system call interrupted by a signal (EINTR) is made again.
// Thread-safe: it keeps no state.
#pragma once

#include <cerrno>

namespace qb::platform {

// Calls call() until it returns something other than a failure with EINTR, and returns
// that result (errno still set from a failure).
template <class Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace qb::platform

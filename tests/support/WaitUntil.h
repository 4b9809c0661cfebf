// Polls a condition every millisecond until it holds or the bounded wait ends. The default
// bound is generous: a loaded runner under the sanitizers may take seconds to reach a state.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qb::test {

inline bool WaitUntil(const std::function<bool()>& done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qb::test

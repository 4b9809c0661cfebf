/*
 * Hands out a version number per path: it asks the recorded-number callback first, then under one
 * hold of the lock drops outdated entries, picks the number and stores it, so concurrent callers
 * for a path cannot draw the same one.
 */
#include "client/jobs/CVersionClock.h"

#include <algorithm>

namespace QuilletBackup_Client {

CVersionClock& CVersionClock::Shared() {
  static CVersionClock clock;
  return clock;
}

CVersionClock::CVersionClock(qb::platform::Env& env) : m_env(env) {}

int64_t CVersionClock::Next(const std::string& path) { return Next(path, m_env.WallSeconds()); }

void CVersionClock::SetRecordedNumbers(RecordedNumberOf recorded) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_recorded = std::move(recorded);
}

int64_t CVersionClock::Next(const std::string& path, int64_t nowSeconds) {
  RecordedNumberOf recorded;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    recorded = m_recorded;
  }
  // Asked outside the lock: the catalogue takes its own.
  const int64_t largest = recorded ? recorded(path) : 0;
  std::lock_guard<std::mutex> hold(m_lock);
  // A number the clock has passed can no longer meet a later one.
  while (!m_given.empty() && m_given.front().first < nowSeconds) {
    const auto found = m_last.find(m_given.front().second);
    // A path given 100 and then 101 has two queue entries; popping the 100 must leave its 101 in
    // place.
    if (found != m_last.end() && found->second == m_given.front().first) m_last.erase(found);
    m_given.pop_front();
  }
  int64_t& last = m_last[path];
  // With the clock at 100, last at 100 and largest at 104, this gives 105.
  const int64_t number = std::max({nowSeconds, last + 1, largest + 1});
  last = number;
  m_given.emplace_back(number, path);
  return number;
}

}  // namespace QuilletBackup_Client

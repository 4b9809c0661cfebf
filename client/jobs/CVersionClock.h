// The version number an upload declares: the wall clock's seconds at the copy, and for a path
// whose last number this process gave out (kept until the clock passes it), or whose largest
// number the catalogue recorded, is not earlier than that, one more than it. So two versions
// of one file backed up within a second, across a restart or after the wall clock was set back
// get numbers of their own, and a restore that asks for a version by its number gets that
// version, unless the earlier one is known neither here nor to the catalogue (its upload was
// not recorded before the service stopped, or it left the catalogue's bounded history).
// The wall clock is read through an Env. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Env.h"

namespace QuilletBackup_Client {

class CVersionClock {
 public:
  // The clock of this process.
  static CVersionClock& Shared();

  // Reads the wall clock of env, which outlives the clock.
  explicit CVersionClock(qb::platform::Env& env = qb::platform::Env::Default());
  CVersionClock(const CVersionClock&) = delete;
  CVersionClock& operator=(const CVersionClock&) = delete;

  // The number for a version of path copied now (nowSeconds: the wall clock's seconds).
  int64_t Next(const std::string& path, int64_t nowSeconds);
  int64_t Next(const std::string& path);

  // The largest number a stored version of path was recorded under (0 when none), as the
  // catalogue keeps it past a restart; empty: none is known.
  using RecordedNumberOf = std::function<int64_t(const std::string& path)>;
  void SetRecordedNumbers(RecordedNumberOf recorded);

 private:
  qb::platform::Env& m_env;
  std::mutex m_lock;
  RecordedNumberOf m_recorded;  // guarded by m_lock
  // The last number given out per path, while it is not earlier than the clock; oldest first
  // in m_given, so that the ones the clock passed are let go.
  std::unordered_map<std::string, int64_t> m_last;
  std::deque<std::pair<int64_t, std::string>> m_given;
};

}  // namespace QuilletBackup_Client

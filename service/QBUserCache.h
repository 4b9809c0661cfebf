// The account names of the users that change records name, most recently used first, so that
// a run of changes by one user costs one comparison. A record names its user by the SID
// S-1-22-1-uid; the name is "<host>\<user>" from the password database. Used only by the
// dispatch thread of one DrvMgr: not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/ChangeRecord.h"

class QBUserCache {
 public:
  QBUserCache();

  // The account name of the SID (length bytes); the text belongs to the cache and stays
  // valid until the next call. Null for an empty SID, "UNSET" for one longer than 72 bytes,
  // "Unknown" for a SID that names no account here (nothing is added then).
  const char* FindUser(const uint8_t* sid, size_t length);

  size_t Size() const { return m_entries.size(); }

 private:
  struct QBUserInfo {
    std::string accountName;
    std::array<uint8_t, qb::driver::kSmrSidFieldSize> sid{};
    size_t sidLength = 0;
  };

  const std::string m_host;
  std::vector<QBUserInfo> m_entries;  // most recently used first
};

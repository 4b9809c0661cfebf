/*
 * Turns the SID bytes of a change record into an account name, searching a list kept in order of
 * last use before it asks the platform for the account.
 */
#include "service/QBUserCache.h"

#include <algorithm>
#include <cstring>

#include "platform/Process.h"
#include "platform/UserAccounts.h"
#include "trace/Trace.h"

QBUserCache::QBUserCache() : m_host(qb::platform::HostName()) {}

const char* QBUserCache::FindUser(const uint8_t* sid, size_t length) {
  if (!sid || length == 0) return nullptr;
  // This bound also keeps the copy into the fixed-size sid array below within its end.
  if (length > qb::driver::kSmrSidFieldSize) {
    tbdprintf(TbCode(TB_ERROR, 0), "QBUserCache::FindUser: sid size %d too large!\n", static_cast<int>(length));
    return "UNSET";
  }
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->sidLength == length && std::memcmp(it->sid.data(), sid, length) == 0) {
      // With entries A, B, C, a hit on C gives C, A, B. The rotation leaves the iterator on
      // another entry, so the result is read from the front.
      std::rotate(m_entries.begin(), it, it + 1);
      return m_entries.front().accountName.c_str();
    }
  }
  uint32_t uid = 0;
  // Neither "Unknown" result is stored, so the same SID is looked up afresh at its next record.
  if (!qb::driver::ParseUnixUserSid({reinterpret_cast<const char*>(sid), length}, uid)) return "Unknown";
  const std::string user = qb::platform::AccountNameOfUid(uid);
  if (user.empty()) return "Unknown";
  QBUserInfo entry;
  entry.accountName = m_host + "\\" + user;
  std::memcpy(entry.sid.data(), sid, length);
  entry.sidLength = length;
  m_entries.insert(m_entries.begin(), std::move(entry));
  tbdprintf(TbCode(TB_INFO, 0), "QBUserCache::FindUser: added entry %d for '%s'\n", static_cast<int>(m_entries.size()),
            m_entries.front().accountName.c_str());
  return m_entries.front().accountName.c_str();
}

#include "client/protocol/WireFields.h"

#include <algorithm>

#include "client/comm/CommResults.h"

namespace QuilletBackup_Client {

CFieldReader& CFieldReader::Hash(CFileHash& hash) {
  int64_t count = 0;
  Int64(count);
  // A zero or negative count means that no bytes follow: no hash.
  if (m_rc != 0 || count <= 0) return *this;
  const size_t kept = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(hash.size())));
  CFileHash bytes{};
  m_rc = m_stream.ReadFully(kept, bytes.data());
  if (m_rc != 0) return *this;
  std::copy_n(bytes.begin(), kept, hash.begin());
  // The rest of a longer hash is read and dropped, so the next field is found.
  uint8_t rest[256];
  for (int64_t left = count - static_cast<int64_t>(kept); left > 0 && m_rc == 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof rest));
    m_rc = m_stream.ReadFully(n, rest);
    left -= static_cast<int64_t>(n);
  }
  return *this;
}

}  // namespace QuilletBackup_Client

/*
 * Copies a record by plain assignment, with the target's own server messages moved aside and put
 * back afterwards.
 */
#include "client/protocol/CAccountInfo.h"

namespace QuilletBackup_Client {

void CAccountInfo::CopyFrom(const CAccountInfo& other) {
  std::vector<std::string> messages = std::move(m_serverMessages);
  *this = other;
  m_serverMessages = std::move(messages);
}

}  // namespace QuilletBackup_Client

/*
 * Moves a question from waiting to answered: SetPending keeps the request with its connection
 * number and send time, and Answer stores the outcome and lets that request go.
 */
#include "client/protocol/CFileStatusQuestion.h"

namespace QuilletBackup_Client {

void CFileStatusQuestion::Answer(int32_t code, std::vector<CFileVersion> versions) {
  m_answered = true;
  m_code = code;
  m_versions = std::move(versions);
  m_request.reset();
}

void CFileStatusQuestion::SetPending(CRefPtr<Brellix_CppComm::CMessage> request, uint32_t connection,
                                     uint64_t sentMs) {
  m_request = std::move(request);
  m_connection = connection;
  m_sentMs = sentMs;
}

}  // namespace QuilletBackup_Client

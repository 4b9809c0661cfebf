#include "client/comm/CMessageHandler.h"

#include "client/comm/CMessage.h"

namespace Brellix_CppComm {

CMessageHandler::CMessageHandler(CMessage* request) : m_request(request) {
  if (m_request) m_request->AddRef();
}

CMessageHandler::~CMessageHandler() { ReleaseRequest(); }

void CMessageHandler::ReleaseRequest() {
  if (m_request) m_request->Release();
  m_request = nullptr;
}

int CMessageHandler::Matches(int32_t requestType, int32_t messageType, int32_t messageId) {
  if (m_request) return messageId == m_request->GetId() && requestType == m_request->GetType();
  if (m_type >= 0) return messageType == m_type;
  return 1;
}

CSignallingMessageHandler::~CSignallingMessageHandler() {
  if (CMessage* reply = m_reply.load()) reply->Release();
}

void CSignallingMessageHandler::OnMessage(CMessage* message) {
  if (message) {
    // A reply not yet taken is replaced by the newer one.
    if (CMessage* older = m_reply.exchange(message)) older->Release();
  } else if (m_lost.exchange(true)) {
    return;
  }
  // After the reply is in place: the waiter that takes this post finds it.
  m_woken.Post();
}

CMessage* CSignallingMessageHandler::WaitForReply(uint32_t ms) {
  const bool woken = m_woken.Take(ms);
  CMessage* reply = m_reply.exchange(nullptr);
  // A reply that came in the last moment of a wait that ran out is taken too, and so is its
  // post when it is already there.
  if (!woken && reply) m_woken.TryTake();
  return reply;
}

}  // namespace Brellix_CppComm

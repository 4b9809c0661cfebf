#include "client/comm/CMessageHandler.h"

#include <chrono>

#include "client/comm/CMessage.h"
#include "platform/Sync.h"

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
  if (m_reply) m_reply->Release();
}

void CSignallingMessageHandler::OnMessage(CMessage* message) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (message) {
      if (m_reply) m_reply->Release();
      m_reply = message;
    } else if (m_lost) {
      return;
    } else {
      m_lost = true;
    }
    m_signalled = true;
  }
  m_woken.notify_all();
}

CMessage* CSignallingMessageHandler::WaitForReply(uint32_t ms) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (ms == qb::platform::kInfinite) {
    m_woken.wait(hold, [&] { return m_signalled; });
  } else {
    m_woken.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_signalled; });
  }
  CMessage* reply = m_reply;
  m_reply = nullptr;
  // The wake-up is taken: a later wait blocks until something new happens.
  m_signalled = false;
  return reply;
}

}  // namespace Brellix_CppComm

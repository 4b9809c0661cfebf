#include "client/comm/CMessage.h"

#include <climits>

#include "client/comm/CMessenger.h"
#include "client/comm/CStreamBase.h"

namespace Brellix_CppComm {

int32_t CMessageIdCounter::Next() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_last == INT_MAX) m_last = 0;
  return ++m_last;
}

CMessage::~CMessage() {
  if (CMessenger* owner = m_owner.exchange(nullptr)) owner->OnMessageDestroyed(this);
}

int CMessage::Read(CStreamBase&) { return -1; }

int CMessage::Write(CStreamBase&) { return -1; }

int CMessage::WriteHeader(CStreamBase& stream) {
  int rc = stream.WriteInt32(GetType());
  if (rc == 0) rc = stream.WriteInt32(m_version);
  if (rc == 0) rc = stream.WriteInt32(m_id);
  return rc;
}

int32_t CMessage::NextId() {
  static CMessageIdCounter* counter = new CMessageIdCounter();
  return counter->Next();
}

}  // namespace Brellix_CppComm

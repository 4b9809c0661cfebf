/*
 * Gives messages their process-wide ids, their twelve-byte header and, on destruction, notice to
 * the owning messenger.
 */
#include "client/comm/CMessage.h"

#include <climits>

#include "client/comm/CMessenger.h"
#include "client/comm/CStreamBase.h"

namespace Brellix_CppComm {

int32_t CMessageIdCounter::Next() {
  int32_t last = m_last.load(std::memory_order_relaxed);
  int32_t next;
  do {
    // A failed exchange reloads last, so next is worked out again; INT_MAX goes to 1 without
    // overflowing.
    next = last == INT_MAX ? 1 : last + 1;
  } while (!m_last.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

CMessage::~CMessage() {
  // The derived part is already destroyed, so the messenger must not call GetType on this pointer.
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
  // Never freed, so ids can still be drawn during static destruction.
  static CMessageIdCounter* counter = new CMessageIdCounter();
  return counter->Next();
}

}  // namespace Brellix_CppComm

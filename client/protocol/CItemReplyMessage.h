// The base of the incoming messages that carry an item after (or before) their body: it
// holds the receiver that the factory chose and counts the item's bytes.
#pragma once

#include <cstdint>

#include "client/comm/CMessage.h"
#include "client/comm/ItemStreams.h"

namespace QuilletBackup_Client {

class CItemReplyMessage : public Brellix_CppComm::CMessage {
 public:
  // receiver may be nullptr; with ownsReceiver set the message deletes it.
  CItemReplyMessage(Brellix_CppComm::CItemReceiver* receiver, int ownsReceiver)
      : m_receiver(receiver), m_ownsReceiver(ownsReceiver) {}
  ~CItemReplyMessage() override {
    if (m_ownsReceiver) delete m_receiver;
  }

  Brellix_CppComm::CItemReceiver* GetReceiver() const { return m_receiver; }
  // Bytes of the item read; 0 when none came.
  int64_t GetItemBytes() const { return m_itemBytes; }

 protected:
  // Has the receiver read the item: 0, or -1 without a receiver or when it fails.
  int ReceiveItem(Brellix_CppComm::CStreamBase& stream) {
    return m_receiver && m_receiver->ReceiveItem(stream, this, m_itemBytes) ? 0 : -1;
  }

 private:
  Brellix_CppComm::CItemReceiver* m_receiver;
  int m_ownsReceiver;
  int64_t m_itemBytes = 0;
};

}  // namespace QuilletBackup_Client

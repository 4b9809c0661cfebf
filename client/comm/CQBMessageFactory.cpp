/*
 * Builds incoming messages by type: the message type table decides which may be received and which
 * need an item receiver, and creators installed through SetCreator construct them.
 */
#include "client/comm/CQBMessageFactory.h"

#include "client/comm/MessageTypes.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CItemReceiver;
using Brellix_CppComm::CMessage;

CMessage* CQBMessageFactory::CreateMessage(int32_t type, int32_t version, CMessage* request) {
  const MessageTypeInfo* info = FindMessageType(type);
  if (!info || !info->incoming) return nullptr;
  auto creator = m_creators.find(type);
  if (creator == m_creators.end()) return nullptr;
  CItemReceiver* receiver = nullptr;
  int owns = 0;
  if (info->itemName) {
    if (!m_receiverCreator) return nullptr;
    receiver = m_receiverCreator->CreateReceiver(type, version, info->itemName, owns, request);
  }
  CMessage* message = creator->second(receiver, owns);
  // Without a message nothing has taken over the receiver, so an owned one is freed here; with
  // owns 0 it is left alone.
  if (!message && owns) delete receiver;
  return message;
}

int32_t CQBMessageFactory::GetRequestType(int32_t type) {
  const MessageTypeInfo* info = FindMessageType(type);
  // A type missing from the table gives -1.
  return info ? info->requestType : -1;
}

bool CQBMessageFactory::SetCreator(int32_t type, Creator creator) {
  const MessageTypeInfo* info = FindMessageType(type);
  if (!info || !info->incoming || !creator) return false;
  // A later creator for the same type replaces the earlier one.
  m_creators[type] = std::move(creator);
  return true;
}

}  // namespace QuilletBackup_Client

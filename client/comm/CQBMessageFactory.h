// Creates the incoming messages of the server protocol, with the receivers of their items.
// The message classes plug in one creator per incoming type. Creators and the receiver
// creator are set before any connection is made; afterwards the factory is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "client/comm/CMessageFactory.h"
#include "client/comm/ItemStreams.h"

namespace QuilletBackup_Client {

class CQBMessageFactory : public Brellix_CppComm::CMessageFactory {
 public:
  // Makes a message with one reference. For a type with an item, receiver is what the
  // receiver creator answered (possibly nullptr) and ownsReceiver whether the message must
  // delete it.
  using Creator = std::function<Brellix_CppComm::CMessage*(Brellix_CppComm::CItemReceiver* receiver,
                                                            int ownsReceiver)>;

  Brellix_CppComm::CMessage* CreateMessage(int32_t type, int32_t version,
                                           Brellix_CppComm::CMessage* request) override;
  int32_t GetRequestType(int32_t type) override;

  // Not owned.
  void SetReceiverCreator(Brellix_CppComm::CReceiverCreator* creator) { m_receiverCreator = creator; }
  // Installs the creator of an incoming type; false for a type the client does not receive.
  bool SetCreator(int32_t type, Creator creator);

 private:
  Brellix_CppComm::CReceiverCreator* m_receiverCreator = nullptr;
  std::map<int32_t, Creator> m_creators;
};

}  // namespace QuilletBackup_Client

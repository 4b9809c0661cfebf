// Authorisation at the broker: RequestAuth3 (1027) and its reply AuthReply3 (1028).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/comm/CMessage.h"
#include "client/protocol/CItemReplyMessage.h"
#include "client/protocol/CAccountInfo.h"

namespace QuilletBackup_Client {

// RequestAuth3, 1027, version 1, client to broker. After the header:
//   string host GUID | string account secret | int32 client version | int32 rules version |
//   string OS description
class CRequestAuthMessage : public Brellix_CppComm::CMessage {
 public:
  CRequestAuthMessage(std::string hostGuid, std::string accountSecret, int32_t clientVersion,
                      int32_t rulesVersion, std::string osDescription);
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  std::string m_hostGuid;
  std::string m_accountSecret;
  int32_t m_clientVersion;
  int32_t m_rulesVersion;
  std::string m_osDescription;
};

// AuthReply3, 1028, version 1, broker to client. After the header:
//   int32 result; only when the result is 0 or 38:
//   byte kept | byte restart from beginning | int32 storage port | string storage host |
//   string ticket | int32 kept | int64 kept | byte re-authorisation field | int32 kept |
//   int32 kept | byte kept | int32 first re-backup bound | int32 kept |
//   int32 second re-backup bound | int32 new client version | string update address |
//   int32 update value | string server messages (";"-separated) | int32 rules version |
//   then the "rules" item (block-framed, 4096-byte blocks, deflated), which the receiver
//   reads only when the rules version is not 0.
class CAuthReply : public CItemReplyMessage {
 public:
  using CItemReplyMessage::CItemReplyMessage;

  // -1 when the item is due and there is no receiver or the receiver fails.
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetResult() const { return m_result; }
  const std::string& GetTicket() const { return m_ticket; }
  const std::string& GetStorageHost() const { return m_storageHost; }
  int32_t GetStoragePort() const { return m_storagePort; }
  const std::string& GetServerMessages() const { return m_serverMessages; }
  // The record read from the reply, still owned by it; nullptr before a read or once taken.
  CAccountInfo* GetAccountInfo() const { return m_accountInfo.get(); }
  // Hands the record over.
  std::unique_ptr<CAccountInfo> DetachAccountInfo() { return std::move(m_accountInfo); }

 private:
  int32_t m_result = 1;
  int32_t m_storagePort = 0;
  std::string m_storageHost;
  std::string m_ticket;
  std::string m_serverMessages;
  std::unique_ptr<CAccountInfo> m_accountInfo;
};

}  // namespace QuilletBackup_Client

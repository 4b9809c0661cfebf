// A fresh ticket from the broker: GetTicket3 (1029) and its reply GetTicketReply3 (1030).
#pragma once

#include <cstdint>
#include <string>

#include "client/comm/CMessage.h"

namespace QuilletBackup_Client {

// GetTicket3, 1029, version 1, client to broker. After the header:
//   string host GUID | string account secret | int32 client version | string OS description
class CGetTicket : public Brellix_CppComm::CMessage {
 public:
  CGetTicket(std::string hostGuid, std::string accountSecret, int32_t clientVersion,
             std::string osDescription);
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  std::string m_hostGuid;
  std::string m_accountSecret;
  int32_t m_clientVersion;
  std::string m_osDescription;
};

// GetTicketReply3, 1030, version 1, broker to client. After the header:
//   int32 result; only when the result is 0 or 38:
//   byte kept | byte restart from beginning | int32 new client version |
//   string update address | int32 update value | byte re-authorisation field |
//   string server messages; only when the result is 0: string ticket
class CGetTicketReply : public Brellix_CppComm::CMessage {
 public:
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetResult() const { return m_result; }
  int32_t GetKept() const { return m_kept; }
  int32_t GetRestartFromBeginning() const { return m_restartFromBeginning; }
  int32_t GetNewClientVersion() const { return m_newClientVersion; }
  const std::string& GetUpdateAddress() const { return m_updateAddress; }
  int32_t GetUpdateValue() const { return m_updateValue; }
  int32_t GetReauthField() const { return m_reauthField; }
  const std::string& GetServerMessages() const { return m_serverMessages; }
  const std::string& GetTicket() const { return m_ticket; }

 private:
  int32_t m_result = 1;
  int32_t m_kept = 0;
  int32_t m_restartFromBeginning = 0;
  int32_t m_newClientVersion = 0;
  std::string m_updateAddress;
  int32_t m_updateValue = 0;
  int32_t m_reauthField = 0;
  std::string m_serverMessages;
  std::string m_ticket;
};

}  // namespace QuilletBackup_Client

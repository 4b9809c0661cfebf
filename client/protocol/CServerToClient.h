// Server commands: ServerToClient (1021, unsolicited) and the client's answer ClientAck
// (1035), sent under the id of the command it answers.
#pragma once

#include <cstdint>
#include <string>

#include "client/comm/CMessage.h"

namespace QuilletBackup_Client {

// ServerToClient, 1021, version 1. After the header:
//   string command
class CServerToClient : public Brellix_CppComm::CMessage {
 public:
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;
  const std::string& GetCommand() const { return m_command; }
  // True for "PING" in any case.
  bool IsPing() const;

 private:
  std::string m_command;
};

// ClientAck, 1035, version 1. After the header:
//   int32 code | string text
class CClientAck : public Brellix_CppComm::CMessage {
 public:
  CClientAck(int32_t code, std::string text) : m_code(code), m_text(std::move(text)) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  int32_t m_code;
  std::string m_text;
};

}  // namespace QuilletBackup_Client

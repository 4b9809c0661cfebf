// The base of every storage request: its body starts with the broker ticket, which the
// sender may renew just before each send.
#pragma once

#include <string>

#include "client/comm/CMessage.h"

namespace QuilletBackup_Client {

class CTicketMessage : public Brellix_CppComm::CMessage {
 public:
  explicit CTicketMessage(std::string ticket, int32_t version = 1)
      : CMessage(version), m_ticket(std::move(ticket)) {}

  const std::string& GetTicket() const { return m_ticket; }
  void SetTicket(const std::string& ticket) { m_ticket = ticket; }

 private:
  std::string m_ticket;
};

}  // namespace QuilletBackup_Client

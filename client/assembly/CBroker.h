// The broker as the rest of the client library sees it: authorisation, tickets and the
// receiver of the rules item that comes with an authorisation.
#pragma once

#include <cstdint>
#include <string>

#include "client/comm/ItemStreams.h"

namespace QuilletBackup_Client {

class CAccountInfo;

class CBroker : public Brellix_CppComm::CReceiverCreator {
 public:
  ~CBroker() override = default;

  // Both answer a result code.
  virtual int32_t Authorize() = 0;
  virtual int32_t RefreshTicket() = 0;
  virtual std::string GetTicket() = 0;
  // Seconds since the epoch; 0 when unknown.
  virtual int64_t GetAuthTime() = 0;
  virtual int64_t GetTicketTime() = 0;
  // The broker's own record, or nullptr; read by the state machine's thread only.
  virtual CAccountInfo* GetAccountInfo() = 0;
};

}  // namespace QuilletBackup_Client

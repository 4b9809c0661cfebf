// Entering the storage server with the broker's ticket: EnterStorage (1004) and its reply
// EnterStorageReply (1005).
#pragma once

#include <cstdint>
#include <string>

#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// EnterStorage, 1004, version 1. After the header:
//   string ticket
class CEnterStorageMessage : public CTicketMessage {
 public:
  explicit CEnterStorageMessage(std::string ticket) : CTicketMessage(std::move(ticket)) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;
};

// EnterStorageReply, 1005, version 1. After the header:
//   int32 result; when 0: int64 kept | int32 kept; when 17 (Busy): int32 kept
class CEnterStorageReplyMessage : public Brellix_CppComm::CMessage {
 public:
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;
  int32_t GetResult() const { return m_result; }

 private:
  int32_t m_result = 1;
  int64_t m_kept1 = 0;
  int32_t m_kept2 = 0;
  int32_t m_busyKept = 0;
};

}  // namespace QuilletBackup_Client

// The end of a server transfer: FinishTransfer (1012) with its reply FinishTransferResponse
// (1013), and the closing TransferComplete (1014), which has no reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// FinishTransfer, 1012, version 1. After the header:
//   string ticket | string transfer id | byte cancel flag | int32 value |
//   int64 data length n | n bytes of data (a completing upload: its CRC-32, least
//   significant byte first)
class CFinishTransfer : public CTicketMessage {
 public:
  // Copies dataLength bytes of data (data may be nullptr when dataLength is 0).
  CFinishTransfer(std::string ticket, std::string transferId, int32_t cancel, int32_t value,
                  const void* data, size_t dataLength);
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  std::string m_transferId;
  int32_t m_cancel;
  int32_t m_value;
  std::vector<uint8_t> m_data;
};

// FinishTransferResponse, 1013, version 1. After the header:
//   int32 result; only when it is 34 (FinishOffsetWrong): int64 the offset the server reached
class CFinishTransferResponse : public Brellix_CppComm::CMessage {
 public:
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;
  int32_t GetResult() const { return m_result; }
  int64_t GetOffset() const { return m_offset; }

 private:
  int32_t m_result = 1;
  int64_t m_offset = 0;
};

// TransferComplete, 1014, version 1. After the header:
//   string ticket | string transfer id
class CTransferComplete : public CTicketMessage {
 public:
  CTransferComplete(std::string ticket, std::string transferId)
      : CTicketMessage(std::move(ticket)), m_transferId(std::move(transferId)) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  std::string m_transferId;
};

}  // namespace QuilletBackup_Client

// One chunk of a restore: GetChunk (1009) and its reply Chunk (1010, with the "chunk" item).
#pragma once

#include <cstdint>
#include <string>

#include "client/protocol/CItemReplyMessage.h"
#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// GetChunk, 1009, version 1. After the header:
//   string ticket | string transfer id | int32 chunk size | int64 offset
class CGetChunk : public CTicketMessage {
 public:
  CGetChunk(std::string ticket, std::string transferId, int32_t chunkSize, int64_t offset);
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  std::string m_transferId;
  int32_t m_chunkSize;
  int64_t m_offset;
};

// Chunk, 1010, version 1. After the header:
//   int32 result | string transfer id; only when the result is 0: int64 offset, then the
//   "chunk" item (int64 byte count, then the bytes), read by the receiver
class CChunk : public CItemReplyMessage {
 public:
  using CItemReplyMessage::CItemReplyMessage;
  // -1 when the item is due and there is no receiver or the receiver fails.
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetResult() const { return m_result; }
  const std::string& GetTransferId() const { return m_transferId; }
  int64_t GetOffset() const { return m_offset; }

 private:
  int32_t m_result = 1;
  std::string m_transferId;
  int64_t m_offset = 0;
};

}  // namespace QuilletBackup_Client

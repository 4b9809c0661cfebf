// One chunk of an upload: TransferChunk (1008, with the "chunk" item) and the server's
// answer TransferChunkResponse (1011).
#pragma once

#include <cstdint>
#include <string>

#include "client/comm/ItemStreams.h"
#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// The system's millisecond tick count, 32 bits wide (it wraps after about 49 days).
uint32_t TickCount32();

// TransferChunk, 1008, version 1. After the header:
//   string ticket | string transfer id | int64 offset | int64 send stamp (the tick count as
//   the message is written, high word 0) | int32 pacing delay | "chunk" item: int64 byte
//   count, then the bytes, written by the item writer
class CTransferChunk : public CTicketMessage {
 public:
  // itemWriter is not owned; it writes the whole item and must outlive the send.
  CTransferChunk(std::string ticket, std::string transferId, int64_t offset,
                 Brellix_CppComm::CItemStreamer* itemWriter, int32_t pacingDelay);
  // -1 without an item writer or when it fails.
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  const std::string& GetTransferId() const { return m_transferId; }
  void SetTransferId(const std::string& transferId) { m_transferId = transferId; }
  int64_t GetOffset() const { return m_offset; }
  // The message is reused for every chunk of a transfer.
  void SetOffset(int64_t offset) { m_offset = offset; }
  // Milliseconds the sender waits between its reads while streaming the chunk.
  int32_t GetPacingDelay() const { return m_pacingDelay; }
  void SetPacingDelay(int32_t ms) { m_pacingDelay = ms; }
  // The stamp of the last write.
  int64_t GetSendStamp() const { return m_sendStamp; }

 private:
  std::string m_transferId;
  int64_t m_offset;
  Brellix_CppComm::CItemStreamer* m_itemWriter;
  int32_t m_pacingDelay;
  int64_t m_sendStamp = 0;
};

// TransferChunkResponse, 1011, version 1. After the header:
//   int32 result | byte storage unavailable | int64 echoed stamp | string transfer id |
//   int32 server time (ms); only when the result is 31 (ChunkOffsetWrong): int64 expected offset
class CTransferChunkResponse : public Brellix_CppComm::CMessage {
 public:
  // Notes the tick count of the arrival before the body is read.
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetResult() const { return m_result; }
  int32_t GetStorageUnavailable() const { return m_storageUnavailable; }
  int64_t GetEchoedStamp() const { return m_echoedStamp; }
  const std::string& GetTransferId() const { return m_transferId; }
  int32_t GetServerTime() const { return m_serverTime; }
  int64_t GetExpectedOffset() const { return m_expectedOffset; }
  uint32_t GetArrivalTick() const { return m_arrivalTick; }

 private:
  int32_t m_result = 1;
  int32_t m_storageUnavailable = 0;
  int64_t m_echoedStamp = 0;
  std::string m_transferId;
  int32_t m_serverTime = 0;
  int64_t m_expectedOffset = 0;
  uint32_t m_arrivalTick = 0;
};

}  // namespace QuilletBackup_Client

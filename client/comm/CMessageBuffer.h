// One whole outgoing message collected in memory before it goes to the connection, so the
// messenger can put it on the wire in one piece, or not at all. Write-only: every read fails.
// Belongs to one thread at a time; the storage is kept for the next message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/comm/CStreamBase.h"

namespace Brellix_CppComm {

class CMessageBuffer : public CStreamBase {
 public:
  // Storage above this many bytes is given back once the message is cleared.
  static constexpr size_t kKeptCapacity = 256 * 1024;

  CMessageBuffer() = default;
  CMessageBuffer(const CMessageBuffer&) = delete;
  CMessageBuffer& operator=(const CMessageBuffer&) = delete;

  const uint8_t* Data() const { return m_bytes.data(); }
  size_t Size() const { return m_bytes.size(); }
  void Clear();
  // Exchanges the messages (and the storage) of the two buffers.
  void Swap(CMessageBuffer& other) { m_bytes.swap(other.m_bytes); }

  int Open() override { return 1; }
  int IsConnected() override { return 1; }
  void CloseSocket() override {}
  int Disconnect() override { return 0; }
  int BytesAvailable() override { return 0; }
  int WaitForData(int timeoutMs, int& error) override;

  int ReadByte(int32_t&) override { return -1; }
  int ReadInt32(int32_t&) override { return -1; }
  int ReadInt64(int64_t&) override { return -1; }
  int ReadString(std::string&, int) override { return -1; }
  int ReadFully(size_t, void*) override { return -1; }
  int Receive(size_t, void*, size_t& received) override;
  int ReadUntil(size_t, void*, size_t& count, uint8_t, int& found) override;

  int CanWrite() override { return 1; }
  void SetBuffered(bool) override {}
  int Flush() override { return 0; }
  void DiscardBuffered() override { m_bytes.clear(); }
  int WriteBytes(size_t size, const void* data) override;

 private:
  std::vector<uint8_t> m_bytes;
};

}  // namespace Brellix_CppComm

/*
 * Writes append to one growing vector; a wait reports a timeout at once, and the reads fail with
 * their count set to zero.
 */
#include "client/comm/CMessageBuffer.h"

namespace Brellix_CppComm {

void CMessageBuffer::Clear() {
  m_bytes.clear();
  if (m_bytes.capacity() > kKeptCapacity) m_bytes.shrink_to_fit();
}

int CMessageBuffer::WaitForData(int, int& error) {
  error = kStreamTimedOut;
  return 0;
}

int CMessageBuffer::Receive(size_t, void*, size_t& received) {
  received = 0;
  return -1;
}

int CMessageBuffer::ReadUntil(size_t, void*, size_t& count, uint8_t, int& found) {
  count = 0;
  found = 0;
  return -1;
}

int CMessageBuffer::WriteBytes(size_t size, const void* data) {
  // Null fails even when size is 0, so an empty write still needs a non-null pointer.
  if (!data) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  m_bytes.insert(m_bytes.end(), bytes, bytes + size);
  return 0;
}

}  // namespace Brellix_CppComm

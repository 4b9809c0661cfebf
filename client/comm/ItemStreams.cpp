/*
 * Checks the count of a length-prefixed item, and unpacks a block-framed item piece by piece,
 * keeping its place in the block between calls.
 */
#include "client/comm/ItemStreams.h"

#include <algorithm>

#include "client/comm/CommResults.h"
#include "client/comm/CStreamBase.h"

namespace Brellix_CppComm {

int ReadItemLength(CStreamBase& stream, int64_t maxLength, int64_t& length) {
  int rc = stream.ReadInt64(length);
  if (rc != 0) return rc;
  return length < 0 || length > maxLength ? kMsgStreamError : 0;
}

int CBlockInstream::Read(void* buffer, int offset, int size) {
  if (!buffer || offset < 0 || size <= 0 || !m_stream || m_ended) return 0;
  if (m_position < 4) {
    int rc = m_stream->ReadInt32(m_blockLength);
    // Failures come back negative, so a positive code is not taken for a byte count.
    if (rc != 0) return rc < 0 ? rc : -rc;
    if (m_blockLength < 0) return -kMsgStreamError;
    m_position = 4;
    if (m_blockLength == 0) {
      m_ended = true;
      return 0;
    }
  }
  const int n = static_cast<int>(std::min<int64_t>(size, m_blockLength - (m_position - 4)));
  int rc = m_stream->ReadFully(static_cast<size_t>(n), buffer);
  if (rc != 0) return rc < 0 ? rc : -rc;
  m_position += n;
  if (m_position - 4 == m_blockLength) {
    // A full block leaves the item open: with block size 1000, 2000 bytes need a closing block of
    // length 0.
    m_ended = m_blockLength < m_blockSize;
    m_position = 0;
  }
  return n;
}

}  // namespace Brellix_CppComm

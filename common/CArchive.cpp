/*
 * Decodes little-endian integers, byte blocks and views from a borrowed buffer, moving one shared
 * position forward. Integer reads go through ReadLE, and a read that lacks bytes returns false
 * without moving the position or touching its output.
 */
#include "common/CArchive.h"

#include <cstring>

bool CArchiveReader::ReadLE(uint64_t& v, int bytes) {
  if (Remaining() < static_cast<size_t>(bytes)) return false;
  v = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast to uint8_t stops a negative char from setting the higher bits. The bytes 34 12
    // (hex) give 0x34 | 0x12 << 8 = 0x1234.
    v |= static_cast<uint64_t>(static_cast<uint8_t>(m_data[m_pos + i])) << (8 * i);
  }
  m_pos += static_cast<size_t>(bytes);
  return true;
}

bool CArchiveReader::ReadU8(uint8_t& v) {
  uint64_t x;
  if (!ReadLE(x, 1)) return false;
  v = static_cast<uint8_t>(x);
  return true;
}

bool CArchiveReader::ReadU16(uint16_t& v) {
  uint64_t x;
  if (!ReadLE(x, 2)) return false;
  v = static_cast<uint16_t>(x);
  return true;
}

bool CArchiveReader::ReadU32(uint32_t& v) {
  uint64_t x;
  if (!ReadLE(x, 4)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}

bool CArchiveReader::ReadU64(uint64_t& v) { return ReadLE(v, 8); }

bool CArchiveReader::ReadI32(int32_t& v) {
  uint32_t x;
  if (!ReadU32(x)) return false;
  v = static_cast<int32_t>(x);
  return true;
}

bool CArchiveReader::ReadI64(int64_t& v) {
  uint64_t x;
  if (!ReadU64(x)) return false;
  v = static_cast<int64_t>(x);
  return true;
}

bool CArchiveReader::ReadBytes(void* out, size_t size) {
  if (Remaining() < size) return false;
  // An empty view may hold a null pointer, which memcpy must not be given even for size 0.
  if (size) std::memcpy(out, m_data.data() + m_pos, size);
  m_pos += size;
  return true;
}

bool CArchiveReader::ReadView(size_t size, std::string_view& out) {
  if (Remaining() < size) return false;
  out = m_data.substr(m_pos, size);
  m_pos += size;
  return true;
}

// Wire bytes held in memory, read with the byte stream's rules (big-endian integers, strings of
// at most 4096 bytes, a read of no bytes fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "client/comm/IWireReader.h"

namespace qb::test {

// The reads all go through ReadFully, which moves m_pos only on success.
class MemoryWireReader : public QuilletBackup_Client::IWireReader {
 public:
  explicit MemoryWireReader(std::string data) : m_data(std::move(data)) {}
  int ReadByte(int32_t& v) override {
    uint8_t b;
    if (int rc = ReadFully(1, &b)) return rc;
    v = b;
    return 0;
  }
  int ReadInt32(int32_t& v) override {
    uint8_t b[4];
    if (int rc = ReadFully(4, b)) return rc;
    v = static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    return 0;
  }
  int ReadInt64(int64_t& v) override {
    int32_t hi, lo;
    if (int rc = ReadInt32(hi)) return rc;
    // When only the high half is there, its four bytes are already consumed and v is left
    // unchanged.
    if (int rc = ReadInt32(lo)) return rc;
    // The low half goes through uint32_t so that its sign does not fill the high half: 00 00 00 01
    // FF FF FF FF gives 0x1FFFFFFFF.
    v = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32 | static_cast<uint32_t>(lo));
    return 0;
  }
  int ReadString(std::string& text, int) override {
    uint8_t n[2];
    if (int rc = ReadFully(2, n)) return rc;
    size_t count = size_t{n[0]} << 8 | n[1];
    // The two length bytes are consumed by now, but text is untouched.
    if (count > 4096) return -1000;
    text.assign(count, '\0');
    return count == 0 ? 0 : ReadFully(count, text.data());
  }
  int ReadFully(size_t size, void* buffer) override {
    // m_pos never passes the size, so the subtraction cannot wrap, as m_pos + size could.
    if (size == 0 || m_data.size() - m_pos < size) return -1;
    std::memcpy(buffer, m_data.data() + m_pos, size);
    m_pos += size;
    return 0;
  }
  size_t Left() const { return m_data.size() - m_pos; }

 private:
  std::string m_data;
  size_t m_pos = 0;
};

}  // namespace qb::test

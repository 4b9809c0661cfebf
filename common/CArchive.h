// Little-endian byte archives: a writer that appends to a buffer and a bounded reader.
// Neither is thread-safe; each belongs to one message or file being built or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CArchiveWriter {
 public:
  void WriteU8(uint8_t v) { m_buf.push_back(static_cast<char>(v)); }
  void WriteU16(uint16_t v) { WriteLE(v, 2); }
  void WriteU32(uint32_t v) { WriteLE(v, 4); }
  void WriteU64(uint64_t v) { WriteLE(v, 8); }
  void WriteI32(int32_t v) { WriteU32(static_cast<uint32_t>(v)); }
  void WriteI64(int64_t v) { WriteU64(static_cast<uint64_t>(v)); }
  void WriteBytes(const void* data, size_t size) {
    m_buf.append(static_cast<const char*>(data), size);
  }
  const std::string& Data() const { return m_buf; }
  std::string Take() { return std::move(m_buf); }
  size_t Size() const { return m_buf.size(); }
  // Empties the buffer and keeps its storage for the next use.
  void Clear() { m_buf.clear(); }

 private:
  void WriteLE(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) m_buf.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string m_buf;
};

// Reads from bytes it does not own; every read fails (returns false) past the end.
class CArchiveReader {
 public:
  explicit CArchiveReader(std::string_view data) : m_data(data) {}

  bool ReadU8(uint8_t& v);
  bool ReadU16(uint16_t& v);
  bool ReadU32(uint32_t& v);
  bool ReadU64(uint64_t& v);
  bool ReadI32(int32_t& v);
  bool ReadI64(int64_t& v);
  bool ReadBytes(void* out, size_t size);
  // A view of the next size bytes, which stays valid as long as the data does.
  bool ReadView(size_t size, std::string_view& out);
  size_t Remaining() const { return m_data.size() - m_pos; }
  size_t Position() const { return m_pos; }

 private:
  bool ReadLE(uint64_t& v, int bytes);
  std::string_view m_data;
  size_t m_pos = 0;
};

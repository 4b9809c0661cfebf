// A byte stream held in memory with the wire rules of the TLS stream: what is written is
// collected, what is read comes from a given buffer. Writes can be made to fail after a
// number of bytes. Single-threaded.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "client/comm/CStreamBase.h"

namespace qb::test {

// Input and output are separate: reads advance m_pos through m_in, writes append to m_out, and
// what is written cannot be read back from the same object. The typed reads end in ReadFully and
// the typed writes in WriteBytes, so the end-of-input check and the write limit each sit in one
// place.
class MemoryStream : public Brellix_CppComm::CStreamBase {
 public:
  explicit MemoryStream(std::string input = {}) : m_in(std::move(input)) {}

  const std::string& Written() const { return m_out; }
  size_t Left() const { return m_in.size() - m_pos; }
  // Writes fail once more than limit bytes would have been written in all.
  void FailWritesAfter(size_t limit) { m_writeLimit = limit; }

  int Open() override { return 1; }
  int IsConnected() override { return 1; }
  void CloseSocket() override {}
  int Disconnect() override { return 0; }
  int BytesAvailable() override { return static_cast<int>(Left()); }
  // Does not block: at the end of the input the timeout code comes back at once, whatever wait was
  // asked for.
  int WaitForData(int, int& error) override {
    error = Left() ? 0 : Brellix_CppComm::kStreamTimedOut;
    return Left() ? 1 : 0;
  }

  int ReadByte(int32_t& value) override {
    uint8_t b = 0;
    if (int rc = ReadFully(1, &b)) return rc;
    value = b;
    return 0;
  }
  int ReadInt32(int32_t& value) override {
    uint8_t b[4];
    if (int rc = ReadFully(4, b)) return rc;
    // High byte first: 00 00 01 02 gives 258. Each byte is widened to uint32_t before its shift,
    // so a high byte of 0x80 or more does not shift into the sign of an int.
    value = static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    return 0;
  }
  int ReadInt64(int64_t& value) override {
    int32_t hi = 0, lo = 0;
    if (int rc = ReadInt32(hi)) return rc;
    if (int rc = ReadInt32(lo)) return rc;
    // The low half goes through uint32_t so that its sign does not spread over the high half: hi 1
    // and lo -1 give 0x1FFFFFFFF.
    value = static_cast<int64_t>(uint64_t{static_cast<uint32_t>(hi)} << 32 | static_cast<uint32_t>(lo));
    return 0;
  }
  int ReadString(std::string& text, int) override {
    uint8_t n[2];
    if (int rc = ReadFully(2, n)) return rc;
    const size_t count = size_t{n[0]} << 8 | n[1];
    if (count > Brellix_CppComm::kMaxWireString) return Brellix_CppComm::kStringTooLong;
    text.assign(count, '\0');
    // ReadFully refuses a size of 0, so an empty string has to end here.
    return count == 0 ? 0 : ReadFully(count, text.data());
  }
  int ReadFully(size_t size, void* buffer) override {
    // All or nothing: when too little is left, nothing is copied and m_pos stays.
    if (size == 0 || Left() < size) return -1;
    std::memcpy(buffer, m_in.data() + m_pos, size);
    m_pos += size;
    return 0;
  }
  int Receive(size_t size, void* buffer, size_t& received) override {
    // Unlike ReadFully, takes what there is; the end of the input is success with received 0.
    received = std::min(size, Left());
    if (received) ReadFully(received, buffer);
    return 0;
  }
  int ReadUntil(size_t size, void* buffer, size_t& count, uint8_t delimiter, int& found) override {
    found = 0;
    count = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // The delimiter is stored and counted: "ab;" read up to ';' gives count 3 and found 1.
    while (count < size && Left()) {
      out[count] = static_cast<uint8_t>(m_in[m_pos++]);
      if (out[count++] == delimiter) {
        found = 1;
        break;
      }
    }
    return 0;
  }

  int CanWrite() override { return 1; }
  void SetBuffered(bool) override {}
  int Flush() override { return 0; }
  int WriteByte(int32_t value) override {
    const auto b = static_cast<uint8_t>(value);
    return WriteBytes(1, &b);
  }
  int WriteInt32(int32_t value) override {
    const auto v = static_cast<uint32_t>(value);
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return WriteBytes(4, b);
  }
  int WriteInt64(int64_t value) override {
    int rc = WriteInt32(static_cast<int32_t>(static_cast<uint64_t>(value) >> 32));
    return rc == 0 ? WriteInt32(static_cast<int32_t>(value)) : rc;
  }
  int WriteString(const std::string& text) override {
    if (text.size() > Brellix_CppComm::kMaxWireString) return Brellix_CppComm::kStringTooLong;
    // Length and text go out in one write, so a write limit cannot leave a length without its
    // text.
    std::string frame{static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
    frame += text;
    return WriteBytes(frame.size(), frame.data());
  }
  int WriteBytes(size_t size, const void* data) override {
    if (size == 0) return 0;
    // With a limit of 10 and 8 bytes written, 2 more pass, while 4 are refused whole.
    if (m_out.size() + size > m_writeLimit) return -1;
    m_out.append(static_cast<const char*>(data), size);
    return 0;
  }

 private:
  std::string m_in;
  size_t m_pos = 0;
  std::string m_out;
  size_t m_writeLimit = std::numeric_limits<size_t>::max();
};

}  // namespace qb::test

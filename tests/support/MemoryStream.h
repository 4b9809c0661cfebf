// A byte stream held in memory with the wire rules of the TLS stream: what is written is
// collected, what is read comes from a given buffer through MemoryWireReader. Writes can be
// made to fail after a number of bytes. Single-threaded.
#pragma once

#include <algorithm>
#include <limits>
#include <string>

#include "client/comm/CStreamBase.h"
#include "support/MemoryWireReader.h"

namespace qb::test {

// Reads consume only m_in and writes append only to m_out, so written bytes come back only when a
// test hands Written() to another reader. The connection calls give fixed answers.
class MemoryStream : public Brellix_CppComm::CStreamBase {
 public:
  explicit MemoryStream(std::string input = {}) : m_in(std::move(input)) {}

  const std::string& Written() const { return m_out; }
  size_t Left() const { return m_in.Left(); }
  // Writes fail once more than limit bytes would have been written in all.
  void FailWritesAfter(size_t limit) { m_writeLimit = limit; }

  int Open() override { return 1; }
  int IsConnected() override { return 1; }
  void CloseSocket() override {}
  int Disconnect() override { return 0; }
  int BytesAvailable() override { return static_cast<int>(Left()); }
  // The wait time is ignored: no more input can arrive, so an empty stream reports the time-out at
  // once.
  int WaitForData(int, int& error) override {
    error = Left() ? 0 : Brellix_CppComm::kStreamTimedOut;
    return Left() ? 1 : 0;
  }

  int ReadByte(int32_t& value) override { return m_in.ReadByte(value); }
  int ReadInt32(int32_t& value) override { return m_in.ReadInt32(value); }
  int ReadInt64(int64_t& value) override { return m_in.ReadInt64(value); }
  int ReadString(std::string& text, int upper) override { return m_in.ReadString(text, upper); }
  int ReadFully(size_t size, void* buffer) override { return m_in.ReadFully(size, buffer); }
  // Takes what is left, up to size; at the end of the input it returns 0 with received 0.
  int Receive(size_t size, void* buffer, size_t& received) override {
    received = std::min(size, Left());
    // ReadFully refuses a read of no bytes, hence the test.
    if (received) ReadFully(received, buffer);
    return 0;
  }
  // The delimiter is stored and counted: "ab;c" read until ';' gives count 3 and leaves "c". When
  // size or the input runs out first, found stays 0 and the call still returns 0.
  int ReadUntil(size_t size, void* buffer, size_t& count, uint8_t delimiter, int& found) override {
    found = 0;
    count = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count < size && Left()) {
      m_in.ReadFully(1, out + count);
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
  void DiscardBuffered() override {}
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
    // High half first, as ReadInt64 expects. With a limit of 6 the first half fits and the second
    // fails, leaving four bytes in m_out.
    int rc = WriteInt32(static_cast<int32_t>(static_cast<uint64_t>(value) >> 32));
    return rc == 0 ? WriteInt32(static_cast<int32_t>(value)) : rc;
  }
  int WriteString(const std::string& text) override {
    if (text.size() > Brellix_CppComm::kMaxWireString) return Brellix_CppComm::kStringTooLong;
    // Length in two bytes, high byte first: 300 becomes 01 2C.
    std::string frame{static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
    frame += text;
    return WriteBytes(frame.size(), frame.data());
  }
  int WriteBytes(size_t size, const void* data) override {
    // Succeeds even when the limit is used up.
    if (size == 0) return 0;
    // All or nothing: with a limit of 10 and 8 bytes held, 2 more fit, while 3 fail and add none.
    if (m_out.size() + size > m_writeLimit) return -1;
    m_out.append(static_cast<const char*>(data), size);
    return 0;
  }

 private:
  MemoryWireReader m_in;
  std::string m_out;
  size_t m_writeLimit = std::numeric_limits<size_t>::max();
};

}  // namespace qb::test

// Helpers of the pipeline tests and benchmarks: a collecting element, test data and the rdiff
// tool.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/comm/CStreamBase.h"
#include "client/jobs/CPipelineElement.h"
#include "support/MemoryWireReader.h"

namespace qb::test {

// Keeps every block it is given; refuses from the refuseAt-th write on (0: never); can fail
// its finish.
class CollectSink : public QuilletBackup_Client::CPipelineElement {
 public:
  explicit CollectSink(int refuseAt = 0, bool failFinish = false)
      : m_refuseAt(refuseAt), m_failFinish(failFinish) {}
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override {
    ++writes;
    if (m_refuseAt != 0 && writes >= m_refuseAt) return false;
    data.append(reinterpret_cast<const char*>(buffer + offset), length);
    sizes.push_back(length);
    return PassOn(buffer, offset, length);
  }
  std::string data;
  std::vector<size_t> sizes;
  int writes = 0;
  int finishes = 0;
  int closes = 0;

 protected:
  void OnClose() override { ++closes; }
  bool OnFinish() override {
    ++finishes;
    return !m_failFinish;
  }

 private:
  int m_refuseAt;
  bool m_failFinish;
};

// Deterministic bytes that do not compress at all, like encrypted or already compressed data.
inline std::string MakeNoise(size_t size, uint64_t seed = 1) {
  std::string out(size, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Deterministic data that compresses somewhat, like documents do.
inline std::string MakeData(size_t size, uint32_t seed = 1) {
  static const char* words[] = {"backup ", "quillet ", "file ", "version ", "delta ", "sign ",
                                "stream ", "block ",  "1234 ", "\n",       "data ",  "zz "};
  std::string out;
  out.reserve(size + 16);
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if ((x & 7) == 0) {
      out.push_back(static_cast<char>(x >> 8));
    } else {
      out += words[(x >> 4) % 12];
    }
  }
  out.resize(size);
  return out;
}

// Writes data through head in blocks of the given size, then finishes it.
inline bool Feed(QuilletBackup_Client::CPipelineElement& head, const std::string& data,
                 size_t block, bool finish = true) {
  for (size_t pos = 0; pos < data.size(); pos += block) {
    size_t n = data.size() - pos < block ? data.size() - pos : block;
    if (!head.Write(reinterpret_cast<const uint8_t*>(data.data()), pos, n)) return false;
  }
  return finish ? head.Finish() : true;
}

// A stream that serves bytes held in memory and takes no writes.
class MemoryStream : public Brellix_CppComm::CStreamBase {
 public:
  explicit MemoryStream(std::string data) : m_reader(std::move(data)) {}
  int ReadByte(int32_t& v) override { return m_reader.ReadByte(v); }
  int ReadInt32(int32_t& v) override { return m_reader.ReadInt32(v); }
  int ReadInt64(int64_t& v) override { return m_reader.ReadInt64(v); }
  int ReadString(std::string& text, int upper) override { return m_reader.ReadString(text, upper); }
  int ReadFully(size_t size, void* buffer) override { return m_reader.ReadFully(size, buffer); }
  int Open() override { return 1; }
  int IsConnected() override { return 1; }
  void CloseSocket() override {}
  int Disconnect() override { return 0; }
  int BytesAvailable() override { return static_cast<int>(m_reader.Left()); }
  int WaitForData(int, int&) override { return 1; }
  int Receive(size_t, void*, size_t&) override { return -1; }
  int ReadUntil(size_t, void*, size_t&, uint8_t, int&) override { return -1; }
  int CanWrite() override { return 0; }
  void SetBuffered(bool) override {}
  int Flush() override { return -1; }
  void DiscardBuffered() override {}
  int WriteByte(int32_t) override { return -1; }
  int WriteInt32(int32_t) override { return -1; }
  int WriteInt64(int64_t) override { return -1; }
  int WriteString(const std::string&) override { return -1; }
  int WriteBytes(size_t, const void*) override { return -1; }
  size_t Left() const { return m_reader.Left(); }

 private:
  MemoryWireReader m_reader;
};

// data as a block-framed item: blocks of blockSize bytes, each after its int32 length; a
// last block of 0 bytes when the data fills its blocks exactly.
inline std::string BlockFramed(const std::string& data, size_t blockSize) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t n = std::min(blockSize, data.size() - pos);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    out.append(data, pos, n);
    pos += n;
    if (n < blockSize) return out;
  }
}

// zlib's CRC-32 of data.
inline uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Runs a shell command line; true when it exits with 0.
inline bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool HaveRdiff() { return RunShell("command -v rdiff >/dev/null 2>&1"); }

}  // namespace qb::test

/*
 * Turns values into the protocol's bytes and back, for the peer side of a connection. The writer
 * appends to one growing string and returns itself, so a message is built as a chain of calls. The
 * reader pulls from a source function and answers false once the source cannot fill a request, and
 * that false passes up through strings, items and whole bodies. Fields joins single reads into a
 * body reader, which fills a PeerMessage in the order the fields are listed. The hex helpers
 * convert between bytes and readable text.
 */
#include "PeerCodec.h"

#include <algorithm>
#include <cctype>

namespace qb::peer {

PeerWriter& PeerWriter::Byte(uint8_t value) {
  m_data.push_back(static_cast<char>(value));
  return *this;
}

PeerWriter& PeerWriter::Int32(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) Byte(static_cast<uint8_t>(v >> shift));
  return *this;
}

PeerWriter& PeerWriter::Int64(int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) Byte(static_cast<uint8_t>(v >> shift));
  return *this;
}

// The count is two bytes, high byte first, and counts bytes rather than characters: 300 bytes of
// text start with 01 2c. Text must be at most 65535 bytes for the count to match what follows.
PeerWriter& PeerWriter::String(const std::string& text) {
  Byte(static_cast<uint8_t>(text.size() >> 8));
  Byte(static_cast<uint8_t>(text.size()));
  return Bytes(text);
}

PeerWriter& PeerWriter::Bytes(const std::string& data) {
  m_data += data;
  return *this;
}

PeerWriter& PeerWriter::Header(int32_t type, int32_t version, int32_t id) {
  return Int32(type).Int32(version).Int32(id);
}

PeerWriter& PeerWriter::LengthItem(const std::string& data) {
  return Int64(static_cast<int64_t>(data.size())).Bytes(data);
}

// With blocks of 4, ten bytes go out as 4, 4 and 2, and eight bytes as 4, 4 and 0. The reader
// stops at the first block shorter than blockSize, so the last length is written even when it is
// zero. blockSize must be above zero or the loop would not advance.
PeerWriter& PeerWriter::BlockItem(const std::string& data, int32_t blockSize) {
  const auto block = static_cast<size_t>(blockSize);
  size_t at = 0;
  for (; data.size() - at >= block; at += block) Int32(blockSize).Bytes(data.substr(at, block));
  const size_t rest = data.size() - at;
  Int32(static_cast<int32_t>(rest));
  return Bytes(data.substr(at));
}

bool PeerReader::Byte(uint8_t& value) { return m_source(&value, 1); }

bool PeerReader::Int32(int32_t& value) {
  uint8_t b[4];
  if (!m_source(b, sizeof b)) return false;
  // Each byte is widened to unsigned before its shift, since a byte promoted to int and shifted by
  // 24 could run into the sign bit.
  value = static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
  return true;
}

bool PeerReader::Int64(int64_t& value) {
  uint8_t b[8];
  if (!m_source(b, sizeof b)) return false;
  uint64_t v = 0;
  for (uint8_t byte : b) v = v << 8 | byte;
  value = static_cast<int64_t>(v);
  return true;
}

bool PeerReader::String(std::string& text) {
  uint8_t b[2];
  if (!m_source(b, sizeof b)) return false;
  return Bytes(size_t{b[0]} << 8 | b[1], text);
}

// Zero bytes succeed without asking the source. After a failed read, data still has the requested
// size, so its content means nothing unless the result is true.
bool PeerReader::Bytes(size_t size, std::string& data) {
  data.assign(size, '\0');
  return size == 0 || m_source(data.data(), size);
}

bool PeerReader::LengthItem(std::string& data, int64_t maxLength) {
  int64_t length = 0;
  // The count is checked before Bytes sizes its buffer, so a bad count costs no allocation.
  if (!Int64(length) || length < 0 || length > maxLength) return false;
  return Bytes(static_cast<size_t>(length), data);
}

bool PeerReader::BlockItem(std::string& data, int32_t blockSize) {
  data.clear();
  for (;;) {
    int32_t length = 0;
    std::string block;
    if (!Int32(length) || length < 0 || length > blockSize || !Bytes(static_cast<size_t>(length), block)) {
      return false;
    }
    data += block;
    // A block of exactly blockSize means another length follows, so both sides must agree on the
    // block size. If a later block fails, data keeps the blocks before it.
    if (length < blockSize) return true;
  }
}

// The reader holds references to bytes and at, so both must outlive it. A request for more than is
// left fails and leaves at where it was.
PeerReader ReaderOver(const std::string& bytes, size_t& at) {
  return PeerReader([&bytes, &at](void* buffer, size_t size) {
    if (bytes.size() - at < size) return false;
    bytes.copy(static_cast<char*>(buffer), size, at);
    at += size;
    return true;
  });
}

BodyReader Fields(std::initializer_list<Field> fields) {
  // Copied into a vector that the returned function owns, because the initializer list's array
  // does not outlive this call.
  std::vector<Field> layout(fields);
  return [layout](PeerReader& reader, PeerMessage& message) {
    for (Field field : layout) {
      bool ok = false;
      switch (field) {
        case Field::Byte: {
          uint8_t v = 0;
          ok = reader.Byte(v);
          message.numbers.push_back(v);
          break;
        }
        case Field::Int32: {
          int32_t v = 0;
          ok = reader.Int32(v);
          message.numbers.push_back(v);
          break;
        }
        case Field::Int64: {
          int64_t v = 0;
          ok = reader.Int64(v);
          message.numbers.push_back(v);
          break;
        }
        case Field::String: {
          std::string v;
          ok = reader.String(v);
          message.strings.push_back(v);
          break;
        }
        case Field::LengthItem:
          ok = reader.LengthItem(message.item, int64_t{64} << 20);
          break;
      }
      // A value is appended even when its read failed, so the message's last entry counts only if
      // the body reader returned true.
      if (!ok) return false;
    }
    return true;
  };
}

std::string FromHex(const std::string& hex) {
  std::string digits;
  std::copy_if(hex.begin(), hex.end(), std::back_inserter(digits),
               [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  std::string bytes;
  // Digits are paired after all other characters are dropped, and an odd last digit is ignored:
  // "01 2" gives the single byte 01.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

}  // namespace qb::peer

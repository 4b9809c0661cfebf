// The test peer's own codec of the server protocol's byte layouts, kept apart from the
// client's so that a layout error on one side is not mirrored on the other: big-endian
// integers, strings as an unsigned 16-bit count and UTF-8 bytes, the message header (type,
// version, id), length-prefixed items (int64 count, bytes) and block-framed items (int32
// length, bytes; ended by a zero block or a block shorter than the block size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace qb::peer {

class PeerWriter {
 public:
  PeerWriter& Byte(uint8_t value);
  PeerWriter& Int32(int32_t value);
  PeerWriter& Int64(int64_t value);
  PeerWriter& String(const std::string& text);
  PeerWriter& Bytes(const std::string& data);
  PeerWriter& Header(int32_t type, int32_t version, int32_t id);
  PeerWriter& LengthItem(const std::string& data);
  // data in blocks of at most blockSize bytes, with a closing zero block when the last
  // block is full (or data is empty).
  PeerWriter& BlockItem(const std::string& data, int32_t blockSize);
  const std::string& Data() const { return m_data; }

 private:
  std::string m_data;
};

class PeerReader {
 public:
  // Reads exactly size bytes into buffer; false when they cannot be read.
  using Source = std::function<bool(void* buffer, size_t size)>;
  explicit PeerReader(Source source) : m_source(std::move(source)) {}

  bool Byte(uint8_t& value);
  bool Int32(int32_t& value);
  bool Int64(int64_t& value);
  bool String(std::string& text);
  bool Bytes(size_t size, std::string& data);
  // False also for a count below 0 or above maxLength.
  bool LengthItem(std::string& data, int64_t maxLength);
  bool BlockItem(std::string& data, int32_t blockSize);

 private:
  Source m_source;
};

// A reader over bytes held in memory, from position at on; at moves as bytes are read.
PeerReader ReaderOver(const std::string& bytes, size_t& at);

// One message as the peer received it.
struct PeerMessage {
  int32_t type = 0;
  int32_t version = 0;
  int32_t id = 0;
  std::vector<int64_t> numbers;      // bytes and integers of the body, in order
  std::vector<std::string> strings;  // strings of the body, in order
  std::string item;                  // the item after the body, if any
  std::string raw;                   // every byte of the message, header included
  bool complete = false;             // false when the body could not be read
};

// Reads the body of one message type into a PeerMessage.
using BodyReader = std::function<bool(PeerReader& reader, PeerMessage& message)>;

enum class Field { Byte, Int32, Int64, String, LengthItem };
// A body of these fields in order (a length item of at most 64 MiB).
BodyReader Fields(std::initializer_list<Field> fields);

// "00 00 01 2c" (spaces ignored) to bytes, and bytes to lower-case hex with no spaces.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

}  // namespace qb::peer

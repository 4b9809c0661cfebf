// The read side of the server protocol's wire primitives, as the byte stream offers them:
// big-endian integers, 16-bit-length UTF-8 strings and raw byte runs. Protocol records are
// read through this interface so they do not depend on the stream that carries them.
// Implementations need not be thread-safe; one reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QuilletBackup_Client {

class IWireReader {
 public:
  virtual ~IWireReader() = default;

  // Each returns 0 on success and a non-zero code on failure.
  // One byte, widened as an unsigned value.
  virtual int ReadByte(int32_t& value) = 0;
  // Four bytes, most significant first.
  virtual int ReadInt32(int32_t& value) = 0;
  // The high word, then the low word, each as ReadInt32.
  virtual int ReadInt64(int64_t& value) = 0;
  // An unsigned 16-bit byte count, then that many UTF-8 bytes; -1000 when the count is
  // above 4096. A non-zero upper flag converts the text to upper case.
  virtual int ReadString(std::string& text, int upper) = 0;
  // Exactly size bytes; reading no bytes fails.
  virtual int ReadFully(size_t size, void* buffer) = 0;
};

}  // namespace QuilletBackup_Client

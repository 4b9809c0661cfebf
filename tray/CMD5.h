// The MD5 digest (RFC 1321) of a byte string, computed once at construction through
// OpenSSL's EVP interface, with its 32-character lower-case hexadecimal form. Immutable after
// construction; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

class CMD5 {
 public:
  // The bytes up to text's terminating zero (nullptr: none, and no digest).
  explicit CMD5(const char* text);
  // Every byte of bytes, zeros included.
  explicit CMD5(std::string_view bytes);

  bool IsComputed() const { return m_computed; }
  const uint8_t* GetDigest() const { return m_digest; }
  // The 32 hexadecimal characters ("%02x" a byte, in digest order), or nullptr when no
  // digest was computed.
  const char* GetHexDigest() const { return m_computed ? m_hex : nullptr; }

 private:
  void Compute(std::string_view bytes);

  bool m_computed = false;
  uint8_t m_digest[16] = {};
  char m_hex[33] = {};
};

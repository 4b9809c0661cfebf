// Hexadecimal text of bytes and numbers, the one codec of the stored values and keys.
// Functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::platform {

// Two lower-case hex digits a byte.
std::string ToHex(std::string_view bytes);

// Bytes of hex text (either case) into out; false for an odd length or a non-hex character.
bool FromHex(std::string_view hex, std::string& out);

// The value of one hex digit (either case), or -1.
int HexDigitValue(char c);

// A number of 1 to maxDigits hex digits (either case) into out.
bool ParseHexNumber(std::string_view hex, size_t maxDigits, uint64_t& out);

}  // namespace qb::platform

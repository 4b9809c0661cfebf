// Random bytes from the kernel and random version-4 GUIDs. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qb::platform {

// Fills size bytes from getrandom; false (errno set) when the kernel gives none.
bool RandomBytes(void* out, size_t size);

using GuidBytes = std::array<uint8_t, 16>;

// A new random version-4 GUID from getrandom.
GuidBytes NewGuid();

// 36 upper-case hexadecimal characters with hyphens, no braces.
std::string GuidToString(const GuidBytes& guid);

// Parses the form GuidToString writes (either case); false on any other text.
bool ParseGuid(const std::string& text, GuidBytes& out);

// NewGuid as text.
std::string NewGuidString();

// The 38-character form in braces: "{" + GuidToString + "}".
std::string GuidToBracedString(const GuidBytes& guid);
// Parses the braced form (either case); false on any other text.
bool ParseBracedGuid(const std::string& text, GuidBytes& out);

}  // namespace qb::platform

// Text from outside made safe for a log line. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::platform {

// text with CR, LF and every other control byte (C0, DEL, and the C1 controls in their UTF-8
// form) written as "\r", "\n" or "\xNN" per byte, so that it can neither end a line, forge
// another nor steer a terminal.
std::string Printable(std::string_view text);

// Appends Printable(text) to the buffer out of capacity bytes at length at, keeping it
// NUL-terminated: the new length, or std::string_view::npos (the buffer cut back to at) when
// it does not fit. Allocates nothing.
size_t AppendPrintable(char* out, size_t at, size_t capacity, std::string_view text);

}  // namespace qb::platform

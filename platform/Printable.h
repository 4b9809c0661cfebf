// Text from outside made safe for a log line. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qb::platform {

// text with CR, LF and every other control byte written as "\r", "\n" or "\xNN", so that it
// can neither end a line nor forge another.
std::string Printable(std::string_view text);

}  // namespace qb::platform

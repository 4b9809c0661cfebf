// Facts about the machine the programs run on. Functions are thread-safe.
#pragma once

#include <string>

namespace qb::platform {

// The machine's short name: its host name up to the first "." (at most 255 bytes); "" when
// it cannot be read.
std::string ComputerName();

// "Linux " + the distribution's name (PRETTY_NAME of os-release) + " " + the kernel release;
// either part is left out when it cannot be read.
std::string OperatingSystemDescription();

}  // namespace qb::platform

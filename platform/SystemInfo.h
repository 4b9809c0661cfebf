// Facts about the machine the programs run on. Thread-safe.
#pragma once

#include <string>

namespace qb::platform {

// "Linux " + the distribution's name (PRETTY_NAME of os-release) + " " + the kernel release;
// either part is left out when it cannot be read.
std::string OperatingSystemDescription();

}  // namespace qb::platform

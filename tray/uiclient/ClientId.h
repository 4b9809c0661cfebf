// The identity of a user-interface program on the service pipe, item 0 of everything it
// sends: "Global\" + login session + "_" + display + "_" + program name without extension +
// "_" + process id. Thread-safe.
#pragma once

#include <string>

std::string ClientId();

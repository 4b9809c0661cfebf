// What the user programs show of a failure the service reported (message 36): a sentence
// that says what happened and what the user can do about it, made from the result code, the
// service's reason and the operating-system error, fitted to whether its reader is an
// administrator of the service. The service's reason is quoted when it is words; a result
// code's name (one word) is not shown. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>

// E.g. "The path goes through a symbolic link, which Quillet Backup does not follow (a link in
// the path). Choose the file or folder the link points to instead, and try again."
std::string DescribeRefusal(int32_t code, const std::string& reason, int32_t osError, bool admin);

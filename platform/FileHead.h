// Reading the first bytes of a file, as a content test does. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qb::platform {

// Reads up to size bytes from the start of the regular file at path into buf. With
// unbuffered set (buf then must be page-aligned) the page cache is bypassed where the file
// system allows it. Never follows a link and never waits on a fifo or device. Returns the
// bytes read, or -1 (errno set) when the object is no regular file or cannot be read.
ssize_t ReadFileHead(const std::string& path, void* buf, size_t size, bool unbuffered);

}  // namespace qb::platform

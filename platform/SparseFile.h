// Files with holes: finding the stretches of a file that hold data, and writing the end of a
// file so that its blocks of zeros stay holes, taking no room on the disk. Functions are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qb::platform {

// The block whose zeros are left out as a hole.
constexpr size_t kHoleBlockBytes = 4096;

// The next stretch [start, end) of the file that holds data, at or after from and before
// size; ENXIO when none is left (the rest is a hole). A file system that cannot tell reports
// everything as data. 0, or an errno value.
int NextDataStretch(int fd, uint64_t from, uint64_t size, uint64_t& start, uint64_t& end);

// The bytes the file's blocks take on its file system. 0, or an errno value.
int AllocatedBytes(int fd, uint64_t& bytes);

// True when all length bytes at data are zero.
bool IsAllZero(const void* data, size_t length);

// Writes length bytes at offset, where the file holds nothing yet (at or past its end),
// leaving out each block of kHoleBlockBytes (aligned to the file) that is all zeros: it
// reads back as zeros once the file reaches past it (see ExtendFile). claim, when given, is
// asked for the bytes of each stretch about to be written and may refuse with an errno
// value, which ends the write. 0, or an errno value.
int WriteKeepingHoles(int fd, uint64_t offset, const void* data, size_t length,
                      const std::function<int(uint64_t bytes)>& claim = {});

// Makes the file size bytes long when it is shorter, the new end a hole. 0, or an errno value.
int ExtendFile(int fd, uint64_t size);

}  // namespace qb::platform

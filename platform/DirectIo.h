// Reading that bypasses the page cache (O_DIRECT): the alignment a file system asks for,
// aligned memory, and opening files for such reads. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/File.h"

namespace qb::platform {

// The file-offset and memory alignment that O_DIRECT needs for the file (or, when it does not
// exist, the folder) at path: statx's direct-I/O alignment, else the logical block size of
// the device. False (errno set) when the file system offers none (tmpfs, network).
bool DirectIoAlignment(const std::string& path, uint32_t& offsetAlign, uint32_t& memoryAlign);

// Memory aligned to align (a power of two, at least the pointer size); nullptr on failure.
void* AllocAligned(size_t size, size_t align);
void FreeAligned(void* memory);

// Opens a regular file at an absolute path without following a link a user could have planted
// (OpenUserPath: in its folders only links root owns are followed, the last component never)
// and without blocking on a fifo or device (O_NONBLOCK | O_NOCTTY, then checked to be regular:
// else a closed handle with errno EINVAL). With direct set asks for O_DIRECT and falls back to buffered I/O where the file
// system refuses it; isDirect tells which one was had. O_NOATIME, refused to whoever neither
// owns the file nor may act as its owner, is then left out. status, when given, receives the
// status the check took of the file opened.
FileHandle OpenRegularFile(const std::string& path, int flags, bool direct, bool& isDirect,
                           struct stat* status = nullptr);

// Turns O_DIRECT on or off for an open descriptor.
bool SetDirectIo(int fd, bool on);

}  // namespace qb::platform

/*
 * Finds data and holes with lseek, and writes only the blocks that are not all zeros. The writer
 * joins neighbouring blocks with data into one run and sends it with pwrite when a zero block or
 * the end of the input follows. Zeros at the very end are not written, so a caller that needs the
 * full length extends the file afterwards.
 */
#include "platform/SparseFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Retry.h"

namespace qb::platform {

int NextDataStretch(int fd, uint64_t from, uint64_t size, uint64_t& start, uint64_t& end) {
  if (from >= size) return ENXIO;
  const off_t data = RetryOnEintr([&] { return ::lseek(fd, static_cast<off_t>(from), SEEK_DATA); });
  if (data < 0) {
    if (errno == ENXIO) return ENXIO;
    if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
    // No way to ask: all of it is data.
    start = from;
    end = size;
    return 0;
  }
  // Data that begins at or past size lies outside the range asked for, so it counts as none left.
  if (static_cast<uint64_t>(data) >= size) return ENXIO;
  const off_t hole = RetryOnEintr([&] { return ::lseek(fd, data, SEEK_HOLE); });
  start = static_cast<uint64_t>(data);
  // With size 10000 and data running to 12288, the stretch ends at 10000; a failed search for the
  // hole also ends it at size.
  end = hole < 0 || static_cast<uint64_t>(hole) > size ? size : static_cast<uint64_t>(hole);
  return 0;
}

int AllocatedBytes(int fd, uint64_t& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // st_blocks counts units of 512 bytes, whatever the file system's own block size.
  bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  return 0;
}

bool IsAllZero(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (length == 0) return true;
  // The first bytes are zero and every byte equals the one 16 further on: all are zero.
  const size_t head = length < 16 ? length : 16;
  for (size_t i = 0; i < head; ++i) {
    if (bytes[i] != 0) return false;
  }
  // For 40 bytes this compares 0..23 with 16..39, so the zeros of the head carry on through the
  // rest.
  return length <= 16 || std::memcmp(bytes, bytes + 16, length - 16) == 0;
}

namespace {

int WriteAllAt(int fd, const unsigned char* data, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = RetryOnEintr([&] { return ::pwrite(fd, data, length, static_cast<off_t>(offset)); });
    if (n < 0) return errno;
    // No progress without an error would otherwise loop for ever.
    if (n == 0) return EIO;
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

int WriteKeepingHoles(int fd, uint64_t offset, const void* data, size_t length,
                      const std::function<int(uint64_t bytes)>& claim) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t runStart = 0;
  size_t runLength = 0;
  auto flush = [&]() -> int {
    if (runLength == 0) return 0;
    // The claim comes before the write: a refusal leaves this run unwritten, while earlier runs
    // stay in the file.
    if (claim) {
      if (int err = claim(runLength)) return err;
    }
    const int err = WriteAllAt(fd, bytes + runStart, runLength, offset + runStart);
    runLength = 0;
    return err;
  };
  for (size_t at = 0; at < length;) {
    // Pieces end on block borders of the file, not of the buffer: at offset 4000 the first piece
    // is 96 bytes, the next up to 4096.
    const size_t intoBlock = static_cast<size_t>((offset + at) % kHoleBlockBytes);
    const size_t piece = std::min(length - at, kHoleBlockBytes - intoBlock);
    if (IsAllZero(bytes + at, piece)) {
      if (int err = flush()) return err;
    } else {
      if (runLength == 0) runStart = at;
      runLength += piece;
    }
    at += piece;
  }
  return flush();
}

int ExtendFile(int fd, uint64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (static_cast<uint64_t>(st.st_size) >= size) return 0;
  return RetryOnEintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0 ? 0 : errno;
}

}  // namespace qb::platform

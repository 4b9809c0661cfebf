#include "platform/FileHead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/DirectIo.h"
#include "platform/File.h"

namespace qb::platform {

namespace {
// One positional read from the start: unbuffered reads must not continue at an odd offset.
ssize_t ReadOnce(int fd, void* buf, size_t size) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}
}  // namespace

ssize_t ReadFileHead(const std::string& path, void* buf, size_t size, bool unbuffered) {
  bool isDirect = false;
  FileHandle f = OpenRegularFile(path, O_RDONLY, unbuffered, isDirect);
  if (!f.IsOpen()) return -1;
  ssize_t n = ReadOnce(f.Get(), buf, size);
  if (n < 0 && errno == EINVAL && isDirect) {
    // The device's block does not divide size: read through the page cache instead.
    if (!SetDirectIo(f.Get(), false)) return -1;
    n = ReadOnce(f.Get(), buf, size);
  }
  return n;
}

}  // namespace qb::platform

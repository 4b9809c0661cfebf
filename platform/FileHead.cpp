#include "platform/FileHead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  FileHandle f = OpenFile(path, flags | (unbuffered ? O_DIRECT : 0));
  if (!f.IsOpen() && unbuffered && errno == EINVAL) f = OpenFile(path, flags);
  if (!f.IsOpen()) return -1;
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n = ReadOnce(f.Get(), buf, size);
  if (n < 0 && errno == EINVAL && unbuffered) {
    // The device's block does not divide size: read through the page cache instead.
    if (::fcntl(f.Get(), F_SETFL, O_NONBLOCK) != 0) return -1;
    n = ReadOnce(f.Get(), buf, size);
  }
  return n;
}

}  // namespace qb::platform

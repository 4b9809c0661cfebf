#include "platform/FileHead.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/DirectIo.h"
#include "platform/File.h"

namespace qb::platform {

ssize_t ReadFileHead(const std::string& path, void* buf, size_t size, bool unbuffered) {
  bool isDirect = false;
  FileHandle f = OpenRegularFile(path, O_RDONLY, unbuffered, isDirect);
  if (!f.IsOpen()) return -1;
  // One positional read from the start: unbuffered reads must not continue at an odd offset.
  ssize_t n = ReadSomeAt(f.Get(), buf, size, 0);
  if (n < 0 && errno == EINVAL && isDirect) {
    // The device's block does not divide size: read through the page cache instead.
    if (!SetDirectIo(f.Get(), false)) return -1;
    n = ReadSomeAt(f.Get(), buf, size, 0);
  }
  return n;
}

}  // namespace qb::platform

/*
 * Finds out what alignment direct reads need, hands out memory to match, and opens regular files
 * with or without the page cache. The alignment comes from statx where the kernel reports it,
 * otherwise from the disk's entry in sysfs. A caller asks for the alignment, allocates a buffer
 * with it, then opens the file and looks at isDirect, since the open may have fallen back to
 * buffered reads. Nothing here keeps state between calls.
 */
#include "platform/DirectIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/UserFolder.h"

namespace qb::platform {

namespace {

bool ReadSysfsNumber(const std::string& path, uint32_t& value) {
  std::string text;
  if (!ReadFileToString(path, text)) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // Parsing stops at the newline sysfs appends, so "512\n" gives 512. No digits, zero or more than
  // 1048576 count as no answer, and value is left untouched.
  if (end == text.c_str() || v == 0 || v > (1u << 20)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The logical block size of the block device major:minor (a partition asks its disk).
bool LogicalBlockSize(uint32_t major, uint32_t minor, uint32_t& size) {
  if (major == 0) return false;  // no block device behind it (tmpfs, overlay, network)
  std::string dev = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // A partition's sysfs folder has no queue of its own. The dev/block entry is a link into the
  // disk's folder, so ".." from there reaches the disk.
  return ReadSysfsNumber(dev + "/queue/logical_block_size", size) ||
         ReadSysfsNumber(dev + "/../queue/logical_block_size", size);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool DirectIoAlignment(const std::string& path, uint32_t& offsetAlign, uint32_t& memoryAlign) {
  struct statx sx {};
  std::string target = path;
  if (::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS | STATX_DIOALIGN, &sx) != 0) {
    size_t slash = target.find_last_of('/');
    if (slash == std::string::npos) return false;
    // Keeps the root's own slash: "/a" becomes "/", while "/srv/a" becomes "/srv".
    target.resize(slash == 0 ? 1 : slash);
    if (::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS | STATX_DIOALIGN, &sx) != 0) {
      return false;
    }
  }
  if (sx.stx_mask & STATX_DIOALIGN) {
    // A reported offset alignment of zero means that this file does not support direct I/O.
    if (sx.stx_dio_offset_align == 0 || !IsPowerOfTwo(sx.stx_dio_offset_align)) {
      errno = EOPNOTSUPP;
      return false;
    }
    offsetAlign = sx.stx_dio_offset_align;
    memoryAlign = IsPowerOfTwo(sx.stx_dio_mem_align) ? sx.stx_dio_mem_align : offsetAlign;
    return true;
  }
  uint32_t block = 0;
  if (!LogicalBlockSize(sx.stx_dev_major, sx.stx_dev_minor, block) || !IsPowerOfTwo(block)) {
    errno = EOPNOTSUPP;
    return false;
  }
  offsetAlign = memoryAlign = block;
  return true;
}

void* AllocAligned(size_t size, size_t align) {
  void* p = nullptr;
  if (size == 0 || ::posix_memalign(&p, align, size) != 0) return nullptr;
  return p;
}

void FreeAligned(void* memory) { std::free(memory); }

FileHandle OpenRegularFile(const std::string& path, int flags, bool direct, bool& isDirect, struct stat* status) {
  flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  isDirect = false;
  // O_NOATIME is for the file's owner (or CAP_FOWNER) alone; anyone else reads as usual.
  auto open = [&path](int how) {
    FileHandle h = OpenUserPath(path, how);
    if (!h.IsOpen() && errno == EPERM && (how & O_NOATIME) != 0) h = OpenUserPath(path, how & ~O_NOATIME);
    return h;
  };
  FileHandle f;
  if (direct) {
    f = open(flags | O_DIRECT);
    if (f.IsOpen()) {
      isDirect = true;
    } else if (errno != EINVAL) {
      return f;
    }
  }
  // Reached with a closed handle when direct was not asked for or the direct open gave EINVAL;
  // other errors have already returned.
  if (!f.IsOpen()) f = open(flags);
  if (!f.IsOpen()) return f;
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    f.Close();
    // Set after the close, so that the close cannot replace it.
    errno = EINVAL;
    return f;
  }
  if (status) *status = st;
  return f;
}

bool SetDirectIo(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and one bit
  // is changed.
  fl = on ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
  return ::fcntl(fd, F_SETFL, fl) == 0;
}

}  // namespace qb::platform

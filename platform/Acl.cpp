#include "platform/Acl.h"

#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/Retry.h"

namespace qb::platform {

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
// The attribute: a 32-bit version (2), then entries of tag (16 bits), permissions (16 bits) and
// id (32 bits), little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// Reads the attribute through get(buffer, size) as getxattr(2) does: into a buffer on the
// stack, and only an attribute larger than that into one of its size.
template <typename Get>
AclKind ReadAcl(Get get) {
  std::array<uint8_t, kHeaderSize + 32 * kEntrySize> first;
  std::vector<uint8_t> value;
  uint8_t* data = first.data();
  size_t size = first.size();
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t got = RetryOnEintr([&] { return get(data, size); });
    if (got >= 0) return AclKindOfValue(data, static_cast<size_t>(got));
    if (errno == ENODATA || errno == ENOTSUP) return AclKind::kNone;
    if (errno != ERANGE) return AclKind::kUnknown;
    const ssize_t needed = RetryOnEintr([&] { return get(nullptr, 0); });
    if (needed < 0) return errno == ENODATA || errno == ENOTSUP ? AclKind::kNone : AclKind::kUnknown;
    value.resize(static_cast<size_t>(needed));
    data = value.data();
    size = value.size();
  }
  return AclKind::kUnknown;
}

}  // namespace

AclKind AclKindOfValue(const uint8_t* value, size_t size) {
  if (size == 0) return AclKind::kNone;
  if (size < kHeaderSize || (size - kHeaderSize) % kEntrySize != 0 || LoadLe32(value) != kAclVersion) {
    return AclKind::kUnknown;
  }
  bool extended = false;
  for (size_t at = kHeaderSize; at < size; at += kEntrySize) {
    switch (LoadLe16(value + at)) {
      case kUser:
      case kGroup:
      case kMask:
        extended = true;
        break;
      case kUserObj:
      case kGroupObj:
      case kOther:
        break;
      default:
        return AclKind::kUnknown;
    }
  }
  return extended ? AclKind::kExtended : AclKind::kNone;
}

AclKind AccessAclOf(int fd, bool pathOnly) {
  if (fd < 0) return AclKind::kUnknown;
  // fgetxattr refuses an O_PATH descriptor (EBADF); its /proc link names the same inode.
  std::string self;
  if (pathOnly) self = "/proc/self/fd/" + std::to_string(fd);
  return ReadAcl([&](uint8_t* buffer, size_t size) {
    if (self.empty()) {
      const ssize_t got = ::fgetxattr(fd, kAccessAcl, buffer, size);
      if (got >= 0 || errno != EBADF) return got;
      self = "/proc/self/fd/" + std::to_string(fd);
    }
    return ::getxattr(self.c_str(), kAccessAcl, buffer, size);
  });
}

AclKind AccessAclAt(const std::string& path) {
  return ReadAcl([&](uint8_t* buffer, size_t size) { return ::lgetxattr(path.c_str(), kAccessAcl, buffer, size); });
}

}  // namespace qb::platform

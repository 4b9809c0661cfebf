// What a file's POSIX access ACL adds to its mode bits, read from the "system.posix_acl_access"
// attribute without following a link. Functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qb::platform {

enum class AclKind {
  kNone,      // the mode bits say it all: no ACL, a minimal one, or a file system without ACLs
  kExtended,  // named users or groups, or a mask: the group bits are the mask, not the group's
  kUnknown,   // the attribute could not be read or is malformed
};

// The access ACL of the open file fd (a descriptor opened with O_PATH too; pathOnly says it
// likely is one, and its /proc link is read at once).
AclKind AccessAclOf(int fd, bool pathOnly = false);
// The access ACL of path itself (a link is judged, not followed).
AclKind AccessAclAt(const std::string& path);
// The kind an attribute value of that format describes.
AclKind AclKindOfValue(const uint8_t* value, size_t size);

}  // namespace qb::platform

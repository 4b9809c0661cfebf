// Access ACLs set on a test's files by writing the "system.posix_acl_access" attribute, so no
// ACL tool is needed. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace qb::test {

struct AclEntry {
  enum Tag : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  Tag tag;
  uint16_t perm;            // 4 read, 2 write, 1 search or execute
  uint32_t id = UINT32_MAX;  // the uid or gid of a named entry
};

// Sets path's access ACL to entries (which must include the owner, group and other entries,
// and a mask when a named entry is given); false when the file system keeps no ACLs.
bool SetAccessAcl(const std::string& path, std::initializer_list<AclEntry> entries);
// Gives uid the permissions perm on path beside its mode's owner, group and other bits (the
// mask grants perm too), as "setfacl -m u:<uid>:<perm>" does.
bool GrantUserByAcl(const std::string& path, uint32_t uid, uint16_t perm);

}  // namespace qb::test

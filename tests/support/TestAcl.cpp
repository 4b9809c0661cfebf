/*
 * Builds the binary value of an access ACL in memory and stores it on a path in one setxattr call.
 * GrantUserByAcl derives the entries from the file's mode and hands them to SetAccessAcl.
 */
#include "support/TestAcl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

namespace qb::test {

bool SetAccessAcl(const std::string& path, std::initializer_list<AclEntry> entries) {
  std::string value;
  // Appends the low bytes of v, lowest first: put(2, 4) gives 02 00 00 00.
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);  // version
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

bool GrantUserByAcl(const std::string& path, uint32_t uid, uint16_t perm) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const auto bits = [&](int shift) { return static_cast<uint16_t>((st.st_mode >> shift) & 7); };
  const uint16_t group = bits(3);
  // Mode 0640 with perm 7 gives owner 6, user 7, group 4, mask 4|7 = 7, other 0.
  return SetAccessAcl(path, {{AclEntry::kUserObj, bits(6)},
                             {AclEntry::kUser, perm, uid},
                             {AclEntry::kGroupObj, group},
                             {AclEntry::kMask, static_cast<uint16_t>(group | perm)},
                             {AclEntry::kOther, bits(0)}});
}

}  // namespace qb::test

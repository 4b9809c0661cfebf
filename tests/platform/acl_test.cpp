// What the ACL reader makes of attribute values, and of real files with and without an ACL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Acl.h"
#include "platform/File.h"
#include "support/TempDir.h"
#include "support/TestAcl.h"

using namespace qb::platform;
using qb::test::AclEntry;

namespace {

// Builds a value in the layout of Linux's POSIX ACL attribute: a 4-byte version, then 8 bytes for
// each tag (tag, permissions, id), so three tags make 4 + 3 * 8 = 28 bytes. Permissions and id are
// the same throughout, leaving version and tags as the only differences between values.
std::vector<uint8_t> Value(uint32_t version, std::initializer_list<uint16_t> tags) {
  std::vector<uint8_t> v;
  auto put = [&](uint64_t x, int bytes) {
    // Low byte first whatever the host's byte order: 1000 in four bytes becomes e8 03 00 00.
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  put(version, 4);
  for (uint16_t tag : tags) {
    put(tag, 2);
    put(7, 2);
    put(1000, 4);
  }
  return v;
}

}  // namespace

TEST(Acl, ValuesAreJudgedByTheirEntries) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
    AclKind kind;
  };
  // Tags 0x01, 0x04 and 0x20 only restate the mode bits, so they count as no ACL, while a mask is
  // enough for kExtended without a named entry. "cut short" ends two bytes into its first entry.
  const Case kCases[] = {
      {"empty", {}, AclKind::kNone},
      {"minimal", Value(2, {0x01, 0x04, 0x20}), AclKind::kNone},
      {"named user", Value(2, {0x01, 0x02, 0x04, 0x10, 0x20}), AclKind::kExtended},
      {"named group", Value(2, {0x01, 0x04, 0x08, 0x10, 0x20}), AclKind::kExtended},
      {"mask alone", Value(2, {0x01, 0x04, 0x10, 0x20}), AclKind::kExtended},
      {"other version", Value(1, {0x01, 0x04, 0x20}), AclKind::kUnknown},
      {"unknown tag", Value(2, {0x01, 0x40}), AclKind::kUnknown},
      {"cut short", {2, 0, 0, 0, 1, 0}, AclKind::kUnknown},
      {"header only short", {2, 0}, AclKind::kUnknown},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(AclKindOfValue(c.value.data(), c.value.size()), c.kind) << c.what;
  }
}

TEST(Acl, RealFilesAreReadByPathAndByDescriptor) {
  qb::test::TempDir dir;
  const std::string plain = dir.File("plain"), granted = dir.File("granted");
  ASSERT_TRUE(qb::test::WriteTextFile(plain, "x"));
  ASSERT_TRUE(qb::test::WriteTextFile(granted, "x"));
  if (!qb::test::GrantUserByAcl(granted, 65534, 2)) GTEST_SKIP() << "this file system keeps no ACLs";
  EXPECT_EQ(AccessAclAt(plain), AclKind::kNone);
  EXPECT_EQ(AccessAclAt(granted), AclKind::kExtended);
  // A failed lookup must stay distinct from kNone, which would claim the file has no ACL.
  EXPECT_EQ(AccessAclAt(dir.File("missing")), AclKind::kUnknown);
  for (int flags : {O_RDONLY, O_PATH}) {
    FileHandle a = OpenFile(plain, flags), b = OpenFile(granted, flags);
    ASSERT_TRUE(a.IsOpen() && b.IsOpen());
    // Both flag values are tried on both kinds of descriptor, so false must work with O_PATH too,
    // where fgetxattr alone fails with EBADF.
    for (const bool pathOnly : {false, true}) {
      EXPECT_EQ(AccessAclOf(a.Get(), pathOnly), AclKind::kNone) << flags << pathOnly;
      EXPECT_EQ(AccessAclOf(b.Get(), pathOnly), AclKind::kExtended) << flags << pathOnly;
    }
  }
  EXPECT_EQ(AccessAclOf(-1), AclKind::kUnknown);
  // A folder's named entry counts as well.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_TRUE(qb::test::GrantUserByAcl(dir.Path(), 65534, 0));
  EXPECT_EQ(AccessAclAt(dir.Path()), AclKind::kExtended);
}

/*
 * Checks how file version records and lists are decoded from big-endian wire bytes, and how CRC
 * hashes and file owners are looked up. The decoding tests build their input with Wire, wrap it in
 * a MemoryWireReader, then compare both the return code and the state left in the output object.
 * Wire chains its calls, so the order of calls is the order of fields on the wire. Failure codes
 * are compared as well as failure itself, since a malformed length and data that ends early are
 * reported differently.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "client/comm/CommResults.h"
#include "client/protocol/CFileVersion.h"
#include "platform/UserAccounts.h"
#include "support/MemoryWireReader.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;
using Brellix_CppComm::kMsgStreamError;

namespace {

// Big-endian wire bytes built field by field.
struct Wire {
  std::string bytes;
  Wire& Byte(uint8_t v) { bytes.push_back(static_cast<char>(v)); return *this; }
  // Shifting the unsigned value keeps negative input well defined: -4 goes out as FF FF FF FC,
  // high byte first.
  Wire& I32(int32_t v) {
    for (int s = 24; s >= 0; s -= 8) Byte(static_cast<uint8_t>(static_cast<uint32_t>(v) >> s));
    return *this;
  }
  Wire& I64(int64_t v) {
    I32(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
    return I32(static_cast<int32_t>(v));
  }
  // A two-byte length goes before the text, so "bob" becomes 00 03 62 6F 62. Text over 65535 bytes
  // would get a wrapped length.
  Wire& Str(const std::string& s) {
    Byte(static_cast<uint8_t>(s.size() >> 8)).Byte(static_cast<uint8_t>(s.size()));
    bytes += s;
    return *this;
  }
  Wire& Raw(const std::string& s) { bytes += s; return *this; }
};

TEST(FileVersion, DefaultsAndCopyFrom) {
  CFileVersion v;
  EXPECT_EQ(v.m_dataHashType, 2);
  EXPECT_EQ(v.m_sourceHashType, 2);
  EXPECT_EQ(v.m_full, 1);
  // Or-ing the fields gives 0 only if each of them is 0.
  EXPECT_EQ(v.m_size | v.m_lastWriteTime | v.m_version | v.m_bytesToSend, 0);
  EXPECT_EQ(v.m_attributes | v.m_compression, 0);
  EXPECT_TRUE(v.m_owner.empty());

  // Dirty the hash first, so the checks below prove that CopyFrom resets both the type and the
  // bytes.
  v.m_dataHashType = 0;
  v.m_dataHash = CrcToHash(0x11223344);
  v.CopyFrom("alice", 10, 20, 30, 0x20, 1, 40, 0);
  EXPECT_EQ(v.m_dataHashType, 2);
  EXPECT_EQ(HashToCrc(v.m_dataHash), 0u);
  EXPECT_EQ(v.m_full, 0);
  EXPECT_EQ(v.m_bytesToSend, 40);

  CFileVersionList list("/home/a/f.txt", "alice", 10, 20, 30, 0x20, 1, 40, 1, 1);
  ASSERT_EQ(list.GetCount(), 1u);
  EXPECT_EQ(list.m_path, "/home/a/f.txt");
  EXPECT_EQ(list.m_hasVersions, 1);
  EXPECT_EQ(list.GetFirst()->m_owner, "alice");
  EXPECT_EQ(list.GetFirst()->m_compression, 1);
  // With one entry, index 1 is just past the end and yields null.
  EXPECT_EQ(list.GetVersion(1), nullptr);
}

TEST(FileVersion, CrcHashIsLeastSignificantByteFirst) {
  CFileHash h = CrcToHash(0xA1B2C3D4);
  EXPECT_EQ(h, (CFileHash{0xD4, 0xC3, 0xB2, 0xA1}));
  CFileVersion v;
  v.m_dataHash = h;
  EXPECT_FALSE(v.DataHashIsCrc(0xA1B2C3D4));  // type "none" never matches
  v.m_dataHashType = kHashTypeCrc32;
  EXPECT_TRUE(v.DataHashIsCrc(0xA1B2C3D4));
  EXPECT_FALSE(v.DataHashIsCrc(0xD4C3B2A1));
}

TEST(FileVersion, ReadsRecordWithoutHashes) {
  Wire w;
  // Order on the wire: owner, size, version, attributes, data hash type, last write time, source
  // hash type. Type 2 has neither length nor bytes after it, which the check for zero bytes left
  // confirms.
  w.Str("bob").I64(1234567890123).I64(7).I32(0x21).I32(2).I64(99).I32(2);
  qb::test::MemoryWireReader r(w.bytes);
  CFileVersion v;
  ASSERT_EQ(ReadVersion(r, v), 0);
  EXPECT_EQ(r.Left(), 0u);
  EXPECT_EQ(v.m_owner, "bob");
  EXPECT_EQ(v.m_size, 1234567890123);
  EXPECT_EQ(v.m_version, 7);
  EXPECT_EQ(v.m_attributes, 0x21);
  EXPECT_EQ(v.m_lastWriteTime, 99);
  EXPECT_EQ(v.m_dataHashType, 2);
  EXPECT_EQ(v.m_sourceHashType, 2);
  EXPECT_EQ(v.m_full, 1);
}

TEST(FileVersion, ReadsCrcHashesInWireOrder) {
  Wire w;
  // A type 0 hash is followed by an eight-byte length and that many bytes. The last write time
  // sits between the two hashes, so misreading the first hash would shift everything after it.
  w.Str("").I64(5).I64(6).I32(0).I32(0).I64(4).Raw("\x44\x33\x22\x11").I64(-8);
  w.I32(0).I64(2).Raw("\xAA\xBB");
  qb::test::MemoryWireReader r(w.bytes);
  CFileVersion v;
  ASSERT_EQ(ReadVersion(r, v), 0);
  EXPECT_TRUE(v.DataHashIsCrc(0x11223344));
  EXPECT_EQ(v.m_lastWriteTime, -8);
  EXPECT_EQ(v.m_sourceHashType, 0);
  EXPECT_EQ(v.m_sourceHash, (CFileHash{0xAA, 0xBB, 0, 0}));  // a short hash fills its first bytes
}

TEST(FileVersion, BadHashesFailTheRead) {
  struct Case {
    const char* what;
    Wire data;
    int expected;
  };
  // Stops just before the data hash type, so each case adds only the part that is broken.
  auto head = [] { Wire w; w.Str("o").I64(1).I64(2).I32(0); return w; };
  // An unacceptable length gives kMsgStreamError, while an acceptable length with too few bytes
  // behind it gives -1. The last case announces 0x1001 = 4097 bytes of owner and gets its own
  // code, although no text follows.
  Case cases[] = {
      {"hash type 1", head().I32(1), -1},
      {"hash type -1", head().I32(-1), -1},
      {"length 0", head().I32(0).I64(0), kMsgStreamError},
      {"length -4", head().I32(0).I64(-4), kMsgStreamError},
      {"length 5", head().I32(0).I64(5).Raw("12345"), kMsgStreamError},
      {"length 2^40", head().I32(0).I64(int64_t{1} << 40), kMsgStreamError},
      {"truncated hash", head().I32(0).I64(4).Raw("12"), -1},
      {"truncated record", head(), -1},
      {"string too long", Wire().Byte(0x10).Byte(0x01), -1000},
  };
  for (auto& c : cases) {
    qb::test::MemoryWireReader r(c.data.bytes);
    CFileVersion v;
    EXPECT_EQ(ReadVersion(r, v), c.expected) << c.what;
  }
}

TEST(FileVersion, ListReadKeepsOrderAndDiscardsOnFailure) {
  auto record = [](Wire& w, const char* owner, int64_t version) {
    w.Str(owner).I64(10).I64(version).I32(0).I32(0).I64(4).Raw("\x01\x02\x03\x04").I64(3).I32(2);
  };
  Wire ok;
  ok.Byte(1).Byte(0xFF).I32(2).I32(2);
  record(ok, "a", 100);
  record(ok, "b", 99);
  qb::test::MemoryWireReader r(ok.bytes);
  CFileVersionList list;
  ASSERT_EQ(ReadVersionList(r, list), 0);
  EXPECT_EQ(list.m_hasVersions, 1);
  // 0xFF must come back as 255, not sign-extended to -1.
  EXPECT_EQ(list.m_kept1, 255);
  ASSERT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(list.GetFirst()->m_version, 100);
  EXPECT_EQ(list.GetVersion(1)->m_owner, "b");

  Wire bad;
  bad.Byte(1).Byte(0).I32(2).I32(2);
  record(bad, "a", 100);
  bad.Str("b").I64(10).I64(99).I32(0).I32(1);  // second record has hash type 1
  qb::test::MemoryWireReader rb(bad.bytes);
  // The list still holds two entries from the read above. A count of 0 shows that neither those
  // nor the good first record survive the failure.
  EXPECT_EQ(ReadVersionList(rb, list), -1);
  EXPECT_EQ(list.GetCount(), 0u);

  // A count the data cannot hold fails when the data ends, with nothing reserved for it.
  Wire huge;
  huge.Byte(1).Byte(0).I32(INT32_MAX).I32(2);
  qb::test::MemoryWireReader rh(huge.bytes);
  EXPECT_NE(ReadVersionList(rh, list), 0);
  EXPECT_EQ(list.GetCount(), 0u);

  Wire negative;
  negative.Byte(1).Byte(0).I32(-1).I32(2);
  qb::test::MemoryWireReader rn(negative.bytes);
  EXPECT_EQ(ReadVersionList(rn, list), kMsgStreamError);

  Wire empty;
  // A count of zero is a valid, empty list and not an error.
  empty.Byte(0).Byte(0).I32(0).I32(2);
  qb::test::MemoryWireReader re(empty.bytes);
  EXPECT_EQ(ReadVersionList(re, list), 0);
  EXPECT_EQ(list.m_hasVersions, 0);
  EXPECT_EQ(list.GetCount(), 0u);
}

TEST(FileVersion, LookupFileOwner) {
  qb::test::TempDir dir;
  EXPECT_EQ(LookupFileOwner(dir.File("missing")), "");
  EXPECT_EQ(LookupFileOwner(""), "");
  ASSERT_TRUE(qb::test::WriteTextFile(dir.File("f"), "x"));
  std::string me = qb::platform::AccountNameOfUid(getuid());
  // Without this check, a failed account lookup could match a failed owner lookup, both being
  // empty.
  EXPECT_FALSE(me.empty());
  EXPECT_EQ(LookupFileOwner(dir.File("f")), me);
  EXPECT_EQ(LookupFileOwner(dir.Path()), me);
}

}  // namespace

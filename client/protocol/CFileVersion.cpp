/*
 * Reads version records from a reply, converts CRC-32 values to and from their four-byte form, and
 * looks up account names cut to a fixed length. ReadVersionList takes the leading fields and then
 * calls ReadVersion for each record, which in turn calls ReadHash twice. The first nonzero code
 * stops the reading and is passed up, and since the fields carry no tags they must be read in
 * exactly the order they arrive.
 */
#include "client/protocol/CFileVersion.h"

#include "client/comm/CommResults.h"
#include "platform/UserAccounts.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::kMsgStreamError;

// Shifting makes the result independent of the machine's byte order: 0x12345678 becomes 78 56 34
// 12, and HashToCrc turns it back.
CFileHash CrcToHash(uint32_t crc) {
  return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
          static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

// Each byte is widened to uint32_t before its shift; otherwise it would promote to signed int,
// where a top byte of 0x80 or more does not fit after shifting by 24.
uint32_t HashToCrc(const CFileHash& hash) {
  return static_cast<uint32_t>(hash[0]) | static_cast<uint32_t>(hash[1]) << 8 |
         static_cast<uint32_t>(hash[2]) << 16 | static_cast<uint32_t>(hash[3]) << 24;
}

void CFileVersion::CopyFrom(const std::string& owner, int64_t size, int64_t lastWriteTime,
                            int64_t version, int32_t attributes, int32_t compression,
                            int64_t bytesToSend, int32_t full) {
  m_owner = owner;
  m_size = size;
  m_lastWriteTime = lastWriteTime;
  m_version = version;
  m_attributes = attributes;
  m_compression = compression;
  m_bytesToSend = bytesToSend;
  m_full = full;
  // Clears hashes left from an earlier use of the record, so an old CRC cannot be matched against
  // the new values.
  m_dataHashType = kHashTypeNone;
  m_dataHash = {};
  m_sourceHashType = kHashTypeNone;
  m_sourceHash = {};
}

bool CFileVersion::DataHashIsCrc(uint32_t crc) const {
  // The type is tested first because a record without a hash holds four zero bytes, which would
  // equal a crc of 0.
  return m_dataHashType == kHashTypeCrc32 && HashToCrc(m_dataHash) == crc;
}

int64_t CFileVersion::SourceCrc() const {
  // The wider return type keeps -1 distinct from a real CRC: 0xFFFFFFFF comes back as 4294967295.
  return m_sourceHashType == kHashTypeCrc32 ? static_cast<int64_t>(HashToCrc(m_sourceHash)) : -1;
}

CFileVersionList::CFileVersionList(const std::string& path, const std::string& owner,
                                   int64_t size, int64_t lastWriteTime, int64_t version,
                                   int32_t attributes, int32_t compression, int64_t bytesToSend,
                                   int32_t full, int32_t hasVersions)
    : m_hasVersions(hasVersions), m_path(path) {
  auto record = std::make_unique<CFileVersion>();
  record->CopyFrom(owner, size, lastWriteTime, version, attributes, compression, bytesToSend,
                   full);
  AddVersion(std::move(record));
}

void CFileVersionList::AddVersion(std::unique_ptr<CFileVersion> version) {
  if (version) m_versions.push_back(std::move(version));
}

void CFileVersionList::Clear() { m_versions.clear(); }

std::vector<CFileVersion> CFileVersionList::CopyVersions() const {
  std::vector<CFileVersion> copies;
  copies.reserve(m_versions.size());
  for (const auto& version : m_versions) {
    if (version) copies.push_back(*version);
  }
  return copies;
}

CFileVersion* CFileVersionList::GetVersion(size_t index) const {
  return index < m_versions.size() ? m_versions[index].get() : nullptr;
}

namespace {

// A hash: type 0 carries an int64 length and that many bytes (at most 4) of the CRC; type 2
// carries nothing.
int ReadHash(IWireReader& stream, int32_t& type, CFileHash& hash) {
  int rc = stream.ReadInt32(type);
  if (rc != 0) return rc;
  if (type == kHashTypeNone) return 0;
  // Nothing tells how many bytes follow an unknown type, so the fields after it could not be
  // located and reading stops.
  if (type != kHashTypeCrc32) return -1;
  int64_t length = 0;
  rc = stream.ReadInt64(length);
  if (rc != 0) return rc;
  // Checked before the read because the array holds only 4 bytes. A shorter length such as 2 fills
  // hash[0] and hash[1] and leaves the others as they were, zero in a fresh record.
  if (length <= 0 || length > static_cast<int64_t>(hash.size())) return kMsgStreamError;
  return stream.ReadFully(static_cast<size_t>(length), hash.data());
}

}  // namespace

// The last-write time sits between the two hashes, unlike the argument order of CopyFrom.
// Compression, bytes to send and the full flag are not read here and keep their values.
int ReadVersion(IWireReader& stream, CFileVersion& version) {
  int rc = stream.ReadString(version.m_owner, 0);
  if (rc == 0) rc = stream.ReadInt64(version.m_size);
  if (rc == 0) rc = stream.ReadInt64(version.m_version);
  if (rc == 0) rc = stream.ReadInt32(version.m_attributes);
  if (rc == 0) rc = ReadHash(stream, version.m_dataHashType, version.m_dataHash);
  if (rc == 0) rc = stream.ReadInt64(version.m_lastWriteTime);
  if (rc == 0) rc = ReadHash(stream, version.m_sourceHashType, version.m_sourceHash);
  return rc;
}

int ReadVersionList(IWireReader& stream, CFileVersionList& list) {
  list.Clear();
  int32_t count = 0;
  int rc = stream.ReadByte(list.m_hasVersions);
  if (rc == 0) rc = stream.ReadByte(list.m_kept1);
  if (rc == 0) rc = stream.ReadInt32(count);
  // Without this test a negative count would skip the loop and pass for a valid empty list.
  if (rc == 0 && count < 0) rc = kMsgStreamError;
  if (rc == 0) rc = stream.ReadInt32(list.m_kept2);
  // Records are added as they arrive, so a false count allocates nothing ahead.
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    auto record = std::make_unique<CFileVersion>();
    rc = ReadVersion(stream, *record);
    if (rc == 0) list.AddVersion(std::move(record));
  }
  // Drops the records read before the failure. Only the records go: m_hasVersions and the kept
  // fields hold whatever was read.
  if (rc != 0) list.Clear();
  return rc;
}

namespace {
constexpr size_t kMaxOwnerName = 128;
}  // namespace

std::string LookupFileOwner(const std::string& path) {
  std::string name = qb::platform::FileOwnerName(path);
  // The limit counts bytes, so a 130-byte name loses its last two; an empty name passes through
  // unchanged.
  if (name.size() > kMaxOwnerName) name.resize(kMaxOwnerName);
  return name;
}

std::string LookupAccountName(uint32_t uid) {
  std::string name = qb::platform::RecentAccountNameOfUid(uid);
  if (name.size() > kMaxOwnerName) name.resize(kMaxOwnerName);
  return name;
}

}  // namespace QuilletBackup_Client

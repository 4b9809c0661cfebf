// The storage server's record of one stored version of a file, the list of a file's
// versions, and the reading of both from a reply. Plain records; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/comm/IWireReader.h"

namespace QuilletBackup_Client {

constexpr int32_t kHashTypeCrc32 = 0;
constexpr int32_t kHashTypeNone = 2;

// A CRC-32 is kept and sent as its four bytes least significant first.
using CFileHash = std::array<uint8_t, 4>;
CFileHash CrcToHash(uint32_t crc);
uint32_t HashToCrc(const CFileHash& hash);

class CFileVersion {
 public:
  CFileVersion() = default;

  // The given values with both hash types "none"; the caller sets the hashes afterwards.
  void CopyFrom(const std::string& owner, int64_t size, int64_t lastWriteTime, int64_t version,
                int32_t attributes, int32_t compression, int64_t bytesToSend, int32_t full);

  // True when the data hash is a CRC-32 equal to crc.
  bool DataHashIsCrc(uint32_t crc) const;
  // The source hash as a CRC-32 of the version's own bytes, or -1 when it is not one.
  int64_t SourceCrc() const;

  std::string m_owner;
  int64_t m_size = 0;
  int64_t m_lastWriteTime = 0;
  int64_t m_version = 0;
  int32_t m_attributes = 0;
  int32_t m_compression = 0;
  int64_t m_bytesToSend = 0;
  int32_t m_full = 1;
  int32_t m_dataHashType = kHashTypeNone;
  CFileHash m_dataHash{};
  int32_t m_sourceHashType = kHashTypeNone;
  CFileHash m_sourceHash{};
};

class CFileVersionList {
 public:
  CFileVersionList() = default;
  // A list holding one record made with CFileVersion::CopyFrom.
  CFileVersionList(const std::string& path, const std::string& owner, int64_t size,
                   int64_t lastWriteTime, int64_t version, int32_t attributes,
                   int32_t compression, int64_t bytesToSend, int32_t full, int32_t hasVersions);
  CFileVersionList(const CFileVersionList&) = delete;
  CFileVersionList& operator=(const CFileVersionList&) = delete;
  CFileVersionList(CFileVersionList&&) = default;
  CFileVersionList& operator=(CFileVersionList&&) = default;

  // Takes ownership of version.
  void AddVersion(std::unique_ptr<CFileVersion> version);
  void Clear();
  size_t GetCount() const { return m_versions.size(); }
  // The record at index, or nullptr.
  CFileVersion* GetVersion(size_t index) const;
  // Copies of the records, in order.
  std::vector<CFileVersion> CopyVersions() const;
  // The server's current version (the first record), or nullptr.
  CFileVersion* GetFirst() const { return GetVersion(0); }

  int32_t m_hasVersions = 0;
  std::string m_path;
  int32_t m_kept1 = 0;
  int32_t m_kept2 = 2;

 private:
  std::vector<std::unique_ptr<CFileVersion>> m_versions;
};

// Reads one record as the replies carry it; 0 on success, the first failing read's code,
// -1 for an unknown hash type, the stream error kMsgStreamError for a hash length outside
// 1..4.
int ReadVersion(IWireReader& stream, CFileVersion& version);

// Reads a reply's version list after its result field: has-versions byte, a kept byte,
// the count, a kept int32, then the records. On failure the list is left empty.
int ReadVersionList(IWireReader& stream, CFileVersionList& list);

// The account name that owns the file or folder (without following a link), at most 128
// characters; "" when the path or its owner cannot be found.
std::string LookupFileOwner(const std::string& path);
// The account name of uid, at most 128 characters; "" when it has none. Asked once a second
// at most per account while the password file is unchanged (RecentAccountNameOfUid).
std::string LookupAccountName(uint32_t uid);

}  // namespace QuilletBackup_Client

// Opening or resuming one server transfer: StartTransfer (1006) and its reply
// StartTransferResponse (1007).
#pragma once

#include <cstdint>
#include <string>

#include "client/protocol/CFileVersion.h"
#include "client/protocol/CTicketMessage.h"
#include "client/protocol/ResultCodes.h"

namespace QuilletBackup_Client {

// StartTransfer, 1006, version 2. After the header:
//   string ticket | string path | int32 transfer type | string cookie |
//   int64 bytes already transferred | string server id | string owner | int64 size |
//   int32 attributes | int64 last-write time | int64 version | int32 version scheme |
//   int32 compression | int64 bytes to send | byte full | int64 0 |
//   int32 data hash type | int64 data hash length | data hash bytes |
//   int32 source hash type | int64 source hash length | source hash bytes
// The version record (owner, size, attributes, compression, bytes to send, both hashes) goes
// out only for the types 0, 1 and 3; otherwise those fields are empty or 0, the hash types
// 0 and 2 and both hash lengths 0. Each hash is 4 bytes: a CRC-32, least significant byte
// first. Last-write time and version are the description's in every case; a restore sends
// version scheme 2, and full is 1 except for the two backup types.
class CStartTransfer : public CTicketMessage {
 public:
  // description: the version to upload, or for a restore the last-write time and the version
  // to fetch (0 the latest).
  CStartTransfer(std::string ticket, std::string path, int32_t transferType, std::string cookie,
                 int64_t bytesTransferred, std::string serverId, const CFileVersion& description,
                 int32_t versionScheme);
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetTransferType() const { return m_transferType; }
  const CFileVersionList& GetDescription() const { return m_description; }
  // The path goes out in its earlier form (CLineText::EncodeEarlierForm).
  void UseEarlierPathForm() { m_earlierPathForm = true; }

 private:
  std::string m_path;
  bool m_earlierPathForm = false;
  int32_t m_transferType;
  std::string m_cookie;
  int64_t m_bytesTransferred;
  std::string m_serverId;
  CFileVersionList m_description;  // one record
  int32_t m_versionScheme;
};

// StartTransferResponse, 1007, version 2. After the header:
//   int32 result; when 0 or 48: string transfer id; only when 0:
//   int64 data size | int32 compression | byte kept | string cookie | int64 start offset |
//   int32 hash type | int64 n, n bytes: data hash | int64 n, n bytes: source hash | byte latest
// Of each hash the first 4 bytes are kept; n of 0 or less carries no bytes.
class CStartTransferResponse : public Brellix_CppComm::CMessage {
 public:
  CStartTransferResponse() : CMessage(2) {}
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetResult() const { return m_result; }
  const std::string& GetTransferId() const { return m_transferId; }
  int64_t GetDataSize() const { return m_dataSize; }
  int32_t GetCompression() const { return m_compression; }
  const std::string& GetCookie() const { return m_cookie; }
  int64_t GetStartOffset() const { return m_startOffset; }
  int32_t GetHashType() const { return m_hashType; }
  const CFileHash& GetDataHash() const { return m_dataHash; }
  const CFileHash& GetSourceHash() const { return m_sourceHash; }
  int32_t GetLatest() const { return m_latest; }

 private:
  int32_t m_result = 1;
  std::string m_transferId;
  int64_t m_dataSize = 0;
  int32_t m_compression = 0;
  int32_t m_kept = 0;
  std::string m_cookie;
  int64_t m_startOffset = 0;
  int32_t m_hashType = 0;
  CFileHash m_dataHash{};
  CFileHash m_sourceHash{};
  int32_t m_latest = 0;
};

}  // namespace QuilletBackup_Client

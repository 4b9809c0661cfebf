/*
 * Asks the server to open a transfer and reads its answer. One request layout serves backups,
 * client information and restores: the transfer type decides which fields carry the file's record
 * and which carry fillers, but the fields and their order stay the same. The constructor keeps its
 * own copy of the version description, and writing draws on that copy. The answer grows with its
 * result, so reading stops as soon as the result says that nothing more follows.
 */
#include "client/protocol/CStartTransfer.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

namespace {

constexpr int32_t kRestoreVersionScheme = 2;
// Serves both as the length sent and as the number of bytes taken from each hash, so the two
// agree.
constexpr int64_t kHashLength = 4;

}  // namespace

CStartTransfer::CStartTransfer(std::string ticket, std::string path, int32_t transferType,
                               std::string cookie, int64_t bytesTransferred, std::string serverId,
                               const CFileVersion& description, int32_t versionScheme)
    : CTicketMessage(std::move(ticket), 2),
      m_path(std::move(path)),
      m_transferType(transferType),
      m_cookie(std::move(cookie)),
      m_bytesTransferred(bytesTransferred),
      m_serverId(std::move(serverId)),
      m_versionScheme(versionScheme) {
  // Uses the member because the path parameter has already been moved from and no longer holds the
  // text.
  m_description.m_path = m_path;
  // Write dereferences the first record without a check and depends on this one being added.
  m_description.AddVersion(std::make_unique<CFileVersion>(description));
}

int32_t CStartTransfer::GetType() const { return mtStartTransfer; }

int CStartTransfer::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  const CFileVersion& v = *m_description.GetFirst();
  const bool backup = m_transferType == jtFullBackup || m_transferType == jtDeltasBackup;
  // Client information sends its record like a backup, yet is not one: its full byte is the fixed
  // 1 rather than the record's value.
  const bool record = backup || m_transferType == jtClientInfo;
  // A restore gets length 0 here, so each of its hashes goes out as a type and a 0 with no hash
  // bytes.
  const int64_t hashLength = record ? kHashLength : 0;
  // The last-write time and version are sent unconditionally because a restore uses them to name
  // what it fetches. A restore also sends scheme 2 whatever scheme the constructor was given.
  return CFieldWriter(stream)
      .String(GetTicket())
      .Path(m_path, m_earlierPathForm)
      .Int32(m_transferType)
      .String(m_cookie)
      .Int64(m_bytesTransferred)
      .String(m_serverId)
      .String(record ? v.m_owner : std::string())
      .Int64(record ? v.m_size : 0)
      .Int32(record ? v.m_attributes : 0)
      .Int64(v.m_lastWriteTime)
      .Int64(v.m_version)
      .Int32(m_transferType == jtRestore ? kRestoreVersionScheme : m_versionScheme)
      .Int32(record ? v.m_compression : 0)
      .Int64(record ? v.m_bytesToSend : 0)
      .Byte(backup ? v.m_full : 1)
      .Int64(0)
      .Int32(record ? v.m_dataHashType : kHashTypeCrc32)
      .Int64(hashLength)
      .Bytes(static_cast<size_t>(hashLength), v.m_dataHash.data())
      .Int32(record ? v.m_sourceHashType : kHashTypeNone)
      .Int64(hashLength)
      .Bytes(static_cast<size_t>(hashLength), v.m_sourceHash.data())
      .Result();
}

int32_t CStartTransferResponse::GetType() const { return mtStartTransferResponse; }

int CStartTransferResponse::Read(Brellix_CppComm::CStreamBase& stream) {
  CFieldReader in(stream);
  in.Int32(m_result);
  // Results 0 and 48 both bring a transfer id; for others the message ends with the result.
  if (!in.Ok() || (m_result != rcOk && m_result != rcTransferStillStarting)) return in.Result();
  in.String(m_transferId);
  // With 48 the id is the last field, so size, offset and hashes keep the values they had before
  // the read.
  if (m_result != rcOk) return in.Result();
  return in.Int64(m_dataSize)
      .Int32(m_compression)
      .Byte(m_kept)
      .String(m_cookie)
      .Int64(m_startOffset)
      .Int32(m_hashType)
      .Hash(m_dataHash)
      .Hash(m_sourceHash)
      .Byte(m_latest)
      .Result();
}

}  // namespace QuilletBackup_Client

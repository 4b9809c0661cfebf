/*
 * Asks about one file and reads the list of its stored versions. The WillBackup pair inherits
 * Write and Read unchanged and differs only in its type numbers.
 */
#include "client/protocol/CGetFileStatus.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

int32_t CGetFileStatus::GetType() const { return mtGetFileStatus; }

int CGetFileStatus::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  return CFieldWriter(stream).String(GetTicket()).Path(m_path, m_earlierForm).Result();
}

int32_t CWillBackup::GetType() const { return mtWillBackup; }

int32_t CGetFileStatusResponse::GetType() const { return mtGetFileStatusResponse; }

int CGetFileStatusResponse::Read(Brellix_CppComm::CStreamBase& stream) {
  // Drops the list of an earlier Read, so a failure or a nonzero result leaves GetVersionList
  // returning nullptr.
  m_versions.reset();
  if (int rc = stream.ReadInt32(m_result); rc != 0) return rc;
  if (m_result != rcOk) return 0;
  auto list = std::make_unique<CFileVersionList>();
  if (int rc = ReadVersionList(stream, *list); rc != 0) return rc;
  // Handed over only once complete; a failed read destroys the local list instead.
  m_versions = std::move(list);
  return 0;
}

int32_t CWillBackupResponse::GetType() const { return mtWillBackupResponse; }

}  // namespace QuilletBackup_Client

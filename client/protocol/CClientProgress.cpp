/*
 * Serialises one progress report as a header followed by a single chain of field writes, whose
 * outcome is the return value.
 */
#include "client/protocol/CClientProgress.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

CClientProgress::CClientProgress(std::string ticket, int32_t kind, std::string jobPath, std::string transferId,
                                 std::string text, int64_t done, int64_t total)
    : CTicketMessage(std::move(ticket)),
      m_kind(kind),
      m_jobPath(std::move(jobPath)),
      m_transferId(std::move(transferId)),
      m_text(std::move(text)),
      m_done(done),
      m_total(total) {}

int32_t CClientProgress::GetType() const { return mtClientProgress; }

int CClientProgress::Write(Brellix_CppComm::CStreamBase& stream) {
  // A header that fails ends the message before any field goes out.
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  // Fields carry no names here, so their order and widths are the format: a change must match the
  // layout the class documents. The job path alone goes through Path.
  return CFieldWriter(stream)
      .String(GetTicket())
      .Int32(m_kind)
      .Path(m_jobPath)
      .String(m_transferId)
      .String(m_text)
      .Int64(m_done)
      .Int64(m_total)
      .Result();
}

}  // namespace QuilletBackup_Client

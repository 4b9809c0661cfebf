/*
 * Requests a restore listing and reads its reply, whose bulk goes to the receiver while only the
 * result is kept here. The local file name never enters Write.
 */
#include "client/protocol/CGetListing.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

CGetListing::CGetListing(std::string ticket, std::string path, std::string localFile, int32_t kind,
                         int32_t flag, int32_t includeDeleted, int32_t value)
    : CTicketMessage(std::move(ticket)),
      m_path(std::move(path)),
      m_localFile(std::move(localFile)),
      m_kind(kind),
      m_flag(flag),
      m_includeDeleted(includeDeleted),
      m_value(value) {}

int32_t CGetListing::GetType() const { return mtGetListing; }

int CGetListing::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  // The two flags are held as int32 but go out as one byte each.
  return CFieldWriter(stream)
      .String(GetTicket())
      .Path(m_path)
      .Int32(m_kind)
      .Byte(m_flag)
      .Byte(m_includeDeleted)
      .Int32(m_value)
      .Result();
}

int32_t CGetListingResponse::GetType() const { return mtGetListingResponse; }

int CGetListingResponse::Read(Brellix_CppComm::CStreamBase& stream) {
  // The item comes before the result, so the receiver must consume exactly the item for ReadInt32
  // to start at the right place. If it fails, m_result is not updated.
  if (int rc = ReceiveItem(stream); rc != 0) return rc;
  return stream.ReadInt32(m_result);
}

}  // namespace QuilletBackup_Client

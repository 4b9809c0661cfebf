/*
 * Sends the ticket followed by the client's property bag, or by an empty list when no bag is
 * attached.
 */
#include "client/protocol/CSetClientProperties.h"

#include "client/comm/MessageTypes.h"
#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

int32_t CSetClientProperties::GetType() const { return mtSetClientProperties; }

int CSetClientProperties::Write(Brellix_CppComm::CStreamBase& stream) {
  if (int rc = WriteHeader(stream); rc != 0) return rc;
  CFieldWriter out(stream);
  out.String(GetTicket());
  // The count is still sent without a bag, as the layout requires one after the ticket.
  if (!m_bag) out.Int32(0);
  // Keeps a failed ticket from being followed by the bag, and a missing bag from being
  // dereferenced.
  if (out.Result() != 0 || !m_bag) return out.Result();
  return m_bag->Write(stream);
}

}  // namespace QuilletBackup_Client

// The restore listing: GetListing (1017) and its reply GetListingResponse (1018, with the
// "listing" item).
#pragma once

#include <cstdint>
#include <string>

#include "client/protocol/CItemReplyMessage.h"
#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// GetListing, 1017, version 1. After the header:
//   string ticket | string path ("/" for the whole backup) | int32 kind |
//   byte flag | byte include deleted | int32 value
// The local file that receives the listing is kept for the receiver and not sent.
class CGetListing : public CTicketMessage {
 public:
  CGetListing(std::string ticket, std::string path, std::string localFile, int32_t kind,
              int32_t flag, int32_t includeDeleted, int32_t value);
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;
  const std::string& GetLocalFile() const { return m_localFile; }

 private:
  std::string m_path;
  std::string m_localFile;
  int32_t m_kind;
  int32_t m_flag;
  int32_t m_includeDeleted;
  int32_t m_value;
};

// GetListingResponse, 1018, version 1. After the header:
//   the "listing" item (block-framed, 8192-byte blocks, deflated), read by the receiver |
//   int32 result
class CGetListingResponse : public CItemReplyMessage {
 public:
  using CItemReplyMessage::CItemReplyMessage;
  // -1 at once without a receiver, or when the receiver fails.
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetResult() const { return m_result; }

 private:
  int32_t m_result = 1;
};

}  // namespace QuilletBackup_Client

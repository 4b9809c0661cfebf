// Progress of a job as the client reports it: ClientProgress (1032), no reply.
#pragma once

#include <cstdint>
#include <string>

#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// ClientProgress, 1032, version 1. After the header:
//   string ticket | int32 kind (0 backup, 2 restore) | string job path | string transfer id |
//   string text | int64 done | int64 total
class CClientProgress : public CTicketMessage {
 public:
  CClientProgress(std::string ticket, int32_t kind, std::string jobPath, std::string transferId,
                  std::string text, int64_t done, int64_t total);
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  int32_t m_kind;
  std::string m_jobPath;
  std::string m_transferId;
  std::string m_text;
  int64_t m_done;
  int64_t m_total;
};

}  // namespace QuilletBackup_Client

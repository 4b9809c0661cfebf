// Progress of a job as the server sees it: ServerProgress (1031, unsolicited).
#pragma once

#include <cstdint>
#include <string>

#include "client/comm/CMessage.h"

namespace QuilletBackup_Client {

// ServerProgress, 1031, version 1. After the header:
//   string transfer id | int64 done | int64 total | int32 job type | string job path
class CServerProgress : public Brellix_CppComm::CMessage {
 public:
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  const std::string& GetTransferId() const { return m_transferId; }
  int64_t GetDone() const { return m_done; }
  int64_t GetTotal() const { return m_total; }
  int32_t GetJobType() const { return m_jobType; }
  const std::string& GetJobPath() const { return m_jobPath; }

 private:
  std::string m_transferId;
  int64_t m_done = 0;
  int64_t m_total = 0;
  int32_t m_jobType = 0;
  std::string m_jobPath;
};

}  // namespace QuilletBackup_Client

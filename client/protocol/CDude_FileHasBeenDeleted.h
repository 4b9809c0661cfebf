// Reporting a file that left the backup: Dude_FileHasBeenDeleted (1019) and its reply
// Dude_IHearYou_FileHasBeenDeleted (1020).
#pragma once

#include <cstdint>
#include <string>

#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// Dude_FileHasBeenDeleted, 1019, version 1. After the header:
//   string ticket | string path | byte by rules (1 the rules dropped it, 0 deleted on disk)
// The path goes out in its form, or with earlierPathForm in its earlier form (CLineText).
class CDude_FileHasBeenDeleted : public CTicketMessage {
 public:
  CDude_FileHasBeenDeleted(std::string ticket, std::string path, int32_t byRules, bool earlierPathForm = false)
      : CTicketMessage(std::move(ticket)),
        m_path(std::move(path)),
        m_byRules(byRules),
        m_earlierPathForm(earlierPathForm) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

 private:
  std::string m_path;
  int32_t m_byRules;
  bool m_earlierPathForm;
};

// Dude_IHearYou_FileHasBeenDeleted, 1020, version 1. After the header:
//   int32 result
class CDude_IHearYou_FileHasBeenDeleted : public Brellix_CppComm::CMessage {
 public:
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;
  int32_t GetResult() const { return m_result; }

 private:
  int32_t m_result = 1;
};

}  // namespace QuilletBackup_Client

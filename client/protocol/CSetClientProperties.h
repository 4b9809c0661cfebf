// Reporting the client's properties: SetClientProperties (1026), no reply.
#pragma once

#include <memory>
#include <string>

#include "client/protocol/CPropertyBag.h"
#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// SetClientProperties, 1026, version 1. After the header:
//   string ticket | int32 number of properties (0 without a bag) | for each property:
//   string name | int32 tag | the value (tag 0: byte; 1: int32; 2: string; 3: int64;
//   4: int32 count, then the strings)
class CSetClientProperties : public CTicketMessage {
 public:
  explicit CSetClientProperties(std::string ticket) : CTicketMessage(std::move(ticket)) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  // Attaches the bag to send, replacing any earlier one.
  void SetPropertyBag(std::unique_ptr<CPropertyBag> bag) { m_bag = std::move(bag); }
  CPropertyBag* GetPropertyBag() const { return m_bag.get(); }

 private:
  std::unique_ptr<CPropertyBag> m_bag;
};

}  // namespace QuilletBackup_Client

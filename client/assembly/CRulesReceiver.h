// Reads the "rules" item of an AuthReply3, when the reply names a rules version, through
// inflate into a "qtr" temporary file of the broker's temp folder. The item is read on the
// broker connection's read thread; the broker takes the file once the reply is in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/comm/ItemStreams.h"
#include "client/jobs/CPipelineReceiver.h"

namespace QuilletBackup_Client {

class CTempFileSink;

class CRulesReceiver : public Brellix_CppComm::CItemReceiver {
 public:
  explicit CRulesReceiver(const std::string& tempFolder);
  ~CRulesReceiver() override;

  // Without a rules version in the reply: reads nothing, bytes 0, success. Otherwise reads
  // the whole item; fails when the item is broken, does not inflate completely or inflates
  // to more than the rules file limit.
  int ReceiveItem(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage* message,
                  int64_t& bytes) override;
  // Closes the rules file and lets it outlive the receiver: its path, or "" when no item was
  // read whole.
  std::string DetachRulesFile();

 private:
  std::unique_ptr<CPipelineReceiver> m_receiver;
  CTempFileSink* m_sink = nullptr;  // inside m_receiver's pipeline
  bool m_complete = false;
};

}  // namespace QuilletBackup_Client

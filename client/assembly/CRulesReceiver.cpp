/*
 * Inflates the rules item of an authorisation reply into a temporary file and gives out its path
 * only once the whole item has passed. ReceiveItem sets m_complete at its end, and DetachRulesFile
 * returns an empty path without it.
 */
#include "client/assembly/CRulesReceiver.h"

#include "client/jobs/CFileSink.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/CRequestAuthMessage.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

CRulesReceiver::CRulesReceiver(const std::string& tempFolder) {
  m_receiver = CreateRulesReceiver(tempFolder, m_sink);
}

CRulesReceiver::~CRulesReceiver() = default;

int CRulesReceiver::ReceiveItem(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage* message,
                                int64_t& bytes) {
  bytes = 0;
  auto* reply = dynamic_cast<CAuthReply*>(message);
  if (!reply || !reply->GetAccountInfo() || reply->GetAccountInfo()->m_rulesVersion == 0) return 1;
  if (!m_receiver->ReceiveItem(stream, message, bytes)) {
    tbdprintf(TB_ERROR, "CRulesReceiver::ReceiveItem, rules item refused after %lld bytes\n",
              static_cast<long long>(bytes));
    return 0;
  }
  // A fully read item can still be an incomplete deflate stream, so m_complete waits for Finish.
  if (!m_receiver->GetPipeline()->Finish()) {
    tbdprintf(TB_ERROR, "CRulesReceiver::ReceiveItem, rules item did not inflate completely\n");
    return 0;
  }
  m_complete = true;
  return 1;
}

std::string CRulesReceiver::DetachRulesFile() {
  if (!m_complete || !m_sink) return {};
  m_receiver->GetPipeline()->Close();
  // Until another item is read, a further call returns an empty path.
  m_complete = false;
  return DetachTempFile(*m_sink);
}

}  // namespace QuilletBackup_Client

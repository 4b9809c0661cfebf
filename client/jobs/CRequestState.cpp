/*
 * Carries one request through repeated calls of Step, which sends it if needed and then waits one
 * slice for the reply. Step leaves the messenger's result in m_lastResult, and PendingCode turns
 * that into the owner's code and decides between waiting on and sending again. Every path to a new
 * send goes through Reset, which also drops the waiting handler.
 */
#include "client/jobs/CRequestState.h"

#include "client/comm/CMessenger.h"
#include "client/comm/CommResults.h"
#include "client/jobs/StepRetry.h"
#include "client/protocol/ResultCodes.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

namespace {

// Adds the reference that the returned CRefPtr will release, so the caller keeps its own.
CRefPtr<CMessage> Hold(CMessage* message) {
  if (message) message->AddRef();
  return CRefPtr<CMessage>(message);
}

}  // namespace

void CRequestState::Attach(Brellix_CppComm::CMessenger* messenger) {
  // Must come before the new messenger is stored, since the handlers to drop are with the old one.
  Clear();
  m_messenger = messenger;
}

void CRequestState::Set(CMessage* request, int32_t expectedReplyType, FillCallback fill) {
  Clear();
  m_request = Hold(request);
  m_expectedType = expectedReplyType;
  m_expectsReply = true;
  m_fill = std::move(fill);
}

void CRequestState::SetOneWay(CMessage* request, FillCallback fill) {
  Clear();
  m_request = Hold(request);
  m_expectsReply = false;
  m_fill = std::move(fill);
}

void CRequestState::Clear() {
  // Needs m_request still held to drop its handlers.
  Reset();
  m_request.reset();
  m_fill = nullptr;
  m_lostCount = 0;
  m_expectedType = 0;
  m_expectsReply = true;
}

void CRequestState::Reset() {
  // A reply to the earlier send is of no use any more.
  if (m_messenger && m_request) m_messenger->DropWaitingHandlers(m_request.get());
  m_sent = false;
  m_sendCount = 0;
  m_waitCount = 0;
  m_reply.reset();
}

CMessage* CRequestState::GetExpectedReply() {
  if (m_reply && m_reply->GetType() == m_expectedType) return m_reply.get();
  Reset();
  return nullptr;
}

int32_t CRequestState::PendingCode() {
  // With a limit of 3, time-outs one and two return rcTimedOut; the third counts the send as lost
  // and resets.
  if (m_lastResult == Brellix_CppComm::kMsgTimeout && !(m_sent && m_waitCount >= kWaitsBeforeResend)) {
    return rcTimedOut;
  }
  const int last = m_lastResult;
  if (m_sent) ++m_lostCount;
  Reset();
  return StepCodeOfLostReply(last);
}

bool CRequestState::Step(const SendObserver& observer, const std::string& text) {
  if (!m_messenger || !m_request) return false;
  if (m_sent && m_expectsReply && !m_reply && m_messenger->GetConnectionNumber() != m_sentConnection) {
    tbdprintf(TB_INFO, "CRequestState::Step, connection closed since the send of type: %d, sending again\n",
              m_request->GetType());
    // Reset zeroes the count, so it is put back: the resend after one send makes it 2.
    const int sends = m_sendCount;
    ++m_lostCount;
    Reset();
    m_sendCount = sends;
  }
  if (!m_sent && !m_reply) {
    ++m_sendCount;
    if (m_fill) m_fill(m_request.get());
    m_sentConnection = m_messenger->GetConnectionNumber();
    m_lastResult = m_messenger->SendAsync(m_request.get(), m_expectsReply ? 1 : 0);
    m_sent = m_lastResult == Brellix_CppComm::kMsgOk;
    if (m_sent && observer) observer(text);
  }
  // A successful send falls through to its first wait in the same step.
  if (m_sent && m_expectsReply && !m_reply) {
    ++m_waitCount;
    m_lastResult = Brellix_CppComm::kMsgStreamError;
    m_reply.reset(m_messenger->WaitForReply(m_lastResult, m_request.get(), m_waitMs));
    if (m_lastResult == Brellix_CppComm::kMsgConnectionLost) {
      tbdprintf(TB_INFO, "CRequestState::Step, connection lost before the reply to type: %d came\n",
                m_request->GetType());
    }
  }
  return !m_sent || (m_expectsReply && !m_reply);
}

}  // namespace QuilletBackup_Client

/*
 * Turns a step's result code into a retry action and passes on to the storage object the actions
 * that concern the connection.
 */
#include "client/jobs/StepRetry.h"

#include "client/comm/CommResults.h"
#include "client/jobs/CJobStorage.h"
#include "client/protocol/ResultCodes.h"

namespace QuilletBackup_Client {

StepRetry ClassifyStepRetry(int32_t code, std::initializer_list<int32_t> quiet, StepRetryRule rule) {
  // Comes before the quiet codes, so a ticket code listed there still asks for a new ticket while
  // the rule allows it.
  if (rule.newTicket && IsTicketResult(code)) return StepRetry::kNewTicket;
  if (rule.resync && code == rcUnknownTransfer) return StepRetry::kResync;
  if (code == rcSendFailed) return StepRetry::kAgain;
  for (const int32_t q : quiet) {
    if (code == q) return StepRetry::kAgain;
  }
  return StepRetry::kStorageUnavailable;
}

// The split matters to ClassifyStepRetry: rcSendFailed has its own rung to kAgain, the other codes
// must be listed as quiet to get there.
int32_t StepCodeOfLostReply(int msgResult) {
  switch (msgResult) {
    case Brellix_CppComm::kMsgConnectionLost: return rcSendFailed;
    case Brellix_CppComm::kMsgTimeout:
    case Brellix_CppComm::kMsgWriteFailed: return rcCantConnect;
    default: return rcNetworkError;
  }
}

StepRetry ReportStepRetry(CJobStorage& storage, StepRetry action) {
  if (action == StepRetry::kNewTicket) {
    storage.OnBadTicket();
  } else if (action == StepRetry::kStorageUnavailable) {
    storage.OnStorageUnavailable();
  }
  return action;
}

}  // namespace QuilletBackup_Client

// What a step that runs again does with its result code: one table of codes under the rules
// the backup and restore jobs give their steps.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "client/comm/CommResults.h"
#include "client/jobs/StepRetry.h"
#include "client/protocol/ResultCodes.h"

namespace {

using namespace QuilletBackup_Client;

TEST(StepRetry, ATicketComesFirstThenAnUnknownTransferThenTheQuietCodesAndElseTheServerIsUnavailable) {
  constexpr StepRetry again = StepRetry::kAgain;
  constexpr StepRetry ticket = StepRetry::kNewTicket;
  constexpr StepRetry resync = StepRetry::kResync;
  constexpr StepRetry gone = StepRetry::kStorageUnavailable;
  // Each code under: an upload's start ({TimedOut}), its chunks ({Ok, TimedOut}, resync), a
  // second-generation chunk send ({Ok}, no ticket rung) and a download's step ({Ok, TimedOut,
  // TransferStillStarting}).
  struct Case {
    int32_t code;
    StepRetry start;
    StepRetry chunks;
    StepRetry chunks2;
    StepRetry download;
  };
  const Case cases[] = {
      {rcOk, gone, again, again, again},
      {rcTimedOut, again, again, gone, again},
      {rcTicketExpired, ticket, ticket, gone, ticket},
      {rcTicketUnknown, ticket, ticket, gone, ticket},
      {rcTicketIpMismatch, ticket, ticket, gone, ticket},
      {rcUnknownTransfer, gone, resync, gone, gone},
      {rcTransferStillStarting, gone, gone, gone, again},
      {rcNetworkError, gone, gone, gone, gone},
      {rcCantConnect, gone, gone, gone, gone},
      // A request whose connection ended goes again once it is back, whatever the step.
      {rcSendFailed, again, again, again, again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GetResultCodeName(c.code));
    EXPECT_EQ(c.start, ClassifyStepRetry(c.code, {rcTimedOut}));
    EXPECT_EQ(c.chunks, ClassifyStepRetry(c.code, {rcOk, rcTimedOut}, {.resync = true}));
    EXPECT_EQ(c.chunks2, ClassifyStepRetry(c.code, {rcOk}, {.newTicket = false}));
    EXPECT_EQ(c.download, ClassifyStepRetry(c.code, {rcOk, rcTimedOut, rcTransferStillStarting}));
  }
}

TEST(StepRetry, ARequestWhoseReplyWillNotComeSaysWhetherItsConnectionEndedOrTheServerWasSlow) {
  const std::pair<int, int32_t> cases[] = {
      {Brellix_CppComm::kMsgConnectionLost, rcSendFailed},
      {Brellix_CppComm::kMsgTimeout, rcCantConnect},
      {Brellix_CppComm::kMsgWriteFailed, rcCantConnect},
      {Brellix_CppComm::kMsgStreamError, rcNetworkError},
      {Brellix_CppComm::kMsgWrongReplyType, rcNetworkError},
  };
  for (const auto& [result, code] : cases) {
    SCOPED_TRACE(Brellix_CppComm::MsgResultText(result));
    EXPECT_EQ(code, StepCodeOfLostReply(result));
  }
}

}  // namespace

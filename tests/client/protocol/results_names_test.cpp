#include <gtest/gtest.h>

#include <string>

#include "client/protocol/ResultCodes.h"

using namespace QuilletBackup_Client;

namespace {

TEST(ResultNames, EveryCodeAndItsName) {
  // Codes 5 and 6 lie inside the range but have no name, so they give the same text as a code out
  // of range.
  const char* expected[50] = {
      "Ok", "Unknown", "ClientAlreadyCreated", "NoNewClients", "UnknownUserPassword",
      "???", "???", "Internal", "BadPath", "RootNotAvailable",
      "Native", "TicketExpired", "TicketUnknown", "TicketIpMismatch", "CantConnect",
      "SendFailed", "NetworkError", "Busy", "UnknownTransfer", "TransferCancelled",
      "NotBackingUp", "IOError", "Finished", "FailedRsyncSig", "FailedRsyncDelta",
      "FileNotFound", "UnknownVersion", "RsyncPatchFailed", "MissingCryptoKey", "InvalidEncKey",
      "TimedOut", "ChunkOffsetWrong", "CopyForBackupFailed", "BackupPipelineFailed",
      "FinishOffsetWrong", "FinishBitsInvalid", "SoftwareUpdateRequired", "ClientDisabled",
      "ClientWaitMode", "EmptyRsyncDelta", "ZeroLengthFile", "StorageServerNotAllowing",
      "StorageServerNotResponding", "TransferStillFinishing", "UnknownPCID", "UnknownPassword",
      "PasswordExpired", "DuplicateVersion", "TransferStillStarting", "ShadowCopyNotAllowed",
  };
  for (int32_t code = 0; code < 50; ++code) {
    EXPECT_STREQ(GetResultCodeName(code), expected[code]) << "code " << code;
  }
  // The loop uses bare numbers; this ties an enumerator to its text, at index 48.
  EXPECT_STREQ(GetResultCodeName(rcTransferStillStarting), "TransferStillStarting");
  // 50 and -1 are the nearest values outside the table on either side.
  for (int32_t bad : {50, -1, 1000, INT32_MIN, INT32_MAX}) EXPECT_STREQ(GetResultCodeName(bad), "???");
}

TEST(ResultNames, ClientStatesAndJobTypes) {
  const char* states[] = {"Authorizing", "GettingTicket", "EnteringStorage", "BackingUp",
                          "ShuttingDown", "WaitingForAction"};
  for (int32_t s = 0; s < 6; ++s) EXPECT_STREQ(GetClientStateName(s), states[s]);
  EXPECT_STREQ(GetClientStateName(6), "???");
  EXPECT_STREQ(GetClientStateName(-1), "???");

  const char* types[] = {"FullBackup", "DeltasBackup", "Restore", "ClientInfo"};
  for (int32_t t = 0; t < 4; ++t) EXPECT_STREQ(GetJobTypeName(t), types[t]);
  EXPECT_STREQ(GetJobTypeName(4), "???");
  EXPECT_STREQ(GetJobTypeName(-1), "???");
}

}  // namespace

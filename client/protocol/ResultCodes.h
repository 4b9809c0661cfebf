// The result codes shared by the server protocol, the connection and the jobs, and the
// name tables of result codes, connection states and job types. Thread-safe (immutable).
#pragma once

#include <cstdint>

namespace QuilletBackup_Client {

enum ResultCode : int32_t {
  rcOk = 0,
  rcUnknown = 1,
  rcClientAlreadyCreated = 2,
  rcNoNewClients = 3,
  rcUnknownUserPassword = 4,
  rcInternal = 7,
  rcBadPath = 8,
  rcRootNotAvailable = 9,
  rcNative = 10,
  rcTicketExpired = 11,
  rcTicketUnknown = 12,
  rcTicketIpMismatch = 13,
  rcCantConnect = 14,
  rcSendFailed = 15,
  rcNetworkError = 16,
  rcBusy = 17,
  rcUnknownTransfer = 18,
  rcTransferCancelled = 19,
  rcNotBackingUp = 20,
  rcIOError = 21,
  rcFinished = 22,
  rcFailedRsyncSig = 23,
  rcFailedRsyncDelta = 24,
  rcFileNotFound = 25,
  rcUnknownVersion = 26,
  rcRsyncPatchFailed = 27,
  rcMissingCryptoKey = 28,
  rcInvalidEncKey = 29,
  rcTimedOut = 30,
  rcChunkOffsetWrong = 31,
  rcCopyForBackupFailed = 32,
  rcBackupPipelineFailed = 33,
  rcFinishOffsetWrong = 34,
  rcFinishBitsInvalid = 35,
  rcSoftwareUpdateRequired = 36,
  rcClientDisabled = 37,
  rcClientWaitMode = 38,
  rcEmptyRsyncDelta = 39,
  rcZeroLengthFile = 40,
  rcStorageServerNotAllowing = 41,
  rcStorageServerNotResponding = 42,
  rcTransferStillFinishing = 43,
  rcUnknownPCID = 44,
  rcUnknownPassword = 45,
  rcPasswordExpired = 46,
  rcDuplicateVersion = 47,
  rcTransferStillStarting = 48,
  rcShadowCopyNotAllowed = 49,
};

enum ClientState : int32_t {
  csAuthorizing = 0,
  csGettingTicket = 1,
  csEnteringStorage = 2,
  csBackingUp = 3,
  csShuttingDown = 4,
  csWaitingForAction = 5,
};

enum JobType : int32_t {
  jtFullBackup = 0,
  jtDeltasBackup = 1,
  jtRestore = 2,
  jtClientInfo = 3,
};

// The server refused the ticket (TicketExpired, TicketUnknown, TicketIpMismatch): a new one
// is to be fetched and the request made again.
bool IsTicketResult(int32_t code);

// Each answers "???" for a value its table does not hold.
const char* GetResultCodeName(int32_t code);
const char* GetClientStateName(int32_t state);
const char* GetJobTypeName(int32_t type);

}  // namespace QuilletBackup_Client

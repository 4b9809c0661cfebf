/*
 * Turns the numeric codes of results, connection states and job types into fixed texts, and tells
 * ticket refusals from other results. Each table is indexed by the code itself, so its order has
 * to follow the enum in the header; the three name functions hand their table to one
 * bounds-checked lookup. The texts are string literals, so callers may keep the pointers and free
 * nothing.
 */
#include "client/protocol/ResultCodes.h"

#include <array>
#include <cstddef>

namespace QuilletBackup_Client {

namespace {

// Codes 5 and 6 are not assigned.
constexpr std::array<const char*, 50> kResultNames = {
    "Ok", "Unknown", "ClientAlreadyCreated", "NoNewClients", "UnknownUserPassword",
    nullptr, nullptr, "Internal", "BadPath", "RootNotAvailable",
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

constexpr std::array<const char*, 6> kStateNames = {
    "Authorizing", "GettingTicket", "EnteringStorage", "BackingUp", "ShuttingDown",
    "WaitingForAction",
};

constexpr std::array<const char*, 4> kJobTypeNames = {
    "FullBackup", "DeltasBackup", "Restore", "ClientInfo",
};

template <std::size_t N>
const char* Lookup(const std::array<const char*, N>& table, int32_t value) {
  if (value < 0 || static_cast<size_t>(value) >= N || table[value] == nullptr) return "???";
  return table[value];
}

}  // namespace

const char* GetResultCodeName(int32_t code) { return Lookup(kResultNames, code); }
const char* GetClientStateName(int32_t state) { return Lookup(kStateNames, state); }
const char* GetJobTypeName(int32_t type) { return Lookup(kJobTypeNames, type); }

bool IsTicketResult(int32_t code) {
  return code == rcTicketExpired || code == rcTicketUnknown || code == rcTicketIpMismatch;
}

}  // namespace QuilletBackup_Client

// What a job does with the result code of a step that is to run again (its "more" flag set):
// the one ladder the backup and restore jobs share. Thread-safe: it holds no state.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace QuilletBackup_Client {

class CJobStorage;

enum class StepRetry {
  kAgain,               // the step runs again, nothing else is done
  kNewTicket,           // the server refused the ticket: the connection fetches a new one
  kResync,              // the server no longer knows the transfer: the job starts it again
  kStorageUnavailable,  // the connection is told the storage server is unavailable
};

// Which rungs of the ladder a step has besides its quiet codes.
struct StepRetryRule {
  bool newTicket = true;  // a refused ticket (IsTicketResult) fetches a new one
  bool resync = false;    // rcUnknownTransfer starts the transfer again
};

// The action for code, tried in this order: a refused ticket, an unknown transfer (as rule
// says), a code of quiet or SendFailed (the step only runs again), and the storage server
// unavailable for any other. SendFailed is a request whose connection ended under it: it goes
// again on the next connection, and whoever ended the connection has reported that already.
StepRetry ClassifyStepRetry(int32_t code, std::initializer_list<int32_t> quiet, StepRetryRule rule = {});

// The step code of a request whose reply will not come on this try, from the messaging
// result of its send or wait: SendFailed when its connection ended, CantConnect after a
// time-out or a failed write, NetworkError after any other failure.
int32_t StepCodeOfLostReply(int msgResult);

// Tells storage of action when it asks something of the connection (a new ticket, the server
// unavailable); kAgain and kResync are the job's. Returns action.
StepRetry ReportStepRetry(CJobStorage& storage, StepRetry action);

}  // namespace QuilletBackup_Client

/*
 * Tells the message factory how to build each incoming message from its type number. Two templates
 * produce the creators: one for messages made of plain fields, the other for messages that also
 * carry an item and so need a receiver. Registration pairs each type with one of them. Requests
 * that the client only sends are not registered, as they are never built from a type number here.
 */
#include "client/protocol/MessageCreators.h"

#include "client/comm/CQBMessageFactory.h"
#include "client/comm/MessageTypes.h"
#include "client/protocol/CDude_FileHasBeenDeleted.h"
#include "client/protocol/CEnterStorageMessage.h"
#include "client/protocol/CFinishTransfer.h"
#include "client/protocol/CGetChunk.h"
#include "client/protocol/CGetFileStatus.h"
#include "client/protocol/CGetListing.h"
#include "client/protocol/CGetTicket.h"
#include "client/protocol/CRequestAuthMessage.h"
#include "client/protocol/CServerProgress.h"
#include "client/protocol/CServerToClient.h"
#include "client/protocol/CStartTransfer.h"
#include "client/protocol/CTransferChunk.h"

namespace QuilletBackup_Client {

namespace {

using Brellix_CppComm::CItemReceiver;
using Brellix_CppComm::CMessage;

// Ignores the receiver and ownership arguments, which are there only to fit the common creator
// signature. T needs a default constructor.
template <class T>
CQBMessageFactory::Creator Plain() {
  return [](CItemReceiver*, int) -> CMessage* { return new T(); };
}

// Hands the receiver and its ownership flag to the message, whose Read passes the item on to it. T
// needs a constructor taking both.
template <class T>
CQBMessageFactory::Creator WithItem() {
  // Captures nothing, so one creator can be called for any number of messages. Each call returns a
  // new object that the caller has to take ownership of.
  return [](CItemReceiver* receiver, int owns) -> CMessage* { return new T(receiver, owns); };
}

}  // namespace

// A new incoming message needs a line here, and the template must suit its body: the chunk,
// listing and authorisation replies use WithItem, the rest Plain.
void RegisterMessageCreators(CQBMessageFactory& factory) {
  factory.SetCreator(mtEnterStorageReply, Plain<CEnterStorageReplyMessage>());
  factory.SetCreator(mtStartTransferResponse, Plain<CStartTransferResponse>());
  factory.SetCreator(mtChunk, WithItem<CChunk>());
  factory.SetCreator(mtTransferChunkResponse, Plain<CTransferChunkResponse>());
  factory.SetCreator(mtFinishTransferResponse, Plain<CFinishTransferResponse>());
  factory.SetCreator(mtGetFileStatusResponse, Plain<CGetFileStatusResponse>());
  factory.SetCreator(mtGetListingResponse, WithItem<CGetListingResponse>());
  factory.SetCreator(mtFileHasBeenDeletedReply, Plain<CDude_IHearYou_FileHasBeenDeleted>());
  factory.SetCreator(mtServerToClient, Plain<CServerToClient>());
  factory.SetCreator(mtAuthReply, WithItem<CAuthReply>());
  factory.SetCreator(mtGetTicketReply, Plain<CGetTicketReply>());
  factory.SetCreator(mtServerProgress, Plain<CServerProgress>());
  factory.SetCreator(mtWillBackupResponse, Plain<CWillBackupResponse>());
}

}  // namespace QuilletBackup_Client

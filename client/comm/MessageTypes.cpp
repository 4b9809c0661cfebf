/*
 * Holds one constant row per message type and answers lookups by type number from it. The name and
 * version getters both go through FindMessageType and put a default in place of a missing row, so
 * only a caller of FindMessageType itself has to handle nullptr.
 */
#include "client/comm/MessageTypes.h"

#include <iterator>

namespace QuilletBackup_Client {

namespace {

// Rows are filled by position, in the field order of MessageTypeInfo. The request and the
// direction are set separately: ServerToClient comes in but answers nothing (-1), while ClientAck
// answers a request but goes out.
constexpr MessageTypeInfo kTypes[] = {
    {mtEnterStorage, "EnterStorage", 1, -1, false, nullptr, 0},
    {mtEnterStorageReply, "EnterStorageReply", 1, mtEnterStorage, true, nullptr, 0},
    {mtStartTransfer, "StartTransfer", 2, -1, false, nullptr, 0},
    {mtStartTransferResponse, "StartTransferResponse", 2, mtStartTransfer, true, nullptr, 0},
    {mtTransferChunk, "TransferChunk", 1, -1, false, "chunk", 0},
    {mtGetChunk, "GetChunk", 1, -1, false, nullptr, 0},
    {mtChunk, "Chunk", 1, mtGetChunk, true, "chunk", 0},
    {mtTransferChunkResponse, "TransferChunkResponse", 1, mtTransferChunk, true, nullptr, 0},
    {mtFinishTransfer, "FinishTransfer", 1, -1, false, nullptr, 0},
    {mtFinishTransferResponse, "FinishTransferResponse", 1, mtFinishTransfer, true, nullptr, 0},
    {mtTransferComplete, "TransferComplete", 1, -1, false, nullptr, 0},
    {mtGetFileStatus, "GetFileStatus", 2, -1, false, nullptr, 0},
    {mtGetFileStatusResponse, "GetFileStatusResponse", 2, mtGetFileStatus, true, nullptr, 0},
    {mtGetListing, "GetListing", 1, -1, false, nullptr, 0},
    {mtGetListingResponse, "GetListingResponse", 1, mtGetListing, true, "listing", kListingBlockSize},
    {mtFileHasBeenDeleted, "Dude_FileHasBeenDeleted", 1, -1, false, nullptr, 0},
    {mtFileHasBeenDeletedReply, "Dude_IHearYou_FileHasBeenDeleted", 1, mtFileHasBeenDeleted, true, nullptr, 0},
    {mtServerToClient, "ServerToClient", 1, -1, true, nullptr, 0},
    {mtSetClientProperties, "SetClientProperties", 1, -1, false, nullptr, 0},
    {mtRequestAuth, "RequestAuth3", 1, -1, false, nullptr, 0},
    {mtAuthReply, "AuthReply3", 1, mtRequestAuth, true, "rules", kRulesBlockSize},
    {mtGetTicket, "GetTicket3", 1, -1, false, nullptr, 0},
    {mtGetTicketReply, "GetTicketReply3", 1, mtGetTicket, true, nullptr, 0},
    {mtServerProgress, "ServerProgress", 1, -1, true, nullptr, 0},
    {mtClientProgress, "ClientProgress", 1, -1, false, nullptr, 0},
    {mtWillBackup, "WillBackup", 2, -1, false, nullptr, 0},
    {mtWillBackupResponse, nullptr, 2, mtWillBackup, true, nullptr, 0},
    // The client only sends ClientAck, in answer to a ServerToClient.
    {mtClientAck, nullptr, 1, mtServerToClient, false, nullptr, 0},
};

}  // namespace

// The pointer leads into the static table, so it stays valid and the caller must not free it.
const MessageTypeInfo* FindMessageType(int32_t type) {
  // Each type has one row, so row order does not affect the result. The numbers have a gap: 1022
  // matches no row and ends in nullptr.
  for (const MessageTypeInfo& info : kTypes) {
    if (info.type == type) return &info;
  }
  return nullptr;
}

const char* GetMessageTypeName(int32_t type) {
  const MessageTypeInfo* info = FindMessageType(type);
  return info && info->name ? info->name : "???";
}

int32_t GetMessageTypeVersion(int32_t type) {
  const MessageTypeInfo* info = FindMessageType(type);
  // An unknown type gets 1, just like a known version 1 type, so the result does not show whether
  // the type exists.
  return info ? info->version : 1;
}

}  // namespace QuilletBackup_Client

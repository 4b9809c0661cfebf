// The message types of the server protocol: names for traces, header versions, the request
// each reply answers, and the item that follows some bodies. Immutable; thread-safe.
#pragma once

#include <cstdint>

namespace QuilletBackup_Client {

enum MessageType : int32_t {
  mtEnterStorage = 1004,
  mtEnterStorageReply = 1005,
  mtStartTransfer = 1006,
  mtStartTransferResponse = 1007,
  mtTransferChunk = 1008,
  mtGetChunk = 1009,
  mtChunk = 1010,
  mtTransferChunkResponse = 1011,
  mtFinishTransfer = 1012,
  mtFinishTransferResponse = 1013,
  mtTransferComplete = 1014,
  mtGetFileStatus = 1015,
  mtGetFileStatusResponse = 1016,
  mtGetListing = 1017,
  mtGetListingResponse = 1018,
  mtFileHasBeenDeleted = 1019,
  mtFileHasBeenDeletedReply = 1020,
  mtServerToClient = 1021,
  mtSetClientProperties = 1026,
  mtRequestAuth = 1027,
  mtAuthReply = 1028,
  mtGetTicket = 1029,
  mtGetTicketReply = 1030,
  mtServerProgress = 1031,
  mtClientProgress = 1032,
  mtWillBackup = 1033,
  mtWillBackupResponse = 1034,
  mtClientAck = 1035,
};

// Block size of the block-framed items; the "chunk" item is length-prefixed.
constexpr int32_t kListingBlockSize = 8192;
constexpr int32_t kRulesBlockSize = 4096;

struct MessageTypeInfo {
  int32_t type;
  const char* name;     // nullptr where the type has no name in traces
  int32_t version;      // written in the header
  int32_t requestType;  // the request this type answers, or -1
  bool incoming;        // the client receives this type
  const char* itemName;  // the item after the body, or nullptr
  int32_t itemBlockSize;  // block size of a block-framed item; 0 for a length-prefixed one
};

// The entry of type, or nullptr for a type the protocol does not have.
const MessageTypeInfo* FindMessageType(int32_t type);
// The type's name, "???" for a type without one.
const char* GetMessageTypeName(int32_t type);
// The header version of the type's class: 2 or 1.
int32_t GetMessageTypeVersion(int32_t type);

}  // namespace QuilletBackup_Client

// The peer's side of every broker and storage message body, written from the wire layouts
// with the peer's own codec: readers for what the client sends, builders for what the
// servers answer. Requests are recorded into PeerMessage in field order: bytes and integers
// into numbers, strings into strings, and the item (chunk data, FinishTransfer data) into
// item. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PeerCodec.h"

namespace qb::peer {

class TestPeer;

// Message types, as the wire carries them.
enum PeerType : int32_t {
  kEnterStorage = 1004, kEnterStorageReply, kStartTransfer, kStartTransferResponse,
  kTransferChunk, kGetChunk, kChunk, kTransferChunkResponse, kFinishTransfer,
  kFinishTransferResponse, kTransferComplete, kGetFileStatus, kGetFileStatusResponse,
  kGetListing, kGetListingResponse, kFileHasBeenDeleted, kFileHasBeenDeletedReply,
  kServerToClient, kSetClientProperties = 1026, kRequestAuth, kAuthReply, kGetTicket,
  kGetTicketReply, kServerProgress, kClientProgress, kWillBackup, kWillBackupResponse,
  kClientAck,
};

// The body reader of a type the client sends; an empty function for any other type.
// Notes on the records: StartTransfer's two hashes are recorded as strings (empty for a
// length of 0) after the string fields; SetClientProperties records each name as a string,
// then its tag as a number, then the value (a string value or each listed string as
// strings, a list's count as a number).
BodyReader RequestBodyReader(int32_t type);
// Installs the reader of every type the client sends.
void InstallRequestReaders(TestPeer& peer);

// zlib-format deflate of data, as the listing and rules items carry it.
std::string Deflate(const std::string& data);
std::string Inflate(const std::string& data);

struct PeerEnterStorageReply {
  int32_t result = 0;
  int64_t kept64 = 0;
  int32_t kept32 = 0;
  std::string Encode(int32_t id) const;
};

struct PeerStartTransferResponse {
  int32_t result = 0;
  std::string transferId;
  int64_t dataSize = 0;
  int32_t compression = 0;
  uint8_t kept = 0;
  std::string cookie;
  int64_t startOffset = 0;
  int32_t hashType = 0;
  std::string dataHash;    // its length is the n on the wire
  std::string sourceHash;
  uint8_t latest = 0;
  std::string Encode(int32_t id) const;
};

struct PeerChunk {
  int32_t result = 0;
  std::string transferId;
  int64_t offset = 0;
  std::string data;
  std::string Encode(int32_t id) const;
};

struct PeerTransferChunkResponse {
  int32_t result = 0;
  uint8_t storageUnavailable = 0;
  int64_t echoedStamp = 0;
  std::string transferId;
  int32_t serverTime = 0;
  int64_t expectedOffset = 0;  // on the wire for result 31 only
  std::string Encode(int32_t id) const;
};

struct PeerFinishTransferResponse {
  int32_t result = 0;
  int64_t offset = 0;  // on the wire for result 34 only
  std::string Encode(int32_t id) const;
};

struct PeerVersion {
  std::string owner;
  int64_t size = 0;
  int64_t version = 0;
  int32_t attributes = 0;
  int32_t dataHashType = 2;
  std::string dataHash;  // type 0: its length is the n on the wire
  int64_t lastWriteTime = 0;
  int32_t sourceHashType = 2;
  std::string sourceHash;
};

// GetFileStatusResponse (1016) or WillBackupResponse (1034).
struct PeerFileStatusResponse {
  int32_t type = kGetFileStatusResponse;
  int32_t result = 0;
  uint8_t hasVersions = 0;
  uint8_t kept = 0;
  int32_t kept2 = 2;
  std::vector<PeerVersion> versions;
  std::string Encode(int32_t id) const;
};

// The item (usually Deflate of a listing) goes in 8192-byte blocks before the result.
struct PeerListingResponse {
  std::string listingItem;
  int32_t result = 0;
  std::string Encode(int32_t id) const;
};

struct PeerResultReply {
  int32_t type = kFileHasBeenDeletedReply;
  int32_t result = 0;
  std::string Encode(int32_t id) const;
};

struct PeerServerToClient {
  std::string command;
  std::string Encode(int32_t id) const;
};

struct PeerServerProgress {
  std::string transferId;
  int64_t done = 0;
  int64_t total = 0;
  int32_t jobType = 0;
  std::string jobPath;
  std::string Encode(int32_t id) const;
};

// Fields 2-20 and the rules item go out for results 0 and 38 only; the item only when the
// rules version is not 0.
struct PeerAuthReply {
  int32_t result = 0;
  uint8_t kept1 = 0;
  uint8_t restartFromBeginning = 0;
  int32_t storagePort = 0;
  std::string storageHost;
  std::string ticket;
  int32_t kept2 = 0;
  int64_t kept3 = 0;
  uint8_t reauthField = 0;
  int32_t kept5 = 0;
  int32_t kept6 = 0;
  uint8_t kept7 = 0;
  int32_t firstBound = 0;
  int32_t kept8 = 0;
  int32_t secondBound = 0;
  int32_t newClientVersion = 0;
  std::string updateAddress;
  int32_t updateValue = 0;
  std::string serverMessages;
  int32_t rulesVersion = 0;
  std::string rulesItem;  // the item's bytes (usually Deflate of a rules text)
  std::string Encode(int32_t id) const;
};

// Fields 2-8 go out for results 0 and 38, the ticket for result 0 only.
struct PeerTicketReply {
  int32_t result = 0;
  uint8_t kept = 0;
  uint8_t restartFromBeginning = 0;
  int32_t newClientVersion = 0;
  std::string updateAddress;
  int32_t updateValue = 0;
  uint8_t reauthField = 0;
  std::string serverMessages;
  std::string ticket;
  std::string Encode(int32_t id) const;
};

}  // namespace qb::peer

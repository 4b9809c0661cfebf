/*
 * Translates between wire messages and the test peer's structures. For requests,
 * InstallRequestReaders gives the peer a reader per type, which walks that type's field list in
 * ReadRequest and files each value through a Record into the message's numbers, strings or item.
 * Handlers therefore find a field by its position, and changing a list shifts the positions behind
 * it. For answers, each Encode writes a header through Start and then its fields in wire order,
 * with the result code often deciding which fields follow.
 */
#include "PeerMessages.h"

#include <zlib.h>

#include "TestPeer.h"

namespace qb::peer {

namespace {

constexpr int32_t kListingBlock = 8192;
constexpr int32_t kRulesBlock = 4096;
// 64 MiB (67,108,864 bytes), held in 64 bits so that a length from the wire is compared before it
// is narrowed.
constexpr int64_t kMaxChunkItem = int64_t{64} << 20;

// Reads fields into the record in order.
class Record {
 public:
  Record(PeerReader& reader, PeerMessage& message) : m_reader(reader), m_message(message) {}
  bool B() {
    uint8_t v = 0;
    const bool ok = m_reader.Byte(v);
    return Keep(ok, v);
  }
  // out hands the value back as well, for counts and lengths that decide what is read next.
  bool I32(int32_t* out = nullptr) {
    int32_t v = 0;
    const bool ok = m_reader.Int32(v);
    if (out) *out = v;
    return Keep(ok, v);
  }
  bool I64(int64_t* out = nullptr) {
    int64_t v = 0;
    const bool ok = m_reader.Int64(v);
    if (out) *out = v;
    return Keep(ok, v);
  }
  bool S() {
    std::string v;
    const bool ok = m_reader.String(v);
    m_message.strings.push_back(v);
    return ok;
  }
  // n raw bytes recorded as one string.
  bool Raw(int64_t n) {
    std::string v;
    // The range is checked before the cast, so a negative length never becomes a huge size_t. A
    // length of 4,097 fails without reading and records an empty string.
    const bool ok = n >= 0 && n <= 4096 && m_reader.Bytes(static_cast<size_t>(n), v);
    m_message.strings.push_back(v);
    return ok;
  }
  bool Item() { return m_reader.LengthItem(m_message.item, kMaxChunkItem); }
  // For an item whose length was already read as a field of its own; Item leaves reading the
  // length to the reader.
  bool ItemBytes(int64_t n) {
    return n >= 0 && n <= kMaxChunkItem && m_reader.Bytes(static_cast<size_t>(n), m_message.item);
  }

 private:
  // All widths share one list, so an index counts every numeric field before it. The value is
  // recorded even when the read failed, so after a false result the last entry may not come from
  // the wire.
  bool Keep(bool ok, int64_t v) {
    m_message.numbers.push_back(v);
    return ok;
  }
  PeerReader& m_reader;
  PeerMessage& m_message;
};

// A property is a string, a tag and a value whose form the tag decides. Tag 4 with count 2 and the
// strings a and b adds 4 and 2 to numbers and three strings to strings. An unknown tag fails the
// whole message, as the length of its value cannot be known.
bool ReadProperty(Record& r) {
  int32_t tag = -1;
  if (!r.S() || !r.I32(&tag)) return false;
  switch (tag) {
    case 0: return r.B();
    case 1: return r.I32();
    case 2: return r.S();
    case 3: return r.I64();
    case 4: {
      int32_t count = 0;
      if (!r.I32(&count) || count < 0) return false;
      for (int32_t i = 0; i < count; ++i) {
        if (!r.S()) return false;
      }
      return true;
    }
    default: return false;
  }
}

// The && chains read strictly left to right and stop at the first field that fails.
bool ReadRequest(int32_t type, Record& r) {
  switch (type) {
    case kEnterStorage: return r.S();
    case kStartTransfer: {
      int64_t dataLength = 0, sourceLength = 0;
      // Fifteen numbers and seven strings in all. dataLength is numbers[12] and its bytes are
      // strings[5]; sourceLength is numbers[14] and its bytes are strings[6].
      return r.S() && r.S() && r.I32() && r.S() && r.I64() && r.S() && r.S() && r.I64() && r.I32() &&
             r.I64() && r.I64() && r.I32() && r.I32() && r.I64() && r.B() && r.I64() && r.I32() &&
             r.I64(&dataLength) && r.Raw(dataLength) && r.I32() && r.I64(&sourceLength) && r.Raw(sourceLength);
    }
    case kTransferChunk: return r.S() && r.S() && r.I64() && r.I64() && r.I32() && r.Item();
    case kGetChunk: return r.S() && r.S() && r.I32() && r.I64();
    case kFinishTransfer: {
      int64_t n = 0;
      return r.S() && r.S() && r.B() && r.I32() && r.I64(&n) && r.ItemBytes(n);
    }
    case kTransferComplete:
    case kGetFileStatus:
    case kWillBackup: return r.S() && r.S();
    case kGetListing: return r.S() && r.S() && r.I32() && r.B() && r.B() && r.I32();
    case kFileHasBeenDeleted: return r.S() && r.S() && r.B();
    case kSetClientProperties: {
      int32_t count = 0;
      if (!r.S() || !r.I32(&count) || count < 0) return false;
      for (int32_t i = 0; i < count; ++i) {
        if (!ReadProperty(r)) return false;
      }
      return true;
    }
    case kRequestAuth: return r.S() && r.S() && r.I32() && r.I32() && r.S();
    case kGetTicket: return r.S() && r.S() && r.I32() && r.S();
    case kClientProgress: return r.S() && r.I32() && r.S() && r.S() && r.S() && r.I64() && r.I64();
    case kClientAck: return r.I32() && r.S();
    default: return false;
  }
}

// Must match the cases of ReadRequest: a type only listed here would get a reader that always
// fails, and one only handled there would get none.
constexpr int32_t kRequestTypes[] = {kEnterStorage, kStartTransfer, kTransferChunk, kGetChunk,
                                     kFinishTransfer, kTransferComplete, kGetFileStatus, kGetListing,
                                     kFileHasBeenDeleted, kSetClientProperties, kRequestAuth, kGetTicket,
                                     kClientProgress, kWillBackup, kClientAck};

// Three response types carry version 2 in their header, the rest version 1.
PeerWriter Start(int32_t type, int32_t id) {
  const int32_t version = type == kStartTransferResponse || type == kGetFileStatusResponse ||
                                  type == kWillBackupResponse
                              ? 2
                              : 1;
  PeerWriter w;
  w.Header(type, version, id);
  return w;
}

void WriteHash(PeerWriter& w, int32_t type, const std::string& hash) {
  w.Int32(type);
  // Only type 0 is followed by a length and bytes; for other types a reader must expect the next
  // field at once.
  if (type == 0) w.Int64(static_cast<int64_t>(hash.size())).Bytes(hash);
}

}  // namespace

BodyReader RequestBodyReader(int32_t type) {
  for (int32_t known : kRequestTypes) {
    if (known == type) {
      // The type is captured by value because the reader outlives this call; the Record lives for
      // one message only.
      return [type](PeerReader& reader, PeerMessage& message) {
        Record record(reader, message);
        return ReadRequest(type, record);
      };
    }
  }
  // An empty function, which tests as false, marks a type that is not a request.
  return {};
}

void InstallRequestReaders(TestPeer& peer) {
  for (int32_t type : kRequestTypes) peer.SetBodyReader(type, RequestBodyReader(type));
}

std::string Deflate(const std::string& data) {
  // compressBound gives the worst case, so one compress2 call is enough; size then becomes the
  // real length. An empty return means failure, since even empty data deflates to some bytes.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string Inflate(const std::string& data) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Partial output is dropped unless the stream ended properly. An empty result can thus mean a
  // failure or a stream of empty data.
  return rc == Z_STREAM_END ? out : std::string();
}

std::string PeerEnterStorageReply::Encode(int32_t id) const {
  PeerWriter w = Start(kEnterStorageReply, id);
  w.Int32(result);
  // Result 0 carries both values, 17 only the second, and any other code ends the message after
  // the result.
  if (result == 0) w.Int64(kept64).Int32(kept32);
  if (result == 17) w.Int32(kept32);
  return w.Data();
}

std::string PeerStartTransferResponse::Encode(int32_t id) const {
  PeerWriter w = Start(kStartTransferResponse, id);
  w.Int32(result);
  // Result 48 still names the transfer but carries nothing more. For 0, both hashes are written
  // with their lengths, so an empty one is sent as length 0 rather than left out.
  if (result == 0 || result == 48) w.String(transferId);
  if (result == 0) {
    w.Int64(dataSize).Int32(compression).Byte(kept).String(cookie).Int64(startOffset).Int32(hashType);
    w.Int64(static_cast<int64_t>(dataHash.size())).Bytes(dataHash);
    w.Int64(static_cast<int64_t>(sourceHash.size())).Bytes(sourceHash);
    w.Byte(latest);
  }
  return w.Data();
}

std::string PeerChunk::Encode(int32_t id) const {
  PeerWriter w = Start(kChunk, id);
  w.Int32(result).String(transferId);
  if (result == 0) w.Int64(offset).LengthItem(data);
  return w.Data();
}

std::string PeerTransferChunkResponse::Encode(int32_t id) const {
  PeerWriter w = Start(kTransferChunkResponse, id);
  w.Int32(result).Byte(storageUnavailable).Int64(echoedStamp).String(transferId).Int32(serverTime);
  // Only result 31 adds the expected offset.
  if (result == 31) w.Int64(expectedOffset);
  return w.Data();
}

std::string PeerFinishTransferResponse::Encode(int32_t id) const {
  PeerWriter w = Start(kFinishTransferResponse, id);
  w.Int32(result);
  if (result == 34) w.Int64(offset);
  return w.Data();
}

std::string PeerFileStatusResponse::Encode(int32_t id) const {
  PeerWriter w = Start(type, id);
  w.Int32(result);
  if (result != 0) return w.Data();
  // The count goes ahead of the entries, so the loop must write every version.
  w.Byte(hasVersions).Byte(kept).Int32(static_cast<int32_t>(versions.size())).Int32(kept2);
  for (const PeerVersion& v : versions) {
    w.String(v.owner).Int64(v.size).Int64(v.version).Int32(v.attributes);
    WriteHash(w, v.dataHashType, v.dataHash);
    w.Int64(v.lastWriteTime);
    WriteHash(w, v.sourceHashType, v.sourceHash);
  }
  return w.Data();
}

std::string PeerListingResponse::Encode(int32_t id) const {
  // The listing comes before the result here, unlike in the other answers.
  return Start(kGetListingResponse, id).BlockItem(listingItem, kListingBlock).Int32(result).Data();
}

std::string PeerResultReply::Encode(int32_t id) const { return Start(type, id).Int32(result).Data(); }

std::string PeerServerToClient::Encode(int32_t id) const {
  return Start(kServerToClient, id).String(command).Data();
}

std::string PeerServerProgress::Encode(int32_t id) const {
  return Start(kServerProgress, id).String(transferId).Int64(done).Int64(total).Int32(jobType).String(jobPath).Data();
}

std::string PeerAuthReply::Encode(int32_t id) const {
  PeerWriter w = Start(kAuthReply, id);
  w.Int32(result);
  // Results 0 and 38 carry the full body; others end here.
  if (result != 0 && result != 38) return w.Data();
  w.Byte(kept1).Byte(restartFromBeginning).Int32(storagePort).String(storageHost).String(ticket);
  w.Int32(kept2).Int64(kept3).Byte(reauthField).Int32(kept5).Int32(kept6).Byte(kept7);
  w.Int32(firstBound).Int32(kept8).Int32(secondBound).Int32(newClientVersion).String(updateAddress);
  w.Int32(updateValue).String(serverMessages).Int32(rulesVersion);
  // The rules are left out when their version is 0, so that number tells the reader whether an
  // item follows.
  if (rulesVersion != 0) w.BlockItem(rulesItem, kRulesBlock);
  return w.Data();
}

std::string PeerTicketReply::Encode(int32_t id) const {
  PeerWriter w = Start(kGetTicketReply, id);
  w.Int32(result);
  if (result != 0 && result != 38) return w.Data();
  w.Byte(kept).Byte(restartFromBeginning).Int32(newClientVersion).String(updateAddress).Int32(updateValue);
  w.Byte(reauthField).String(serverMessages);
  // Result 38 has the body but no ticket, whereas PeerAuthReply writes its ticket field for both
  // codes.
  if (result == 0) w.String(ticket);
  return w.Data();
}

}  // namespace qb::peer

// Golden bytes of every message the client receives, written from the wire layouts by hand:
// the client's readers take them apart, and the peer's builders produce exactly them.
#include <gtest/gtest.h>

#include <functional>

#include "support/MemoryStream.h"
#include "PeerCodec.h"
#include "PeerMessages.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/CommResults.h"
#include "client/comm/ItemStreams.h"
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
#include "client/protocol/MessageCreators.h"

namespace {

using namespace QuilletBackup_Client;
using namespace qb::peer;
using Brellix_CppComm::CItemReceiver;
using Brellix_CppComm::CMessage;
using Brellix_CppComm::CStreamBase;
using qb::test::MemoryStream;

// Collects an item's raw bytes in the framing of its message type; the rules item only
// when the reply names a rules version.
class CollectingReceiver : public CItemReceiver {
 public:
  explicit CollectingReceiver(int32_t type) : m_type(type) {}
  // Answers 1 for success and 0 for failure, the reverse of the stream calls it uses, where 0
  // means success. The byte count goes back through the reference and is what the message later
  // reports as GetItemBytes.
  int ReceiveItem(CStreamBase& stream, CMessage* message, int64_t& bytes) override {
    bytes = 0;
    if (m_type == mtChunk) {
      // A chunk's item is framed by one 8-byte length in front of the data, e.g. 0000000000000003
      // 78797a for "xyz", unlike the block framing below.
      int64_t length = 0;
      if (Brellix_CppComm::ReadItemLength(stream, 1 << 20, length) != 0) return 0;
      data.assign(static_cast<size_t>(length), '\0');
      bytes = length;
      return length == 0 || stream.ReadFully(data.size(), data.data()) == 0;
    }
    if (m_type == mtAuthReply) {
      // The reply passes itself in with its fields already read. With rules version 0 no item
      // follows, so the receiver must succeed without touching the stream: the next byte belongs
      // to the next message, such as the ff in kAuth0.
      auto* reply = dynamic_cast<CAuthReply*>(message);
      if (!reply || !reply->GetAccountInfo() || reply->GetAccountInfo()->m_rulesVersion == 0) return 1;
    }
    // Rules and listings come in blocks with a 4-byte length in front: 00000003 616263 is "abc".
    // That short block ends the item with no end mark after it, so the reader needs the full block
    // size, which is chosen by message type.
    Brellix_CppComm::CBlockInstream in(&stream, m_type == mtAuthReply ? kRulesBlockSize : kListingBlockSize);
    char buffer[512];
    int n;
    while ((n = in.Read(buffer, 0, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    bytes = static_cast<int64_t>(data.size());
    // Read gives 0 at the end of the item; any other value that ends the loop is a failure, even
    // if some bytes were already collected.
    return n == 0;
  }
  // Static, because the message gets its receiver from the factory and the test has no handle on
  // it. The block branch appends, so the test must clear this before a read whose content it
  // compares.
  static std::string data;

 private:
  int32_t m_type;
};
std::string CollectingReceiver::data;

class Receivers : public Brellix_CppComm::CReceiverCreator {
 public:
  CItemReceiver* CreateReceiver(int32_t type, int32_t, const char*, int& owns, CMessage*) override {
    owns = 1;
    return new CollectingReceiver(type);
  }
};

// One message in three forms that must agree: the wire bytes in hex including the 12-byte header,
// the same bytes from the peer's builder, and the values the client must read. A new row is picked
// up by both loops over kReplies.
struct ReplyRow {
  const char* name;
  const char* hex;
  std::function<std::string()> peer;  // the peer's builder, id 7 (9 for unsolicited)
  std::function<void(CMessage&)> check;
  size_t trailing = 0;  // bytes after the message that belong to the next one
};

// Strings on the wire have a 2-byte length and no terminator: 000c is 12, the length of the text.
const char kExitService[] = "000c 455849545f53455256494345";  // "EXIT_SERVICE"

// Spells out the log-in reply up to the rules version, e.g. 000001bb is port 443 and 0000003c the
// bound 60. PeerAuth and CheckAuthFields hold the same values, so a change to one field has to be
// made in all three. The rules item, if there is one, is appended by the caller.
std::string AuthFields(const char* result, const char* rulesVersion) {
  return std::string("00000404 00000001 00000007  ") + result +
         "  01  01  000001bb  0001 48  0001 4b  00000002  0000000000000003  01  00000004  00000005"
         "  01  0000003c  00000006  00000078  0000000a  0001 55  00000007  " +
         kExitService + "  " + rulesVersion;
}

PeerAuthReply PeerAuth(int32_t result, int32_t rulesVersion, std::string item) {
  PeerAuthReply r;
  r.result = result;
  r.kept1 = 1;
  r.restartFromBeginning = 1;
  r.storagePort = 443;
  r.storageHost = "H";
  r.ticket = "K";
  r.kept2 = 2;
  r.kept3 = 3;
  r.reauthField = 1;
  r.kept5 = 4;
  r.kept6 = 5;
  r.kept7 = 1;
  r.firstBound = 60;
  r.kept8 = 6;
  r.secondBound = 120;
  r.newClientVersion = 10;
  r.updateAddress = "U";
  r.updateValue = 7;
  r.serverMessages = "EXIT_SERVICE";
  r.rulesVersion = rulesVersion;
  r.rulesItem = std::move(item);
  return r;
}

// Shared by the rows with result 0 and 38, which carry the same fields. The rules version differs
// between them, so it is left to the row.
void CheckAuthFields(CAuthReply& reply, int32_t result) {
  EXPECT_EQ(result, reply.GetResult());
  EXPECT_EQ(443, reply.GetStoragePort());
  EXPECT_EQ("H", reply.GetStorageHost());
  EXPECT_EQ("K", reply.GetTicket());
  EXPECT_EQ("EXIT_SERVICE", reply.GetServerMessages());
  const CAccountInfo* info = reply.GetAccountInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(result, info->m_result);
  EXPECT_EQ(1, info->m_kept1);
  EXPECT_EQ(1, info->m_restartFromBeginning);
  EXPECT_EQ(2, info->m_kept2);
  EXPECT_EQ(3, info->m_kept3);
  EXPECT_EQ(1, info->m_reauthField);
  EXPECT_EQ(4, info->m_kept5);
  EXPECT_EQ(5, info->m_kept6);
  EXPECT_EQ(1, info->m_kept7);
  EXPECT_EQ(60, info->m_firstIntervalBound);
  EXPECT_EQ(6, info->m_kept8);
  EXPECT_EQ(120, info->m_secondIntervalBound);
  EXPECT_EQ(10, info->m_newClientVersion);
  EXPECT_EQ("U", info->m_updateAddress);
  EXPECT_EQ(7, info->m_updateValue);
  // The reply holds the server messages itself, as checked above; the field in the account info
  // isn't filled by reading.
  EXPECT_TRUE(info->m_serverMessages.empty());
}

template <class T>
T& As(CMessage& message) {
  // The reference form of dynamic_cast throws std::bad_cast for a wrong class, so a factory that
  // creates the wrong message fails the test.
  return dynamic_cast<T&>(message);
}

// Both strings must stand before kReplies, which stores their c_str(): objects like these in one
// source file are initialised in order of definition. The closing ff is the first byte of a next
// message and must stay unread.
const std::string kAuth0 = AuthFields("00000000", "00000000") + "  ff";
const std::string kAuth38 = AuthFields("00000026", "00000005") + "  00000003 616263";

// The result decides how far many of these bodies go. EnterStorageReply has an 8-byte and a 4-byte
// number after 0, one 4-byte number after 17 (0x11) and nothing after 4; FinishTransferResponse
// has an offset after 34 (0x22) and none after 43 (0x2b).
const ReplyRow kReplies[] = {
    {"EnterStorageReply 0", "000003ed 00000001 00000007  00000000  0000000000000001  00000002",
     [] { return PeerEnterStorageReply{0, 1, 2}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(0, As<CEnterStorageReplyMessage>(m).GetResult()); }},
    {"EnterStorageReply 17", "000003ed 00000001 00000007  00000011  00000003",
     [] { return PeerEnterStorageReply{17, 0, 3}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(17, As<CEnterStorageReplyMessage>(m).GetResult()); }},
    {"EnterStorageReply 4", "000003ed 00000001 00000007  00000004",
     [] { return PeerEnterStorageReply{4}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(4, As<CEnterStorageReplyMessage>(m).GetResult()); }},
    {"StartTransferResponse 0",
     "000003ef 00000002 00000007  00000000  0001 58  0000000000000100  00000001  00  0001 63"
     "  0000000000000080  00000000  0000000000000004 44332211  0000000000000004 ddccbbaa  01",
     [] {
       PeerStartTransferResponse r{0, "X", 0x100, 1, 0, "c", 0x80, 0, FromHex("44332211"), FromHex("ddccbbaa"), 1};
       return r.Encode(7);
     },
     [](CMessage& m) {
       auto& r = As<CStartTransferResponse>(m);
       EXPECT_EQ(0, r.GetResult());
       EXPECT_EQ("X", r.GetTransferId());
       EXPECT_EQ(0x100, r.GetDataSize());
       EXPECT_EQ(1, r.GetCompression());
       EXPECT_EQ("c", r.GetCookie());
       EXPECT_EQ(0x80, r.GetStartOffset());
       EXPECT_EQ(0, r.GetHashType());
       // Numbers in the message are big-endian, but the hash bytes are turned into a CRC with the
       // lowest byte first: 44 33 22 11 gives 0x11223344.
       EXPECT_EQ(0x11223344u, HashToCrc(r.GetDataHash()));
       EXPECT_EQ(0xAABBCCDDu, HashToCrc(r.GetSourceHash()));
       EXPECT_EQ(1, r.GetLatest());
     }},
    {"StartTransferResponse 0 without hash bytes, a longer source hash",
     "000003ef 00000002 00000007  00000000  0001 58  0000000000000100  00000001  00  0000"
     "  0000000000000000  00000000  0000000000000000  0000000000000006 010203040506  00",
     [] {
       PeerStartTransferResponse r{0, "X", 0x100, 1, 0, "", 0, 0, "", FromHex("010203040506"), 0};
       return r.Encode(7);
     },
     [](CMessage& m) {
       auto& r = As<CStartTransferResponse>(m);
       // A length of 0 means no hash, which reads as CRC 0. From the 6-byte source hash just the
       // first four bytes count: 01 02 03 04 gives 0x04030201.
       EXPECT_EQ(0u, HashToCrc(r.GetDataHash()));
       EXPECT_EQ(0x04030201u, HashToCrc(r.GetSourceHash()));
     }},
    {"StartTransferResponse 48", "000003ef 00000002 00000007  00000030  0001 58",
     [] { return PeerStartTransferResponse{48, "X"}.Encode(7); },
     [](CMessage& m) {
       // After 48 (0x30) the transfer id still follows and the body ends there; after 18 (0x12) in
       // the next row not even the id is sent, so it reads as empty.
       EXPECT_EQ(48, As<CStartTransferResponse>(m).GetResult());
       EXPECT_EQ("X", As<CStartTransferResponse>(m).GetTransferId());
     }},
    {"StartTransferResponse 18", "000003ef 00000002 00000007  00000012",
     [] { return PeerStartTransferResponse{18}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ("", As<CStartTransferResponse>(m).GetTransferId()); }},
    {"Chunk 0", "000003f2 00000001 00000007  00000000  0001 58  0000000000000040  0000000000000003 78797a",
     [] { return PeerChunk{0, "X", 0x40, "xyz"}.Encode(7); },
     [](CMessage& m) {
       auto& r = As<CChunk>(m);
       EXPECT_EQ("X", r.GetTransferId());
       EXPECT_EQ(0x40, r.GetOffset());
       // This count is what the receiver reported. After result 18 in the next row neither offset
       // nor item is on the wire, and it stays 0.
       EXPECT_EQ(3, r.GetItemBytes());
       EXPECT_EQ("xyz", CollectingReceiver::data);
     }},
    {"Chunk 18", "000003f2 00000001 00000007  00000012  0001 58",
     [] { return PeerChunk{18, "X"}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(0, As<CChunk>(m).GetItemBytes()); }},
    {"TransferChunkResponse 0", "000003f3 00000001 00000007  00000000  01  0000000000001234  0001 58  0000000a",
     [] { return PeerTransferChunkResponse{0, 1, 0x1234, "X", 10}.Encode(7); },
     [](CMessage& m) {
       auto& r = As<CTransferChunkResponse>(m);
       EXPECT_EQ(1, r.GetStorageUnavailable());
       EXPECT_EQ(0x1234, r.GetEchoedStamp());
       EXPECT_EQ("X", r.GetTransferId());
       EXPECT_EQ(10, r.GetServerTime());
       // The expected offset is on the wire for result 31 (0x1f), as in the next row; for 0 the
       // body ends at the server time and the value stays 0.
       EXPECT_EQ(0, r.GetExpectedOffset());
     }},
    {"TransferChunkResponse 31",
     "000003f3 00000001 00000007  0000001f  00  0000000000001234  0001 58  0000000a  0000000000008000",
     [] { return PeerTransferChunkResponse{31, 0, 0x1234, "X", 10, 0x8000}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(0x8000, As<CTransferChunkResponse>(m).GetExpectedOffset()); }},
    {"FinishTransferResponse 34", "000003f5 00000001 00000007  00000022  0000000000000100",
     [] { return PeerFinishTransferResponse{34, 0x100}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(0x100, As<CFinishTransferResponse>(m).GetOffset()); }},
    {"FinishTransferResponse 43", "000003f5 00000001 00000007  0000002b",
     [] { return PeerFinishTransferResponse{43}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(43, As<CFinishTransferResponse>(m).GetResult()); }},
    {"GetFileStatusResponse without versions", "000003f8 00000002 00000007  00000000  00  00  00000000  00000002",
     [] { return PeerFileStatusResponse{}.Encode(7); },
     [](CMessage& m) {
       // A reply without versions still gives a list object, an empty one. A null list goes with a
       // reply that ends at its result, as with 25 below.
       CFileVersionList* list = As<CGetFileStatusResponse>(m).GetVersionList();
       ASSERT_NE(nullptr, list);
       EXPECT_EQ(0, list->m_hasVersions);
       EXPECT_EQ(0u, list->GetCount());
     }},
    {"GetFileStatusResponse with one version",
     "000003f8 00000002 00000007  00000000  01  00  00000001  00000002"
     "  0001 75  0000000000000100  0000000000000005  00000020  00000000  0000000000000004 44332211"
     "  0000000000001122  00000002",
     [] {
       PeerFileStatusResponse r;
       r.hasVersions = 1;
       r.versions.push_back({"u", 0x100, 5, 0x20, 0, FromHex("44332211"), 0x1122, 2, ""});
       return r.Encode(7);
     },
     [](CMessage& m) {
       std::unique_ptr<CFileVersionList> list = As<CGetFileStatusResponse>(m).DetachVersionList();
       ASSERT_TRUE(list && list->GetFirst());
       EXPECT_EQ(nullptr, As<CGetFileStatusResponse>(m).GetVersionList());
       EXPECT_EQ(1, list->m_hasVersions);
       EXPECT_EQ("u", list->GetFirst()->m_owner);
       EXPECT_EQ(5, list->GetFirst()->m_version);
       EXPECT_EQ(0x1122, list->GetFirst()->m_lastWriteTime);
       EXPECT_TRUE(list->GetFirst()->DataHashIsCrc(0x11223344));
       // The record's last number, 2, is the source hash type: it reads back as kHashTypeNone, and
       // no source hash follows it.
       EXPECT_EQ(kHashTypeNone, list->GetFirst()->m_sourceHashType);
     }},
    {"WillBackupResponse 25", "0000040a 00000002 00000007  00000019",
     [] { return PeerFileStatusResponse{kWillBackupResponse, 25}.Encode(7); },
     [](CMessage& m) {
       EXPECT_EQ(mtWillBackupResponse, m.GetType());
       EXPECT_EQ(25, As<CGetFileStatusResponse>(m).GetResult());
       EXPECT_EQ(nullptr, As<CGetFileStatusResponse>(m).GetVersionList());
     }},
    {"GetListingResponse", "000003fa 00000001 00000007  00000003 616263  00000000",
     [] { return PeerListingResponse{"abc", 0}.Encode(7); },
     [](CMessage& m) {
       // The result stands behind the item here, so it can be read only once the receiver has
       // consumed the listing exactly to its end; a byte too many or too few would shift the
       // result.
       EXPECT_EQ(0, As<CGetListingResponse>(m).GetResult());
       EXPECT_EQ(3, As<CGetListingResponse>(m).GetItemBytes());
       EXPECT_EQ("abc", CollectingReceiver::data);
     }},
    {"Dude_IHearYou_FileHasBeenDeleted", "000003fc 00000001 00000007  00000000",
     [] { return PeerResultReply{kFileHasBeenDeletedReply, 0}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(0, As<CDude_IHearYou_FileHasBeenDeleted>(m).GetResult()); }},
    {"ServerToClient", "000003fd 00000001 00000009  0004 70696e67",
     [] { return PeerServerToClient{"ping"}.Encode(9); },
     [](CMessage& m) {
       EXPECT_EQ("ping", As<CServerToClient>(m).GetCommand());
       EXPECT_TRUE(As<CServerToClient>(m).IsPing());
     }},
    {"ServerProgress",
     "00000407 00000001 00000009  0001 58  0000000000000005  0000000000000064  00000002  0002 2f61",
     [] { return PeerServerProgress{"X", 5, 100, 2, "/a"}.Encode(9); },
     [](CMessage& m) {
       auto& r = As<CServerProgress>(m);
       EXPECT_EQ("X", r.GetTransferId());
       EXPECT_EQ(5, r.GetDone());
       EXPECT_EQ(100, r.GetTotal());
       EXPECT_EQ(2, r.GetJobType());
       EXPECT_EQ("/a", r.GetJobPath());
     }},
    {"AuthReply3 4", "00000404 00000001 00000007  00000004  ff",
     [] { return PeerAuthReply{4}.Encode(7) + FromHex("ff"); },
     [](CMessage& m) {
       EXPECT_EQ(4, As<CAuthReply>(m).GetResult());
       EXPECT_EQ("", As<CAuthReply>(m).GetTicket());
     },
     1},
    {"AuthReply3 0 without rules", kAuth0.c_str(),
     [] { return PeerAuth(0, 0, "").Encode(7) + FromHex("ff"); },
     [](CMessage& m) {
       CheckAuthFields(As<CAuthReply>(m), 0);
       EXPECT_EQ(0, As<CAuthReply>(m).GetItemBytes());
     },
     1},
    {"AuthReply3 38 with rules", kAuth38.c_str(), [] { return PeerAuth(38, 5, "abc").Encode(7); },
     [](CMessage& m) {
       CheckAuthFields(As<CAuthReply>(m), 38);
       EXPECT_EQ(5, As<CAuthReply>(m).GetAccountInfo()->m_rulesVersion);
       EXPECT_EQ(3, As<CAuthReply>(m).GetItemBytes());
       EXPECT_EQ("abc", CollectingReceiver::data);
       // Detaching comes last, because the checks above read through GetAccountInfo, which is null
       // from here on.
       std::unique_ptr<CAccountInfo> info = As<CAuthReply>(m).DetachAccountInfo();
       EXPECT_TRUE(info);
       EXPECT_EQ(nullptr, As<CAuthReply>(m).GetAccountInfo());
     }},
    {"GetTicketReply3 0",
     "00000406 00000001 00000007  00000000  01  01  0000000a  0001 55  00000007  01"
     "  000c 455849545f53455256494345  0001 4b",
     [] { return PeerTicketReply{0, 1, 1, 10, "U", 7, 1, "EXIT_SERVICE", "K"}.Encode(7); },
     [](CMessage& m) {
       auto& r = As<CGetTicketReply>(m);
       EXPECT_EQ(1, r.GetKept());
       EXPECT_EQ(1, r.GetRestartFromBeginning());
       EXPECT_EQ(10, r.GetNewClientVersion());
       EXPECT_EQ("U", r.GetUpdateAddress());
       EXPECT_EQ(7, r.GetUpdateValue());
       EXPECT_EQ(1, r.GetReauthField());
       EXPECT_EQ("EXIT_SERVICE", r.GetServerMessages());
       // The ticket is the last field and comes with result 0. The row for 38 has the other fields
       // but no ticket, though the peer is given "K", and its ff must stay unread; 11 ends at the
       // result.
       EXPECT_EQ("K", r.GetTicket());
     }},
    {"GetTicketReply3 38",
     "00000406 00000001 00000007  00000026  00  00  00000000  0000  00000000  00  0000  ff",
     [] { return PeerTicketReply{38, 0, 0, 0, "", 0, 0, "", "K"}.Encode(7) + FromHex("ff"); },
     [](CMessage& m) { EXPECT_EQ("", As<CGetTicketReply>(m).GetTicket()); },
     1},
    {"GetTicketReply3 11", "00000406 00000001 00000007  0000000b",
     [] { return PeerTicketReply{11}.Encode(7); },
     [](CMessage& m) { EXPECT_EQ(11, As<CGetTicketReply>(m).GetResult()); }},
};

class ReplyMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the creators the factory makes no message; without the receiver creator, the chunk,
    // listing and rules items would have no receiver and their reads would fail.
    RegisterMessageCreators(m_factory);
    m_factory.SetReceiverCreator(&m_receivers);
  }
  // Reads the header as the messenger does, then the body; nullptr when the read fails.
  CRefPtr<CMessage> ReadAll(MemoryStream& stream) {
    int32_t type = 0, version = 0, id = 0;
    if (stream.ReadInt32(type) || stream.ReadInt32(version) || stream.ReadInt32(id)) return nullptr;
    CRefPtr<CMessage> message(m_factory.CreateMessage(type, version, nullptr));
    if (!message || message->Read(stream) != 0) return nullptr;
    return message;
  }

  Receivers m_receivers;
  CQBMessageFactory m_factory;
};

TEST_F(ReplyMessages, GoldenBytesReadByTheClientAndBuiltByThePeer) {
  for (const ReplyRow& row : kReplies) {
    SCOPED_TRACE(row.name);
    const std::string bytes = FromHex(row.hex);
    EXPECT_EQ(ToHex(bytes), ToHex(row.peer()));
    CollectingReceiver::data.clear();
    MemoryStream stream(bytes);
    CRefPtr<CMessage> message = ReadAll(stream);
    ASSERT_TRUE(message);
    EXPECT_EQ(row.trailing, stream.Left());
    row.check(*message);
  }
}

TEST_F(ReplyMessages, CutBodiesFailAtTheFirstMissingField) {
  for (const ReplyRow& row : kReplies) {
    SCOPED_TRACE(row.name);
    const std::string bytes = FromHex(row.hex);
    // Trailing bytes are left out, since a cut among them would still leave a whole message that
    // reads well.
    const size_t whole = bytes.size() - row.trailing;
    // Every cut inside the body fails; cuts into the header are the messenger's to report.
    for (size_t cut = 12; cut < whole; ++cut) {
      MemoryStream stream(bytes.substr(0, cut));
      // For the 16-byte EnterStorageReply 4 the cuts are 12 to 15, from no body at all to three of
      // the result's four bytes.
      EXPECT_FALSE(ReadAll(stream)) << "cut at " << cut;
    }
  }
}

TEST_F(ReplyMessages, BrokenRecordsAndMissingReceivers) {
  // A version record with hash type 1 fails the read and leaves no list.
  MemoryStream badHash(FromHex("00000000  01  00  00000001  00000002  0001 75  0000000000000100"
                               "  0000000000000005  00000020  00000001"));
  CGetFileStatusResponse status;
  // Read takes the body alone, so the bytes here start at the result, without the 12-byte header
  // that ReadAll takes off first.
  EXPECT_NE(0, status.Read(badHash));
  EXPECT_EQ(nullptr, status.GetVersionList());

  // A zero or negative hash length in a transfer answer means that no hash bytes follow.
  MemoryStream negativeHash(FromHex("00000000  0001 58  0000000000000100  00000001  00  0000  0000000000000080"
                                    "  00000000  ffffffffffffffff  8000000000000000  01"));
  CStartTransferResponse start;
  // The two lengths are -1 and the smallest 64-bit value. Treated like 0, they leave just the
  // final 01, and Left() of 0 with GetLatest() of 1 shows that the fields stayed in step.
  EXPECT_EQ(0, start.Read(negativeHash));
  EXPECT_EQ(0u, negativeHash.Left());
  EXPECT_EQ(128, start.GetStartOffset());
  EXPECT_EQ(1, start.GetLatest());

  // Item-carrying replies without a receiver fail where the item is due.
  MemoryStream listing(FromHex("00000003 616263  00000000"));
  CGetListingResponse noListingReceiver(nullptr, 0);
  EXPECT_EQ(-1, noListingReceiver.Read(listing));
  // All 11 bytes are left: 4 of block length, 3 of text and 4 of result, so the read stopped
  // before touching the item.
  EXPECT_EQ(11u, listing.Left());

  MemoryStream chunk(FromHex("00000000  0001 58  0000000000000040  0000000000000003 78797a"));
  CChunk noChunkReceiver(nullptr, 0);
  EXPECT_EQ(-1, noChunkReceiver.Read(chunk));
  EXPECT_EQ(11u, chunk.Left());

  // substr(12) takes the header off. Rules version 5 makes an item due, which is where the read
  // without a receiver fails.
  MemoryStream auth(FromHex(kAuth38).substr(12));
  CAuthReply noRulesReceiver(nullptr, 0);
  EXPECT_EQ(-1, noRulesReceiver.Read(auth));

  // The version in the header does not change the body's reading.
  MemoryStream oldHeader(FromHex("000003f8 00000001 00000007  00000000  00  00  00000000  00000002"));
  CRefPtr<CMessage> read = ReadAll(oldHeader);
  ASSERT_TRUE(read);
  EXPECT_EQ(2, read->GetVersion());
  EXPECT_EQ(0u, oldHeader.Left());
}

TEST_F(ReplyMessages, OnlyIncomingTypesAreCreated) {
  // Types the factory must refuse even with the creators registered: a null message makes ReadAll
  // fail instead of parsing an unexpected body.
  for (int32_t type : {1004, 1006, 1008, 1009, 1012, 1014, 1015, 1017, 1019, 1026, 1027, 1029, 1032, 1033, 1035}) {
    EXPECT_EQ(nullptr, m_factory.CreateMessage(type, 1, nullptr)) << type;
  }
  for (int32_t type : {1005, 1007, 1010, 1011, 1013, 1016, 1018, 1020, 1021, 1028, 1030, 1031, 1034}) {
    CRefPtr<CMessage> message(m_factory.CreateMessage(type, 1, nullptr));
    ASSERT_TRUE(message) << type;
    EXPECT_EQ(type, message->GetType());
    EXPECT_EQ(GetMessageTypeVersion(type), message->GetVersion());
  }
}

TEST(ServerCommands, PingIsRecognisedInAnyCase) {
  for (const auto& [command, ping] : std::vector<std::pair<std::string, bool>>{
           {"PING", true}, {"ping", true}, {"PiNg", true}, {"PINGS", false}, {"UPLOAD_LOG", false}, {"", false}}) {
    // The body is one length-prefixed string, so the peer's writer makes it without a header. The
    // PINGS row shows that the whole text is compared, not a prefix.
    MemoryStream stream(PeerWriter().String(command).Data());
    CServerToClient message;
    ASSERT_EQ(0, message.Read(stream));
    EXPECT_EQ(ping, message.IsPing()) << command;
  }
}

}  // namespace

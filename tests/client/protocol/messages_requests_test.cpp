// Golden bytes of every message the client sends, written from the wire layouts by hand, and
// the peer's own codec reading the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/MemoryStream.h"
#include "PeerCodec.h"
#include "PeerFileStore.h"
#include "PeerMessages.h"
#include "client/protocol/CClientProgress.h"
#include "client/protocol/CDude_FileHasBeenDeleted.h"
#include "client/protocol/CEnterStorageMessage.h"
#include "client/protocol/CFinishTransfer.h"
#include "client/protocol/CGetChunk.h"
#include "client/protocol/CGetFileStatus.h"
#include "client/protocol/CGetListing.h"
#include "client/protocol/CGetTicket.h"
#include "client/protocol/CRequestAuthMessage.h"
#include "client/protocol/CServerToClient.h"
#include "client/protocol/CSetClientProperties.h"
#include "client/protocol/CStartTransfer.h"
#include "client/protocol/CTransferChunk.h"

namespace {

using namespace QuilletBackup_Client;
using Brellix_CppComm::CMessage;
using Brellix_CppComm::CStreamBase;
using qb::peer::FromHex;
using qb::peer::ToHex;
using qb::test::MemoryStream;

// Writes a length-prefixed item of fixed bytes.
class FixedItem : public Brellix_CppComm::CItemStreamer {
 public:
  // The base's convention is the reverse of the stream's: stream writes return 0 on success, while
  // this expression gives 1 when both writes succeed and 0 when either fails. A failed length
  // write skips the data.
  explicit FixedItem(std::string data) : m_data(std::move(data)) {}
  int StreamItem(CStreamBase& stream) override {
    return stream.WriteInt64(static_cast<int64_t>(m_data.size())) == 0 &&
           stream.WriteBytes(m_data.size(), m_data.data()) == 0;
  }

 private:
  std::string m_data;
};

// Static because the TransferChunk row hands over only its address, which must stay valid until
// the message is written. Its three bytes appear in that row as the int64 length 3 followed by
// 78797a.
FixedItem g_chunkItem("xyz");

// The values differ almost everywhere so that two swapped fields show up in the golden bytes. The
// wire order is not the argument order: 0x20 goes out directly after 0x100, ahead of 0x1122 and 5.
// The CRCs travel lowest byte first, 0x11223344 as 44332211, while the integers around them go
// highest byte first.
CFileVersion UploadVersion() {
  CFileVersion v;
  v.CopyFrom("u", 0x100, 0x1122, 5, 0x20, 1, 0x80, 1);
  v.m_dataHashType = kHashTypeCrc32;
  v.m_dataHash = CrcToHash(0x11223344);
  v.m_sourceHashType = kHashTypeCrc32;
  v.m_sourceHash = CrcToHash(0xAABBCCDD);
  return v;
}

// A restore's description; the record fields must not reach the wire.
CFileVersion RestoreVersion() {
  // Only the 9 of this description shows up in the restore row. The owner "u", 0x100, 0x20, 1,
  // 0x80 and the CRC are set so that a leak of one of them would change the expected zeros and
  // empty strings. The byte that carries m_full for a delta is 01 there, although the last
  // argument here is 0.
  CFileVersion v;
  v.CopyFrom("u", 0x100, 0, 9, 0x20, 1, 0x80, 0);
  v.m_dataHashType = kHashTypeCrc32;
  v.m_dataHash = CrcToHash(0x11223344);
  return v;
}

// The values go in as c, a, e, b, d and are expected on the wire as a to e, so the row also pins
// the sorting by name. The numbers are chosen for their width: 0x101 must shrink to the single
// byte 01, -2 becomes fffffffe, and 1 << 32 needs the upper half of its int64.
std::unique_ptr<CPropertyBag> AllKinds() {
  auto bag = std::make_unique<CPropertyBag>();
  bag->SetAt("c", std::make_unique<CStringProperty>("hi"));
  bag->SetAt("a", std::make_unique<CBoolProperty>(0x101));
  // Built in a lambda called on the spot, because the list needs its two Add calls before
  // ownership passes to the bag.
  bag->SetAt("e", [] {
    auto list = std::make_unique<CStringListProperty>();
    list->Add("x");
    list->Add("yz");
    return list;
  }());
  bag->SetAt("b", std::make_unique<CIntProperty>(-2));
  bag->SetAt("d", std::make_unique<CLongProperty>(int64_t{1} << 32));
  return bag;
}

// One message and its expected bytes. Each call of make allocates a new message, which the caller
// has to take into a CRefPtr. Spaces in hex only separate the fields and are dropped before
// comparing.
struct RequestRow {
  const char* name;
  std::function<CMessage*()> make;
  std::string hex;  // "{stamp}" stands for the 8 bytes of a send stamp
};

// UploadVersion() as StartTransfer sends it: owner to bytes to send, and the fields from the
// zero int64 after full to the end.
const std::string kUploadRecord =
    "  0001 75  0000000000000100  00000020  0000000000001122  0000000000000005  00000003"
    "  00000001  0000000000000080";
// Reads as the zero int64, then for the data hash and the source hash an int32 type, an int64
// length of 4 and the four CRC bytes. This string and kUploadRecord must stay defined above
// kRequests: objects at namespace scope are initialised in order of definition, and the rows
// concatenate both.
const std::string kUploadHashes =
    "  0000000000000000  00000000  0000000000000004  44332211  00000000  0000000000000004  ddccbbaa";

// Each row opens with a 12-byte header of three int32 values: type, version and the id 7 that the
// loop sets. A string is a 16-bit byte count and its bytes, so "/a" is 0002 2f61. Arguments meant
// for the client alone leave no trace: the GetListing row expects nothing of "/tmp/listing".
const RequestRow kRequests[] = {
    {"EnterStorage", [] { return new CEnterStorageMessage("T"); },
     "000003ec 00000001 00000007  0001 54"},
    {"StartTransfer full backup",
     [] { return new CStartTransfer("T", "/a", jtFullBackup, "", 0x10, "", UploadVersion(), 3); },
     "000003ee 00000002 00000007  0001 54  0002 2f61  00000000  0000  0000000000000010  0000" + kUploadRecord +
         "  01" + kUploadHashes},
    {"StartTransfer delta backup of a delta",
     [] {
       // With m_full cleared, a delta job sends 00 in the byte between the record and the hashes,
       // where the full backup row has 01.
       CFileVersion v = UploadVersion();
       v.m_full = 0;
       return new CStartTransfer("T", "/a", jtDeltasBackup, "c", 0, "S", v, 3);
     },
     "000003ee 00000002 00000007  0001 54  0002 2f61  00000001  0001 63  0000000000000000  0001 53" +
         kUploadRecord + "  00" + kUploadHashes},
    {"StartTransfer restore",
     [] { return new CStartTransfer("T", "/a", jtRestore, "c", 0x20, "S", RestoreVersion(), 1); },
     "000003ee 00000002 00000007  0001 54  0002 2f61  00000002  0001 63  0000000000000020  0001 53"
     "  0000  0000000000000000  00000000  0000000000000000  0000000000000009  00000002"
     "  00000000  0000000000000000  01  0000000000000000"
     "  00000000  0000000000000000  00000002  0000000000000000"},
    {"StartTransfer client information",
     [] {
       // m_full is cleared here too, yet the expected byte is 01: for client information the job
       // type decides, not the description.
       CFileVersion v = UploadVersion();
       v.m_full = 0;
       return new CStartTransfer("T", "/a", jtClientInfo, "", 0, "", v, 3);
     },
     "000003ee 00000002 00000007  0001 54  0002 2f61  00000003  0000  0000000000000000  0000" + kUploadRecord +
         "  01" + kUploadHashes},
    {"TransferChunk", [] { return new CTransferChunk("T", "X", 0x40, &g_chunkItem, 25); },
     "000003f0 00000001 00000007  0001 54  0001 58  0000000000000040  {stamp}  00000019"
     "  0000000000000003 78797a"},
    {"GetChunk", [] { return new CGetChunk("T", "X", 32768, 0x40); },
     "000003f1 00000001 00000007  0001 54  0001 58  00008000  0000000000000040"},
    {"FinishTransfer completing",
     [] {
       // crc ends with this lambda, before the message is written, so the expected 44332211
       // depends on the message holding its own copy of the bytes.
       const CFileHash crc = CrcToHash(0x11223344);
       return new CFinishTransfer("T", "X", 0, 0, crc.data(), crc.size());
     },
     "000003f4 00000001 00000007  0001 54  0001 58  00  00000000  0000000000000004  44332211"},
    {"FinishTransfer cancelling", [] { return new CFinishTransfer("T", "X", 1, 0, nullptr, 0); },
     "000003f4 00000001 00000007  0001 54  0001 58  01  00000000  0000000000000000"},
    {"TransferComplete", [] { return new CTransferComplete("T", "X"); },
     "000003f6 00000001 00000007  0001 54  0001 58"},
    {"GetFileStatus", [] { return new CGetFileStatus("T", "/a"); },
     "000003f7 00000002 00000007  0001 54  0002 2f61"},
    {"WillBackup", [] { return new CWillBackup("T", "/a"); },
     "00000409 00000002 00000007  0001 54  0002 2f61"},
    {"GetListing", [] { return new CGetListing("T", "/", "/tmp/listing", 2, 1, 1, 0); },
     "000003f9 00000001 00000007  0001 54  0001 2f  00000002  01  01  00000000"},
    {"Dude_FileHasBeenDeleted", [] { return new CDude_FileHasBeenDeleted("T", "/a", 1); },
     "000003fb 00000001 00000007  0001 54  0002 2f61  01"},
    {"SetClientProperties without a bag", [] { return new CSetClientProperties("T"); },
     "00000402 00000001 00000007  0001 54  00000000"},
    {"SetClientProperties with every kind",
     [] {
       // The count 5 is followed by one entry per value: name, int32 kind, value. The kinds are 0
       // for bool, 1 for int, 2 for string, 3 for long and 4 for a list, which carries its own
       // count before its strings.
       auto* message = new CSetClientProperties("T");
       message->SetPropertyBag(AllKinds());
       return message;
     },
     "00000402 00000001 00000007  0001 54  00000005"
     "  0001 61  00000000  01"
     "  0001 62  00000001  fffffffe"
     "  0001 63  00000002  0002 6869"
     "  0001 64  00000003  0000000100000000"
     "  0001 65  00000004  00000002  0001 78  0002 797a"},
    {"ClientProgress", [] { return new CClientProgress("T", 2, "/a", "X", "t", 5, 100); },
     "00000408 00000001 00000007  0001 54  00000002  0002 2f61  0001 58  0001 74"
     "  0000000000000005  0000000000000064"},
    {"RequestAuth3", [] { return new CRequestAuthMessage("G", "S", 10000077, 3, "L"); },
     "00000403 00000001 00000007  0001 47  0001 53  009896cd  00000003  0001 4c"},
    {"GetTicket3", [] { return new CGetTicket("G", "S", 10000077, "L"); },
     "00000405 00000001 00000007  0001 47  0001 53  009896cd  0001 4c"},
    {"ClientAck", [] { return new CClientAck(1, ""); },
     "0000040b 00000001 00000007  00000001  0000"},
};

std::string StampHex(int64_t stamp) {
  return ToHex(qb::peer::PeerWriter().Int64(stamp).Data());
}

// Every row is checked twice: against the bytes written out by hand, and by letting the peer's
// codec read the message to its end. A failed ASSERT ends the whole loop, so the rows after it are
// not run; a failed EXPECT lets them go on.
TEST(RequestMessages, GoldenBytesAndThePeersReading) {
  for (const RequestRow& row : kRequests) {
    SCOPED_TRACE(row.name);
    CRefPtr<CMessage> message(row.make());
    message->SetId(7);
    MemoryStream stream;
    ASSERT_EQ(0, message->Write(stream));

    std::string expected = row.hex;
    if (auto at = expected.find("{stamp}"); at != std::string::npos) {
      // The cast holds because only the TransferChunk row contains the placeholder. The stamp
      // differs from run to run, so it is taken from the message after the write and put into the
      // expected text.
      const int64_t stamp = static_cast<CTransferChunk*>(message.get())->GetSendStamp();
      EXPECT_GE(stamp, 0);
      // The stamp fills eight bytes on the wire, but its value has to fit in the lower 32 bits.
      EXPECT_LE(stamp, int64_t{0xFFFFFFFF});
      // 7 is the length of "{stamp}". The replacement has to come before FromHex, since the
      // placeholder is not hex.
      expected.replace(at, 7, StampHex(stamp));
    }
    EXPECT_EQ(ToHex(FromHex(expected)), ToHex(stream.Written()));

    const std::string& bytes = stream.Written();
    size_t at = 0;
    // The reader advances at as it consumes bytes. Comparing at with the size at the end therefore
    // shows that the peer's reading left nothing over.
    qb::peer::PeerReader reader = qb::peer::ReaderOver(bytes, at);
    qb::peer::PeerMessage seen;
    ASSERT_TRUE(reader.Int32(seen.type) && reader.Int32(seen.version) && reader.Int32(seen.id));
    EXPECT_EQ(message->GetType(), seen.type);
    auto body = qb::peer::RequestBodyReader(seen.type);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body(reader, seen));
    EXPECT_EQ(bytes.size(), at);
  }
}

// What the peer's own codec reads of a message's body; false when it cannot read it.
bool PeerReading(CMessage& message, qb::peer::PeerMessage& seen) {
  // Skips the 12 header bytes, so seen gets the body's strings and numbers but not type, version
  // or id. The message's type must be one the peer has a body reader for, as the reader is called
  // without a check.
  MemoryStream stream;
  if (message.Write(stream) != 0) return false;
  const std::string bytes = stream.Written().substr(12);
  size_t at = 0;
  qb::peer::PeerReader reader = qb::peer::ReaderOver(bytes, at);
  return qb::peer::RequestBodyReader(message.GetType())(reader, seen);
}

TEST(RequestMessages, PeerRecordsTheFieldsItReads) {
  CRefPtr<CMessage> message(new CStartTransfer("T", "/a", jtFullBackup, "", 0x10, "", UploadVersion(), 3));
  qb::peer::PeerMessage seen;
  ASSERT_TRUE(PeerReading(*message, seen));
  EXPECT_EQ((std::vector<std::string>{"T", "/a", "", "", "u", FromHex("44332211"), FromHex("ddccbbaa")}),
            seen.strings);
  // The numbers come in wire order, with the string fields left out: job type 0, the 0x10, the
  // record from 0x100 to 0x80, the full byte 1, the zero int64, then type 0 and length 4 for each
  // of the two hashes.
  EXPECT_EQ((std::vector<int64_t>{0, 0x10, 0x100, 0x20, 0x1122, 5, 3, 1, 0x80, 1, 0, 0, 4, 0, 4}), seen.numbers);
}

// A path reaches the server in the form its listing holds (the peer's own reading of it):
// "|", CR and LF escaped, "%" where an escape follows it, every other byte as it stands.
// Where a server may still hold a name in the earlier form, every "%" escaped, a restore and
// a deletion notice can name it so.
TEST(RequestMessages, PathsGoToTheServerInTheFormItListsThem) {
  // Holds a case for each rule. The "%" before a space stays, since no escape follows it, while
  // the literal "%0A" must become "%250A" or it would read back as a line feed. The byte e9 is not
  // valid UTF-8 here and must pass unchanged, as must the tab.
  const std::string path = "/d/tab\tcaf\xe9 100% x|y\r\nline %0A";
  const std::string wire = "/d/tab\tcaf\xe9 100% x%7Cy%0D%0Aline %250A";
  const std::string earlier = "/d/tab\tcaf\xe9 100%25 x%7Cy%0D%0Aline %250A";
  ASSERT_EQ(qb::peer::PeerWirePath(path), wire);
  const std::vector<std::function<CMessage*()>> messages = {
      [&] { return new CGetFileStatus("T", path); },
      [&] { return new CWillBackup("T", path); },
      [&] { return new CDude_FileHasBeenDeleted("T", path, 0); },
      [&] { return new CStartTransfer("T", path, jtFullBackup, "", 0, "", UploadVersion(), 3); },
      [&] { return new CStartTransfer("T", path, jtRestore, "c", 0, "S", RestoreVersion(), 1); },
      [&] { return new CGetListing("T", path + "/", "/tmp/listing", 2, 1, 1, 0); },
      [&] { return new CClientProgress("T", 2, path, "X", "t", 5, 100); },
  };
  for (const auto& make : messages) {
    CRefPtr<CMessage> message(make());
    SCOPED_TRACE(message->GetType());
    qb::peer::PeerMessage seen;
    ASSERT_TRUE(PeerReading(*message, seen));
    ASSERT_GE(seen.strings.size(), 2u);
    // The strings start with the ticket, so the path is at index 1 in each of these messages.
    // GetListing was given the path with a slash added, which must come through behind the escaped
    // text.
    const std::string expected = message->GetType() == qb::peer::kGetListing ? wire + "/" : wire;
    EXPECT_EQ(seen.strings.at(1), expected);
    EXPECT_TRUE(qb::peer::IsPeerWirePath(seen.strings.at(1)));
  }
  CRefPtr<CStartTransfer> restore(new CStartTransfer("T", path, jtRestore, "c", 0, "S", RestoreVersion(), 1));
  restore->UseEarlierPathForm();
  CRefPtr<CMessage> deletion(new CDude_FileHasBeenDeleted("T", path, 0, true));
  // The cast gives both elements of the braced list the same pointer type, which its deduction
  // needs; restore is kept as a CStartTransfer because UseEarlierPathForm is called on it.
  for (CMessage* message : {static_cast<CMessage*>(restore.get()), deletion.get()}) {
    qb::peer::PeerMessage seen;
    ASSERT_TRUE(PeerReading(*message, seen));
    EXPECT_EQ(seen.strings.at(1), earlier);
  }
}

TEST(RequestMessages, FailedWritesStopTheMessage) {
  // A write that fails after the header and the ticket stops at the next field.
  CRefPtr<CMessage> message(new CGetChunk("T", "X", 32768, 0x40));
  MemoryStream stream;
  // The header takes 12 bytes and the ticket "T" 3, its 16-bit length and one character. The
  // transfer id is the first write to be refused, which leaves exactly 15 bytes.
  stream.FailWritesAfter(12 + 3);
  EXPECT_NE(0, message->Write(stream));
  EXPECT_EQ(15u, stream.Written().size());

  CTransferChunk noItem("T", "X", 0, nullptr, 0);
  MemoryStream empty;
  EXPECT_EQ(-1, noItem.Write(empty));

  // One byte over the limit. The string is refused before any of it is written, but the header has
  // already gone out, so a caller is left with the start of a message on its stream.
  CEnterStorageMessage tooLong(std::string(Brellix_CppComm::kMaxWireString + 1, 'x'));
  MemoryStream refused;
  EXPECT_EQ(Brellix_CppComm::kStringTooLong, tooLong.Write(refused));
  EXPECT_EQ(12u, refused.Written().size());
}

TEST(RequestMessages, RepliesRefuseToBeWrittenAndRequestsToBeRead) {
  // The four zero bytes give Read something to consume, so its -1 does not come from an empty
  // stream.
  MemoryStream stream(FromHex("00000000"));
  CEnterStorageMessage request("T");
  EXPECT_EQ(-1, request.Read(stream));
  CEnterStorageReplyMessage reply;
  EXPECT_EQ(-1, reply.Write(stream));
  EXPECT_TRUE(stream.Written().empty());
}

}  // namespace

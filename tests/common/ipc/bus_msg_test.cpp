/*
 * Checks the byte form of bus messages, the table of their layouts and the pairing of replies with
 * waiting requests. A second encoder and a second copy of the table stand in the test itself, so
 * an error in the library cannot hide by appearing on both sides of a comparison. Sample messages
 * are built, written out, compared with the expected bytes and read back; malformed bytes go
 * through the same reader and must be refused. The last test passes replies between threads by
 * cookie and needs no pipe.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BusMsgSamples.h"
#include "common/CArchive.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CBusMsg.h"
#include "common/ipc/CSyncBusMsg.h"

using namespace qb::test;

namespace {

// Little-endian encoder of the byte form, written apart from the library's.
struct Golden {
  std::string bytes;
  // Appends the lowest byte first and returns the object so that calls can be chained: 0x0102
  // becomes 02 01 00 00.
  Golden& I32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // The low half goes first, which gives the same eight bytes as one little-endian 64-bit number.
  Golden& I64(uint64_t v) {
    I32(static_cast<uint32_t>(v));
    return I32(static_cast<uint32_t>(v >> 32));
  }
  // Kind 3, then a length that counts the closing zero: "x" gives 3, then 2, then the bytes 78 00.
  Golden& Text(const std::string& s) {
    I32(3).I32(static_cast<uint32_t>(s.size() + 1));
    bytes += s;
    bytes.push_back('\0');
    return *this;
  }
  // The cast keeps the two's complement bits, so -5 is written as kind 1 and then FB FF FF FF.
  Golden& Int(int32_t v) { return I32(1).I32(static_cast<uint32_t>(v)); }
  Golden& Int64(int64_t v) { return I32(2).I64(static_cast<uint64_t>(v)); }
};

std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// The message table as the protocol defines it: type, direction, items in order.
struct Row {
  int32_t type;
  // "CS" marks the one type sent by both sides. The byte test looks at the first letter only, so
  // that type is built with a client's sender id.
  const char* direction;
  std::string items;
};
// Rows are compared with the library's table by position, so their order counts as well as their
// content.
const std::vector<Row> kTable = {
    {1, "C", "si"},
    {2, "S", "ssisis"},
    {3, "C", "s"},
    {4, "CS", "s"},
    {5, "S", "s"},
    {6, "C", "sis"},
    {7, "S", "siii"},
    {8, "C", "ss"},
    {9, "C", "ss"},
    {10, "C", "ss"},
    {11, "C", "ss"},
    {12, "C", "ss"},
    {13, "C", "si"},
    {14, "S", "ss"},
    {15, "C", "ssssI"},
    {16, "C", "ssssI"},
    {17, "C", "s" + Repeat('i', 14) + "I"},
    {18, "C", "s"},
    {19, "S", "s" + Repeat('i', 5) + Repeat('I', 3) + "s" + Repeat('i', 6) + "s" + "i" + "s" + "ii"},
    {20, "C", "s"},
    {21, "S", "siiIIsii"},
    {22, "C", "s"},
    {23, "S", "s" + Repeat('i', 14) + "I"},
    {24, "C", "s"},
    {25, "C", "s"},
    {27, "C", "si"},
    {28, "S", "si"},
    {29, "C", "s"},
    {30, "C", "s"},
    {31, "S", "s"},
    {32, "S", "sis"},
    {33, "C", "s"},
    {34, "S", "s"},
    {35, "C", "sssii"},
    {36, "S", "ssisi"},
    {37, "C", "s"},
    {40, "C", "ss"},
    {41, "S", "ss"},
    {42, "C", "s"},
    {43, "C", "s"},
    {44, "C", "ss"},
    {45, "C", "s"},
    {46, "S", "ss"},
    {47, "S", "ss"},
};

// Returns null when Serialize reports an error, so a caller may dereference the result only for
// bytes known to be well formed; rc, when given, receives the library's result either way.
CRefPtr<CBusMsg> Parse(const std::string& bytes, int* rc = nullptr) {
  CRefPtr<CBusMsg> message(new CBusMsg());
  CArchiveReader archive(bytes);
  int result = message->Serialize(archive);
  if (rc) *rc = result;
  return result == 0 ? std::move(message) : nullptr;
}

TEST(BusMsg, TableHasEveryTypeWithItsItems) {
  const auto& layouts = BusMsgLayouts();
  ASSERT_EQ(layouts.size(), kTable.size());
  for (size_t i = 0; i < kTable.size(); ++i) {
    EXPECT_EQ(layouts[i].type, kTable[i].type);
    EXPECT_STREQ(layouts[i].direction, kTable[i].direction) << kTable[i].type;
    EXPECT_EQ(layouts[i].items, kTable[i].items) << kTable[i].type;
    // Compares addresses: the lookup must return the table's own row, not a copy.
    EXPECT_EQ(FindBusMsgLayout(kTable[i].type), &layouts[i]);
  }
  // 26, 38 and 39 are gaps inside the table; 0, 48 and -1 lie outside its range.
  for (int32_t missing : {0, 26, 38, 39, 48, -1}) EXPECT_EQ(FindBusMsgLayout(missing), nullptr);
}

TEST(BusMsg, GoldenBytesOfEveryTypeRoundTrip) {
  const std::string client = "Global\\WinSta0_Default_QuilletBackupClient_1234";
  for (const Row& row : kTable) {
    const std::string sender = row.direction[0] == 'S' ? "Service" : client;
    Golden golden;
    golden.I32(static_cast<uint32_t>(row.type)).I32(static_cast<uint32_t>(row.items.size()));
    for (size_t i = 0; i < row.items.size(); ++i) {
      const int index = static_cast<int>(i);
      if (i == 0) golden.Text(sender);
      else if (row.items[i] == 's') golden.Text(SampleText(row.type, index));
      else if (row.items[i] == 'i') golden.Int(SampleInt(row.type, index));
      else golden.Int64(SampleInt64(row.type, index));
    }
    CRefPtr<CBusMsg> message = MakeSample(*FindBusMsgLayout(row.type), sender);
    ASSERT_EQ(BytesOf(*message), golden.bytes) << "type " << row.type;

    CRefPtr<CBusMsg> back = Parse(golden.bytes);
    ASSERT_TRUE(back) << row.type;
    EXPECT_EQ(back->GetType(), row.type);
    EXPECT_EQ(back->GetItemCount(), static_cast<int>(row.items.size()));
    EXPECT_EQ(BytesOf(*back), golden.bytes);
    ASSERT_NE(back->GetSenderId(), nullptr);
    EXPECT_EQ(*back->GetSenderId(), sender);
  }
}

TEST(BusMsg, LiteralBytesOfSmallMessages) {
  // The service's keep-alive answer: 24 bytes.
  CRefPtr<CBusMsg> keepAlive(new CBusMsg(MSG_KEEPALIVE));
  keepAlive->AddString(kServiceSenderId);
  // The length is passed because the literal holds zero bytes. It adds up as 4 for the type, 4 for
  // the count, 8 for kind and length, and 8 for "Service" with its zero.
  const std::string expected("\x04\0\0\0\x01\0\0\0\x03\0\0\0\x08\0\0\0Service\0", 24);
  EXPECT_EQ(BytesOf(*keepAlive), expected);

  CRefPtr<CBusMsg> empty(new CBusMsg(7));
  EXPECT_EQ(BytesOf(*empty), std::string("\x07\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(CRefPtr<CBusMsg>(new CBusMsg())->GetType(), -1);

  CRefPtr<CBusMsg> none(new CBusMsg(1));
  // A null text is written as an empty one: length 1 and a single zero, 17 bytes with the message
  // and item headers.
  none->AddString(nullptr);
  EXPECT_EQ(BytesOf(*none), std::string("\x01\0\0\0\x01\0\0\0\x03\0\0\0\x01\0\0\0\0", 17));
  std::string text;
  ASSERT_EQ(Parse(BytesOf(*none))->GetString(0, text), 0);
  EXPECT_EQ(text, "");

  // An empty byte block: kind and a zero length, read back as no block.
  CRefPtr<CBusMsg> block(new CBusMsg(9));
  auto item = std::make_unique<CBusMsgItem>();
  item->SetBytes(nullptr, 0);
  block->AddItem(std::move(item));
  auto bytes = std::make_unique<CBusMsgItem>();
  bytes->SetBytes("\x01\x02\x03", 3);
  block->AddItem(std::move(bytes));
  // Unlike a text, a block's length counts no closing zero: 8 bytes of header, 8 for the empty
  // block and 8 + 3 for the other make 27.
  EXPECT_EQ(BytesOf(*block),
            std::string("\x09\0\0\0\x02\0\0\0\x04\0\0\0\0\0\0\0\x04\0\0\0\x03\0\0\0\x01\x02\x03", 27));
  CRefPtr<CBusMsg> blockBack = Parse(BytesOf(*block));
  const CBusMsgItem* got = nullptr;
  ASSERT_EQ(blockBack->GetItem(0, got), 0);
  EXPECT_EQ(got->GetKind(), kBusItemBytes);
  EXPECT_EQ(got->GetBytes(), nullptr);
  ASSERT_EQ(blockBack->GetItem(1, got), 0);
  ASSERT_NE(got->GetBytes(), nullptr);
  EXPECT_EQ(*got->GetBytes(), "\x01\x02\x03");
}

TEST(BusMsg, ReadingByIndexAndKind) {
  // The table lists type 6 as text, int, text, yet an int64 in the last place is read back: each
  // item carries its own kind, and parsing does not hold it against the table.
  CRefPtr<CBusMsg> m(new CBusMsg(6));
  m->AddString("Grüße 日本");
  m->AddInt(-5);
  // The lowest int64 has only its top bit set, so a mix-up of the two halves or a lost sign would
  // show.
  m->AddInt64(INT64_MIN);
  CRefPtr<CBusMsg> back = Parse(BytesOf(*m));
  std::string text = "untouched";
  int32_t i = 77;
  int64_t l = 77;
  EXPECT_EQ(back->GetString(0, text), 0);
  EXPECT_EQ(text, "Grüße 日本");
  EXPECT_EQ(back->GetInt(1, i), 0);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(back->GetInt64(2, l), 0);
  EXPECT_EQ(l, INT64_MIN);
  // Another kind reads as 0 or "".
  EXPECT_EQ(back->GetInt(0, i), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(back->GetString(1, text), 0);
  EXPECT_EQ(text, "");
  // No item: -1 and the value untouched.
  text = "kept";
  i = 9;
  EXPECT_EQ(back->GetString(3, text), -1);
  EXPECT_EQ(back->GetInt(-1, i), -1);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(i, 9);
  EXPECT_EQ(back->GetLastItem()->GetInt64(), INT64_MIN);
  CRefPtr<CBusMsg> one(new CBusMsg(4));
  one->AddString("a");
  EXPECT_EQ(one->GetString(1, text), -1);
}

TEST(BusMsg, MalformedBytesAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    // True for the two well-formed edge cases at the end: a text of length 1 that is only its
    // zero, and an item of kind 0 with no payload.
    bool ok;
  } cases[] = {
      {"nothing", "", false},
      {"short count", Golden().I32(4).bytes + std::string(2, '\0'), false},
      {"negative count", Golden().I32(4).I32(0xFFFFFFFF).bytes, false},
      {"count past the bytes", Golden().I32(4).I32(1000).I32(0).bytes, false},
      {"unknown kind", Golden().I32(4).I32(1).I32(5).bytes, false},
      {"short int", Golden().I32(4).I32(1).I32(1).bytes + "\x01\x02", false},
      {"short int64", Golden().I32(4).I32(1).I32(2).I32(1).bytes, false},
      {"negative text length", Golden().I32(4).I32(1).I32(3).I32(0x80000000).bytes, false},
      {"text past the bytes", Golden().I32(4).I32(1).I32(3).I32(100).bytes + "abc", false},
      {"negative block length", Golden().I32(4).I32(1).I32(4).I32(0xFFFFFFFB).bytes, false},
      {"block past the bytes", Golden().I32(4).I32(1).I32(4).I32(10).bytes + "ab", false},
      {"second item missing", Golden().I32(4).I32(2).Text("x").bytes, false},
      {"text with an inner zero", Golden().I32(4).I32(1).I32(3).I32(5).bytes + std::string("ab\0c\0", 5), false},
      {"text without its zero", Golden().I32(4).I32(1).I32(3).I32(3).bytes + "abc", false},
      {"text of count 0", Golden().I32(4).I32(1).I32(3).I32(0).bytes, false},
      {"bytes after the items", Golden().I32(4).I32(0).bytes + "zz", false},
      {"bytes after the last item", Golden().I32(4).I32(1).Text("x").bytes + std::string(1, '\0'), false},
      {"empty text", Golden().I32(4).I32(1).I32(3).I32(1).bytes + std::string(1, '\0'), true},
      {"empty item", Golden().I32(4).I32(1).I32(0).bytes, true},
  };
  for (const Case& c : cases) {
    int rc = 0;
    CRefPtr<CBusMsg> m = Parse(c.bytes, &rc);
    EXPECT_EQ(rc == 0, c.ok) << c.what;
  }
}

TEST(SyncBusMsg, ReplyReachesOnlyTheRequestStillWaiting) {
  // The constructor fills item 0 with the sender and item 1 with a new cookie, so strings added
  // later start at item 2.
  CRefPtr<CSyncBusMsg> first(new CSyncBusMsg(MSG_GET_FILE_STATUS, "Global\\x_1"));
  CRefPtr<CSyncBusMsg> second(new CSyncBusMsg(MSG_GET_FILE_STATUS, "Global\\x_1"));
  first->AddString("/home/ann/a.txt");
  std::string id;
  int32_t cookie1 = 0, cookie2 = 0;
  first->GetString(0, id);
  EXPECT_EQ(id, "Global\\x_1");
  ASSERT_EQ(first->GetInt(1, cookie1), 0);
  ASSERT_EQ(second->GetInt(1, cookie2), 0);
  EXPECT_NE(cookie1, cookie2);
  ASSERT_NE(first->GetCookie(), nullptr);
  EXPECT_EQ(first->GetCookie()->GetId(), cookie1);

  auto reply = [](int32_t cookie, int32_t status) {
    CRefPtr<CBusMsg> r(new CBusMsg(MSG_FILE_STATUS));
    r->AddString(kServiceSenderId);
    r->AddInt(cookie);
    r->AddInt(status);
    r->AddInt(0);
    return r;
  };
  // A reply delivered from another thread while the owner waits.
  std::thread service([&] {
    // This may run before or after the wait below begins; the reply must be accepted in both
    // orders.
    CRefPtr<CBusMsg> r = reply(cookie2, 2);
    EXPECT_TRUE(CSyncBusMsg::DeliverReply(r.get()));
  });
  CRefPtr<CBusMsg> got = second->GetCookie()->WaitForReply(5000);
  service.join();
  ASSERT_TRUE(got);
  int32_t status = 0;
  got->GetInt(2, status);
  EXPECT_EQ(status, 2);

  // The wait has ended: a second reply to it, and one to an unknown cookie, are dropped.
  EXPECT_FALSE(CSyncBusMsg::DeliverReply(reply(cookie2, 3).get()));
  EXPECT_FALSE(CSyncBusMsg::DeliverReply(reply(cookie1 + cookie2 + 1000, 3).get()));
  // A wait that times out leaves a late reply nowhere to go.
  EXPECT_FALSE(first->GetCookie()->WaitForReply(10));
  EXPECT_FALSE(CSyncBusMsg::DeliverReply(reply(cookie1, 1).get()));

  CRefPtr<CSyncBusMsg> third(new CSyncBusMsg(MSG_GET_FILE_STATUS, "Global\\x_1"));
  int32_t cookie3 = 0;
  third->GetInt(1, cookie3);
  // With the request released its cookie no longer counts as waiting, so a reply that names it
  // finds no taker.
  third.reset();
  EXPECT_FALSE(CSyncBusMsg::DeliverReply(reply(cookie3, 1).get()));
  // A reply without an int cookie is not a reply.
  CRefPtr<CBusMsg> bad(new CBusMsg(MSG_FILE_STATUS));
  bad->AddString(kServiceSenderId);
  bad->AddString("1");
  EXPECT_FALSE(CSyncBusMsg::DeliverReply(bad.get()));
}

}  // namespace

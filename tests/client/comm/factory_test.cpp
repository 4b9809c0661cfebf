// The message type table, the factory's choices and the message id counter.
#include <gtest/gtest.h>

#include <climits>

#include "client/comm/CMessage.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/MessageTypes.h"

namespace {

using namespace QuilletBackup_Client;
using Brellix_CppComm::CItemReceiver;
using Brellix_CppComm::CMessage;
using Brellix_CppComm::CMessageIdCounter;
using Brellix_CppComm::CReceiverCreator;
using Brellix_CppComm::CStreamBase;

TEST(MessageTypes, NamesVersionsAndRequestTypes) {
  struct Row {
    int32_t type;
    const char* name;
    int32_t version;
    // The type this one is the reply to, or -1 for a message that answers nothing.
    int32_t requestType;
  } rows[] = {
      {1004, "EnterStorage", 1, -1},
      {1005, "EnterStorageReply", 1, 1004},
      {1006, "StartTransfer", 2, -1},
      {1007, "StartTransferResponse", 2, 1006},
      {1008, "TransferChunk", 1, -1},
      {1009, "GetChunk", 1, -1},
      {1010, "Chunk", 1, 1009},
      {1011, "TransferChunkResponse", 1, 1008},
      {1012, "FinishTransfer", 1, -1},
      {1013, "FinishTransferResponse", 1, 1012},
      {1014, "TransferComplete", 1, -1},
      {1015, "GetFileStatus", 2, -1},
      {1016, "GetFileStatusResponse", 2, 1015},
      {1017, "GetListing", 1, -1},
      {1018, "GetListingResponse", 1, 1017},
      {1019, "Dude_FileHasBeenDeleted", 1, -1},
      {1020, "Dude_IHearYou_FileHasBeenDeleted", 1, 1019},
      {1021, "ServerToClient", 1, -1},
      {1022, "???", 1, -1},
      {1025, "???", 1, -1},
      {1026, "SetClientProperties", 1, -1},
      {1027, "RequestAuth3", 1, -1},
      {1028, "AuthReply3", 1, 1027},
      {1029, "GetTicket3", 1, -1},
      {1030, "GetTicketReply3", 1, 1029},
      {1031, "ServerProgress", 1, -1},
      {1032, "ClientProgress", 1, -1},
      {1033, "WillBackup", 2, -1},
      {1034, "???", 2, 1033},
      {1035, "???", 1, 1021},
      {1003, "???", 1, -1},
      {1036, "???", 1, -1},
  };
  CQBMessageFactory factory;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_STREQ(row.name, GetMessageTypeName(row.type));
    EXPECT_EQ(row.version, GetMessageTypeVersion(row.type));
    EXPECT_EQ(row.requestType, factory.GetRequestType(row.type));
  }
}

// Keeps what the factory passed to its creator, so that the test can look at the receiver and the
// ownership flag afterwards.
class Probe : public CMessage {
 public:
  Probe(int32_t type, CItemReceiver* receiver, int owns) : m_type(type), receiver(receiver), owns(owns) {}
  // Follows the flag it was given: a receiver marked as owned goes with the message, which brings
  // CountedReceiver::live back to 0 once the messages are released.
  ~Probe() override {
    if (owns) delete receiver;
  }
  int32_t GetType() const override { return m_type; }
  int32_t m_type;
  CItemReceiver* receiver;
  int owns;
};

class CountedReceiver : public CItemReceiver {
 public:
  // Receivers that exist right now; above 0 at the end of a step means that one was leaked.
  static inline int live = 0;
  CountedReceiver() { ++live; }
  ~CountedReceiver() override { --live; }
  int ReceiveItem(CStreamBase&, CMessage*, int64_t&) override { return 1; }
};

class Creator : public CReceiverCreator {
 public:
  // Sets owns even when it returns null, which it does for a 1018 without a request. That makes
  // one message with an item but no receiver, while a 1010 with its request gets one.
  CItemReceiver* CreateReceiver(int32_t type, int32_t, const char* itemName, int& owns, CMessage* request) override {
    asked.push_back(std::to_string(type) + ":" + itemName);
    requests.push_back(request);
    owns = 1;
    return type == 1018 && !request ? nullptr : new CountedReceiver();
  }
  std::vector<std::string> asked;
  std::vector<CMessage*> requests;
};

TEST(MessageFactory, CreatesOnlyIncomingTypesWithTheirItemReceivers) {
  CQBMessageFactory factory;
  // Types that only go out (1004, 1027, 1035) and types without a name or entry (1022, 999) can
  // neither be given a class nor be made.
  for (int32_t type : {1004, 1027, 1035, 1022, 999}) {
    EXPECT_FALSE(factory.SetCreator(type, [type](CItemReceiver*, int) { return new Probe(type, nullptr, 0); }))
        << type;
    EXPECT_EQ(nullptr, factory.CreateMessage(type, 1, nullptr)) << type;
  }
  for (int32_t type : {1005, 1010, 1018, 1028, 1034}) {
    EXPECT_TRUE(factory.SetCreator(type, [type](CItemReceiver* r, int owns) { return new Probe(type, r, owns); }));
  }
  EXPECT_EQ(nullptr, factory.CreateMessage(1007, 2, nullptr));  // no class plugged in
  // Types with an item need the receiver creator.
  EXPECT_EQ(nullptr, factory.CreateMessage(1010, 1, nullptr));

  Creator creator;
  factory.SetReceiverCreator(&creator);
  // Lives on the stack and is never released; the factory only hands its address on to the
  // receiver creator.
  Probe request(1009, nullptr, 0);
  auto* chunk = static_cast<Probe*>(factory.CreateMessage(1010, 1, &request));
  auto* listing = static_cast<Probe*>(factory.CreateMessage(1018, 1, nullptr));
  auto* plain = static_cast<Probe*>(factory.CreateMessage(1005, 1, nullptr));
  ASSERT_TRUE(chunk && listing && plain);
  // Two entries for three messages: 1005 carries no item, so the receiver creator is not asked
  // about it.
  EXPECT_EQ((std::vector<CMessage*>{&request, nullptr}), creator.requests);
  EXPECT_NE(nullptr, chunk->receiver);
  EXPECT_EQ(1, chunk->owns);
  EXPECT_EQ(nullptr, listing->receiver);  // the message is still made; its read will fail
  EXPECT_EQ(nullptr, plain->receiver);
  EXPECT_EQ((std::vector<std::string>{"1010:chunk", "1018:listing"}), creator.asked);
  chunk->Release();
  listing->Release();
  plain->Release();
  EXPECT_EQ(0, CountedReceiver::live);

  // A creator that makes nothing leaves no owned receiver behind.
  factory.SetCreator(1028, [](CItemReceiver*, int) { return nullptr; });
  // Creator would return a CountedReceiver marked as owned for this type, so if one was made,
  // nobody but the factory is left to delete it.
  EXPECT_EQ(nullptr, factory.CreateMessage(1028, 1, nullptr));
  EXPECT_EQ(0, CountedReceiver::live);
}

TEST(MessageIds, StartAtOneAndWrapToOne) {
  CMessageIdCounter fresh;
  EXPECT_EQ(1, fresh.Next());
  EXPECT_EQ(2, fresh.Next());
  // Takes the last id given out: the next one is INT_MAX, and the one after it is 1, not an
  // overflow to a negative number or 0.
  CMessageIdCounter nearEnd(INT_MAX - 1);
  EXPECT_EQ(INT_MAX, nearEnd.Next());
  EXPECT_EQ(1, nearEnd.Next());
  // This counter is shared by the whole process, so its value depends on what drew ids before;
  // only its sign can be checked.
  EXPECT_GT(CMessage::NextId(), 0);
}

}  // namespace

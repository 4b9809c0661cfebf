// The backup-client facade: its fixed answers while a component is missing, what it hands on
// to the components, its pause flag and the routing of incoming items.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/assembly/CBackupClient.h"
#include "client/assembly/CBackupClientStateMgr.h"
#include "client/assembly/CBroker.h"
#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"

namespace {

using namespace QuilletBackup_Client;
using Brellix_CppComm::CItemReceiver;
using Brellix_CppComm::CMessage;
using Brellix_CppComm::CStreamBase;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Stands in for the storage component. The fixture wraps it in NiceMock, so a call to a method
// without an expectation passes quietly and gives a default value such as 0 or nullptr, while a
// call to a method that has expectations, none of which match the arguments, fails the test.
class MockStorage : public CStorage {
 public:
  MOCK_METHOD(CItemReceiver*, CreateReceiver, (int32_t, int32_t, const char*, int&, CMessage*), (override));
  MOCK_METHOD(int, ReceiveItem, (CStreamBase&, CMessage*, int64_t&), (override));
  MOCK_METHOD(int, Start, (int), (override));
  MOCK_METHOD(int32_t, Enter, (), (override));
  MOCK_METHOD(void, Leave, (), (override));
  MOCK_METHOD(int32_t, GetFileStatus, (const std::string&, std::unique_ptr<CFileVersionList>&, bool), (override));
  MOCK_METHOD(void, BackupThisFile, (GUID&, const std::string&, int, int, int, int, int64_t), (override));
  MOCK_METHOD(void, RestoreThisFile,
              (GUID&, const std::string&, const std::string&, int, const CRestoreVersion&, const CRestoreOwner&,
               int32_t),
              (override));
  MOCK_METHOD(void, UploadClientInfo, (GUID&, const std::string&, int), (override));
  MOCK_METHOD(int32_t, GetListing, (const std::string&, const std::string&, int32_t, int, int, int32_t),
              (override));
  MOCK_METHOD(int32_t, Dude_FileHasBeenDeleted, (const std::string&, int32_t), (override));
  MOCK_METHOD(int, FailAllJobs, (), (override));
  MOCK_METHOD(int, CancelAllJobs, (), (override));
  MOCK_METHOD(int, CancelAllBackupJobs, (), (override));
  MOCK_METHOD(int, CancelAllRestoreJobs, (), (override));
  MOCK_METHOD(int, CancelCurrentJob, (), (override));
  MOCK_METHOD(int, CancelJob, (const std::string&), (override));
  MOCK_METHOD(int, CancelJob, (const GUID&), (override));
  MOCK_METHOD(CBackupClient*, GetClient, (), (override));
  MOCK_METHOD(int32_t, GetJobCount, (), (override));
  MOCK_METHOD(int, IsBackupQueued, (const std::string&), (override));
  MOCK_METHOD(int, IsRestoreQueued, (const std::string&), (override));
  MOCK_METHOD(int, GetJobProgress, (const std::string&, std::string&, int64_t&, int64_t&), (override));
  MOCK_METHOD(void, OnAccountInfo, (CAccountInfo*, int32_t), (override));
  MOCK_METHOD(int32_t, SetClientProperties, (std::unique_ptr<CPropertyBag>), (override));
  MOCK_METHOD(void, PauseBackup, (), (override));
  MOCK_METHOD(void, ResumeBackup, (), (override));
  MOCK_METHOD(void, SendClientAck, (int32_t, const std::string&, int32_t), (override));
};

class MockStateMgr : public CBackupClientStateMgr {
 public:
  MOCK_METHOD(CBackupClient*, GetClient, (), (override));
  MOCK_METHOD(int, Start, (int), (override));
  MOCK_METHOD(bool, Stop, (), (override));
  MOCK_METHOD(void, CancelRequests, (), (override));
  MOCK_METHOD(int32_t, GetState, (), (override));
  MOCK_METHOD(CEventSourceBase*, GetStateEvents, (), (override));
  MOCK_METHOD(void, OnBadTicket, (), (override));
  MOCK_METHOD(void, OnStorageUnavailable, (), (override));
  MOCK_METHOD(void, ForceReAuth, (), (override));
};

class MockBroker : public CBroker {
 public:
  MOCK_METHOD(CItemReceiver*, CreateReceiver, (int32_t, int32_t, const char*, int&, CMessage*), (override));
  MOCK_METHOD(int32_t, Authorize, (), (override));
  MOCK_METHOD(int32_t, RefreshTicket, (), (override));
  MOCK_METHOD(std::string, GetTicket, (), (override));
  MOCK_METHOD(int64_t, GetAuthTime, (), (override));
  MOCK_METHOD(int64_t, GetTicketTime, (), (override));
  MOCK_METHOD(CAccountInfo*, GetAccountInfo, (), (override));
};

// Gives an id with every byte 0xAB, so that a later comparison with the all-zero GUID{} can hold
// only if the facade itself wrote to the id.
GUID Filled() {
  GUID id;
  id.fill(0xAB);
  return id;
}

// SetComponents isn't called here, so the facade has no broker, storage or state manager, and the
// host is null as well. Each call must give its fixed answer without following a null component.
TEST(ClientFacade, AnswersFixedValuesWithoutComponents) {
  CBackupClient client(nullptr);
  EXPECT_EQ(0, client.Start(0));
  EXPECT_EQ(csAuthorizing, client.GetState());
  EXPECT_EQ(nullptr, client.GetStateEvents());
  std::unique_ptr<CFileVersionList> versions;
  EXPECT_EQ(rcInternal, client.GetFileStatus("/a", versions));
  EXPECT_EQ(rcInternal, client.FileDeleted("/a"));
  EXPECT_EQ(rcInternal, client.FileDeletedFromDisk("/a"));
  EXPECT_EQ(rcInternal, client.GetListing("/", "/tmp/l", 1, 1, 0, 0));
  EXPECT_EQ(rcInternal, client.SetClientProperties(std::make_unique<CPropertyBag>()));
  // The cancel calls answer 1 here, not rcInternal, so a caller can't tell from the return value
  // that there was no storage to cancel in.
  EXPECT_EQ(1, client.CancelJobOfPath("/a"));
  EXPECT_EQ(1, client.CancelJob(Filled()));
  EXPECT_EQ(1, client.CancelCurrentJob());
  EXPECT_EQ(1, client.CancelAllRestoreJobs());
  EXPECT_EQ(0, client.GetJobCount());
  EXPECT_EQ(0, client.IsBackupQueued("/a"));
  EXPECT_EQ(0, client.IsRestoreQueued("/a"));
  std::string path;
  int64_t done = 0;
  int64_t total = 0;
  EXPECT_EQ(0, client.GetJobProgress("id", path, done, total));
  // The id goes in by reference and non-zero. Without a storage the facade clears it, so the
  // caller isn't left with a stale id; it is refilled before each of the next two calls, since the
  // previous one left it zero.
  GUID id = Filled();
  client.BackupThisFile(id, "/a", 1, 1, 0, 0);
  EXPECT_EQ(GUID{}, id);
  id = Filled();
  client.RestoreThisFile(id, "/a", "/b", 0, CRestoreVersion{});
  EXPECT_EQ(GUID{}, id);
  id = Filled();
  client.UploadClientInfo(id, "/a", 0);
  EXPECT_EQ(GUID{}, id);
  // Pausing needs a storage: the flag stays 0 here, whereas the same call with a storage connected
  // sets it to 1.
  client.PauseBackup();
  EXPECT_EQ(0, client.IsPaused());
  // Starts at 1 so that the 0 below proves the facade resets it; with a null receiver there is
  // nothing for the caller to own.
  int owns = 1;
  EXPECT_EQ(nullptr, client.CreateReceiver(mtChunk, 1, "chunk", owns, nullptr));
  EXPECT_EQ(0, owns);
  client.Stop();
  client.ForceReAuth();
  client.FailAllJobs();
  client.AckServerCommand(0, "Generic Ack", 7);
}

class ClientFacadeWithComponents : public ::testing::Test {
 protected:
  void SetUp() override { m_client.SetComponents(&m_broker, &m_storage, &m_stateMgr); }

  NiceMock<MockStorage> m_storage;
  NiceMock<MockStateMgr> m_stateMgr;
  NiceMock<MockBroker> m_broker;
  // Declared last, so it is destroyed first and the mocks it points to are still alive in its
  // destructor.
  CBackupClient m_client{nullptr};
};

TEST_F(ClientFacadeWithComponents, PauseAndResumeReachTheStorageOncePerChange) {
  EXPECT_CALL(m_storage, PauseBackup()).Times(1);
  EXPECT_CALL(m_storage, ResumeBackup()).Times(1);
  // Not paused yet, so this resume must stop at the flag. Of the five calls, only the first pause
  // (0 to 1) and the first resume after it (1 to 0) change the flag and reach the storage; a
  // repeat that got through would break Times(1).
  m_client.ResumeBackup();
  m_client.PauseBackup();
  m_client.PauseBackup();
  EXPECT_EQ(1, m_client.IsPaused());
  m_client.ResumeBackup();
  m_client.ResumeBackup();
  EXPECT_EQ(0, m_client.IsPaused());
}

TEST_F(ClientFacadeWithComponents, StartKeepsThePausedFlagAndFileStatusNeedsBackingUp) {
  // Start passes its argument on and returns the state manager's answer; the argument 1 also
  // becomes the paused flag, with no call to PauseBackup by the test.
  EXPECT_CALL(m_stateMgr, Start(1)).WillOnce(Return(1));
  EXPECT_EQ(1, m_client.Start(1));
  EXPECT_EQ(1, m_client.IsPaused());

  std::unique_ptr<CFileVersionList> versions;
  // The first query sees csEnteringStorage and ends in rcNotBackingUp without asking the storage;
  // the second sees csBackingUp and goes through. Each query may read the state once, as a third
  // GetState call would exceed the two scripted answers.
  EXPECT_CALL(m_stateMgr, GetState()).WillOnce(Return(csEnteringStorage)).WillOnce(Return(csBackingUp));
  EXPECT_CALL(m_storage, GetFileStatus("/a", _, false)).WillOnce(Return(rcFileNotFound));
  EXPECT_EQ(rcNotBackingUp, m_client.GetFileStatus("/a", versions));
  EXPECT_EQ(rcFileNotFound, m_client.GetFileStatus("/a", versions));
}

TEST_F(ClientFacadeWithComponents, HandsRequestsOnWithTheirFlags) {
  // The second argument separates the two calls: 1 for FileDeleted, 0 for FileDeletedFromDisk.
  // With different paths, a swapped flag matches neither expectation.
  EXPECT_CALL(m_storage, Dude_FileHasBeenDeleted("/rules", 1)).WillOnce(Return(0));
  EXPECT_CALL(m_storage, Dude_FileHasBeenDeleted("/disk", 0)).WillOnce(Return(0));
  EXPECT_EQ(0, m_client.FileDeleted("/rules"));
  EXPECT_EQ(0, m_client.FileDeletedFromDisk("/disk"));

  const GUID id = Filled();
  EXPECT_CALL(m_storage, GetJobProgress(qb::platform::GuidToString(id), _, _, _)).WillOnce(Return(1));
  std::string path;
  int64_t done = 0;
  int64_t total = 0;
  EXPECT_EQ(1, m_client.GetJobProgress(id, path, done, total));

  EXPECT_CALL(m_storage, SendClientAck(0, "Generic Ack", 42));
  m_client.AckServerCommand(0, "Generic Ack", 42);
  EXPECT_CALL(m_broker, GetTicket()).WillOnce(Return("T-1"));
  EXPECT_EQ("T-1", m_client.GetBrokerTicket());
}

TEST_F(ClientFacadeWithComponents, RoutesItemsToTheComponentThatExpectsThem) {
  // Made-up addresses for the test to compare; they must not be dereferenced. Two different values
  // show which component answered.
  CItemReceiver* storageReceiver = reinterpret_cast<CItemReceiver*>(0x10);
  CItemReceiver* brokerReceiver = reinterpret_cast<CItemReceiver*>(0x20);
  EXPECT_CALL(m_storage, CreateReceiver(mtChunk, _, _, _, _)).WillOnce(Return(storageReceiver));
  EXPECT_CALL(m_storage, CreateReceiver(mtGetListingResponse, _, _, _, _)).WillOnce(Return(storageReceiver));
  EXPECT_CALL(m_broker, CreateReceiver(mtAuthReply, _, _, _, _)).WillOnce(Return(brokerReceiver));
  int owns = 0;
  EXPECT_EQ(storageReceiver, m_client.CreateReceiver(mtChunk, 1, "chunk", owns, nullptr));
  EXPECT_EQ(storageReceiver, m_client.CreateReceiver(mtGetListingResponse, 1, "listing", owns, nullptr));
  EXPECT_EQ(brokerReceiver, m_client.CreateReceiver(mtAuthReply, 1, "rules", owns, nullptr));
  // No component is asked for this type: mtGetFileStatusResponse matches none of the expectations
  // above, so a call to CreateReceiver of either mock would fail the test.
  EXPECT_EQ(nullptr, m_client.CreateReceiver(mtGetFileStatusResponse, 2, nullptr, owns, nullptr));
}

}  // namespace

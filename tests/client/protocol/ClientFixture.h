// A whole backup client against the test peer: a broker and a storage server on loopback
// TLS, the test host, the message factory, the facade with its state machine, scripted
// test jobs in place of the job kinds, and a clock that records the state machine's waits
// and shortens them. Events and threads of the client are observable.
#pragma once

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestBroker.h"
#include "TestClientHost.h"
#include "TestStorage.h"
#include "client/assembly/CBackupClient.h"
#include "client/assembly/CRemoteClientStateMgr.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/PeerFixture.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/CTestJob.h"
#include "client/protocol/MessageCreators.h"
#include "client/protocol/ResultCodes.h"
#include "platform/Clock.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"
#include "support/WaitUntil.h"

namespace qb::test {

using namespace QuilletBackup_Client;

// The broker's authentication reply hands out the first ticket and its ticket reply the second.
// The storage server is told of both in SetUp, so a client may enter with either.
constexpr char kTicket[] = "TICKET-a1b2c3d4";
constexpr char kRenewedTicket[] = "TICKET-e5f6a7b8";

using qb::test::WaitUntil;

// Records every wait the state machine asks for; failure waits (up to 5 min) last a few
// milliseconds, the BackingUp hold until the next ticket lasts holdMs (default: as asked).
// Its time stands still, so the waits measured against it are exact.
class TestStateClock : public CStateClock {
 public:
  // The same value for the life of the clock, however long the test runs.
  int64_t Now() override { return m_now; }
  // Records the wait as asked and returns the one to use. 1 or less passes through unrecorded;
  // 300000 is recorded and becomes 5; 300001 is recorded and becomes m_holdMs, or stays 300001
  // while that is 0.
  int ToInterval(int waitMs) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (waitMs > 1) m_waits.push_back(waitMs);
    if (waitMs <= 1) return waitMs;
    if (waitMs <= 300000) return 5;
    return m_holdMs > 0 ? m_holdMs : waitMs;
  }
  void SetHoldMs(int ms) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_holdMs = ms;
  }
  // Returns a copy, so callers can search it without the lock while the state machine goes on
  // adding waits.
  std::vector<int> Waits() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_waits;
  }
  // Compares with the wait that was asked for, not the shortened one. It must not hold m_lock
  // itself, since Waits takes it and the mutex is not recursive.
  bool HasWait(int ms) {
    const std::vector<int> waits = Waits();
    return std::find(waits.begin(), waits.end(), ms) != waits.end();
  }
  void ClearWaits() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_waits.clear();
  }

 private:
  const int64_t m_now = qb::platform::WallSeconds();
  std::mutex m_lock;
  std::vector<int> m_waits;  // guarded by m_lock
  int m_holdMs = 0;          // guarded by m_lock
};

// Test jobs in place of the backup, restore and client-information jobs. A path's script
// (default "+,0") is set before the request; every request is recorded with its priority.
class TestJobKinds : public CJobKinds {
 public:
  struct Made {
    std::string kind;
    std::string path;
    int32_t priority;
  };

  using Maker = std::function<std::unique_ptr<CBackupJob>(const std::string& path, int32_t priority)>;

  void SetScript(const std::string& path, const std::string& script) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_scripts[path] = script;
  }
  // Makes the job of path instead of a test job.
  void SetMaker(const std::string& path, Maker maker) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_makers[path] = std::move(maker);
  }
  std::vector<Made> MadeJobs() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_made;
  }

  // Only path and priority reach the test job; the remaining arguments are dropped, so a test
  // cannot see them in MadeJobs.
  std::unique_ptr<CBackupJob> MakeBackupJob(const std::string& path, int32_t priority, int, CRemoteStorage&, int,
                                            int) override {
    return Make("backup", path, priority, jtFullBackup);
  }
  std::unique_ptr<CBackupJob> MakeRestoreJob(const std::string& path, const std::string&, int32_t priority,
                                             int64_t, CRemoteStorage&, const CRestoreOwner&) override {
    return Make("restore", path, priority, jtRestore);
  }
  // The request carries no priority, so the fixed one for client information is recorded and used.
  std::unique_ptr<CBackupJob> MakeClientInfoJob(const std::string& path, CRemoteStorage&, int) override {
    return Make("clientinfo", path, kPriorityClientInfo, jtClientInfo);
  }
  // Makes an empty job from its type word, compared without regard to case; another word gives
  // null. These jobs are not entered in m_made and take no script or maker.
  std::unique_ptr<CBackupJob> MakeJob(const std::string& typeWord) override {
    if (::strcasecmp(typeWord.c_str(), CTestJob::kTypeWord) != 0) return nullptr;
    return std::make_unique<CTestJob>();
  }

 private:
  // The request is recorded first, so it shows in MadeJobs even when a maker builds the job. A
  // maker wins over a script for the same path. It runs with m_lock held and must not call
  // SetScript, SetMaker or MadeJobs on this object, which would lock the mutex twice.
  std::unique_ptr<CBackupJob> Make(const char* kind, const std::string& path, int32_t priority, int32_t type) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_made.push_back({kind, path, priority});
    if (auto maker = m_makers.find(path); maker != m_makers.end()) return maker->second(path, priority);
    auto it = m_scripts.find(path);
    return std::make_unique<CTestJob>(path, priority, type, it == m_scripts.end() ? "+,0" : it->second);
  }

  std::mutex m_lock;
  std::map<std::string, std::string> m_scripts;  // guarded by m_lock
  std::map<std::string, Maker> m_makers;         // guarded by m_lock
  std::vector<Made> m_made;                      // guarded by m_lock
};

// What the client's event sources fired.
class ClientEvents {
 public:
  // Values copied out of a CJobInfo during the callback, so a test can read them later without
  // touching the job.
  struct Job {
    std::string path;
    int32_t result;
    int32_t code;
    int32_t type = 0;
    int32_t nativeError = 0;
    std::string stateName;
    int64_t progressDone = 0;
    int64_t progressTotal = 0;
    CStoredVersion stored;
  };

  // The sinks keep this object's address as their context, so it must stay where it is and outlive
  // the last event. They are added in the body, once the lock and the lists exist.
  explicit ClientEvents(CBackupClient& client)
      : m_state(this, &OnState),
        m_started(this, &OnStarted),
        m_complete(this, &OnComplete),
        m_progress(this, &OnProgress) {
    client.GetStateEvents()->AddSink(&m_state);
    client.GetJobStartedEvents()->AddSink(&m_started);
    client.GetJobCompleteEvents()->AddSink(&m_complete);
    client.GetJobProgressEvents()->AddSink(&m_progress);
  }

  std::vector<int32_t> States() { return Locked(m_states); }
  std::vector<Job> Completed() { return Locked(m_completedJobs); }
  std::vector<std::string> Started() { return Locked(m_startedPaths); }
  std::vector<Job> Progress() { return Locked(m_progressJobs); }
  // Looks through the whole history, so it stays true after the client has left the state.
  bool SawState(int32_t state) {
    const std::vector<int32_t> states = States();
    return std::find(states.begin(), states.end(), state) != states.end();
  }
  size_t CountState(int32_t state) {
    const std::vector<int32_t> states = States();
    return static_cast<size_t>(std::count(states.begin(), states.end(), state));
  }
  // Counts completions since this object was made, not since the call: to wait for a second job,
  // ask for 2.
  bool WaitForCompleted(size_t count, int ms = 10000) {
    return WaitUntil([&] { return Completed().size() >= count; }, ms);
  }

 private:
  template <class T>
  T Locked(const T& field) {
    // The caller passes a reference; the copy is made here, under the lock, before the guard is
    // released.
    std::lock_guard<std::mutex> hold(m_lock);
    return field;
  }
  static Job Of(intptr_t value) {
    // The event value is the address of a CJobInfo. The list below fills Job by position, so its
    // order must match the order of Job's fields.
    const auto* info = reinterpret_cast<const CJobInfo*>(value);
    return {info->GetPath(),         info->GetResult(),    info->GetCode(),         info->GetType(),
            info->GetNativeError(),  info->GetStateName(), info->GetProgressDone(), info->GetProgressTotal(),
            info->GetStoredVersion()};
  }
  static void OnState(void* context, intptr_t value) {
    auto* self = static_cast<ClientEvents*>(context);
    // The event value is the client, and the state recorded is the one it reports now. It is read
    // before m_lock is taken, so the client is not called with the lock held.
    const int32_t state = reinterpret_cast<CBackupClient*>(value)->GetState();
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_states.push_back(state);
  }
  static void OnStarted(void* context, intptr_t value) {
    auto* self = static_cast<ClientEvents*>(context);
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_startedPaths.push_back(Of(value).path);
  }
  static void OnComplete(void* context, intptr_t value) {
    auto* self = static_cast<ClientEvents*>(context);
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_completedJobs.push_back(Of(value));
  }
  static void OnProgress(void* context, intptr_t value) {
    auto* self = static_cast<ClientEvents*>(context);
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_progressJobs.push_back(Of(value));
  }

  // Guards the four lists, which the callbacks fill while the test reads them.
  std::mutex m_lock;
  std::vector<int32_t> m_states;
  std::vector<std::string> m_startedPaths;
  std::vector<Job> m_completedJobs;
  std::vector<Job> m_progressJobs;
  CEventSinkBase m_state;
  CEventSinkBase m_started;
  CEventSinkBase m_complete;
  CEventSinkBase m_progress;
};

// Threads of this process whose name is one of the client's.
inline std::vector<std::string> ClientThreads() {
  std::vector<std::string> names;
  for (const std::string& name : qb::test::ThreadNames()) {
    // Two names must match exactly; for message readers it is enough that the name contains
    // "msgread".
    if (name == "StateMgr" || name == "jobsched" || name.find("msgread") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The peer inherited from PeerFixture plays the broker and a second one the storage server. SetUp
// wires everything but does not start the client, so a test can still change replies, scripts or
// waits first.
class ClientFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    // The job log is shared by the whole process, so entries of an earlier test would otherwise
    // show up in this one.
    CTestJobLog::Get().Reset();
    RemoveTree(m_host.GetCommDataPath());
    // Must come before the authentication reply is built, which needs this peer's port. The
    // certificate covers both the host name given in the reply and the loopback address.
    m_storagePeer = StartPeer(m_ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(m_storagePeer);
    m_broker = std::make_unique<qb::peer::TestBroker>(*m_peer);
    m_storage = std::make_unique<qb::peer::TestStorage>(*m_storagePeer);
    m_broker->SetAuthReply(AuthReply(rcOk));
    m_broker->SetTicketReply(TicketReply(rcOk));
    m_storage->AddTicket(kTicket);
    m_storage->AddTicket(kRenewedTicket);
    m_host.SetBroker("localhost", m_peer->Port());
    m_host.SetCaFile(m_caFile);
    RegisterMessageCreators(m_factory);
    m_factory.SetReceiverCreator(&m_client);
    m_mgr = std::make_unique<CRemoteClientStateMgr>(&m_client, &m_factory);
    m_mgr->SetClock(&m_clock);
    m_mgr->GetBroker().SetReplyWaits(5000, 5000);
    m_mgr->GetStorage().SetJobKinds(&m_kinds);
    CStorageWaits waits;
    waits.enterMs = waits.fileStatusMs = waits.listingMs = waits.deleteMs = 5000;
    m_mgr->GetStorage().SetWaits(waits);
    m_events = std::make_unique<ClientEvents>(m_client);
  }

  void TearDown() override {
    // TearDown also runs when an assertion has ended SetUp early, and then there may be no state
    // manager to stop. The client stops first, so no event can reach m_events once it is gone.
    if (m_mgr) m_client.Stop();
    m_events.reset();
    m_mgr.reset();
  }

  qb::peer::PeerAuthReply AuthReply(int32_t result, const std::string& messages = "") {
    qb::peer::PeerAuthReply reply;
    reply.result = result;
    reply.storageHost = "localhost";
    // Sends the client on to the second peer, whose port is known only after it has started.
    reply.storagePort = m_storagePeer->Port();
    reply.ticket = kTicket;
    reply.serverMessages = messages;
    return reply;
  }
  static qb::peer::PeerTicketReply TicketReply(int32_t result, const std::string& messages = "") {
    qb::peer::PeerTicketReply reply;
    reply.result = result;
    reply.ticket = kRenewedTicket;
    reply.serverMessages = messages;
    return reply;
  }

  // Starts the client and waits until the scheduler has announced BackingUp.
  bool StartAndReachBackingUp(int paused = 0) {
    // A start that does not return 1 fails at once without waiting. Since SawState looks at the
    // history, a second start in the same test does not wait for a new BackingUp.
    return m_client.Start(paused) == 1 && WaitUntil([&] { return m_events->SawState(csBackingUp); });
  }
  // Counts messages at the broker's peer only; those to the storage server arrive at
  // m_storagePeer.
  size_t BrokerRequests(int32_t type) {
    const std::vector<qb::peer::PeerMessage> messages = m_peer->Messages();
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                             [type](const qb::peer::PeerMessage& m) { return m.type == type; }));
  }
  GUID Backup(const std::string& path, const std::string& script, int immediate = 0) {
    // Set before the request, because the script is looked up when the job is made.
    m_kinds.SetScript(path, script);
    GUID id{};
    m_client.BackupThisFile(id, path, immediate, 1, 0, 0);
    return id;
  }

  // Members are destroyed in reverse order: the storage server goes before the peer it refers to,
  // and the state manager before the clock, job kinds, client and factory whose addresses it was
  // given.
  std::unique_ptr<qb::peer::TestPeer> m_storagePeer;
  std::unique_ptr<qb::peer::TestBroker> m_broker;
  std::unique_ptr<qb::peer::TestStorage> m_storage;
  TestClientHost m_host;
  CQBMessageFactory m_factory;
  CBackupClient m_client{&m_host};
  TestJobKinds m_kinds;
  TestStateClock m_clock;
  std::unique_ptr<CRemoteClientStateMgr> m_mgr;
  std::unique_ptr<ClientEvents> m_events;
};

}  // namespace qb::test

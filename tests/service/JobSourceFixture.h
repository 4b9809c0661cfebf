// The job source under test: the service's components under the test's $QB_ROOT (settings,
// catalogue and rules on the fixture's clock), a fake backup client, a recording sleep
// inhibitor and notices, and a scanner and a do-it-now thread that only record what is posted
// to them. Nothing runs on its own thread: the test calls the first run, the turns and the
// messages, and the messages the job source posts to itself wait until the test pumps them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FakeJobClient.h"
#include "ServiceComponents.h"
#include "common/CBaseRefCountObj.h"
#include "platform/KeepAwake.h"
#include "service/CBkScanThread.h"
#include "service/CDoItNowThread.h"
#include "service/CJobSourceThread.h"
#include "service/IJobNotices.h"

namespace qb::test {

class RecordingKeepAwake : public qb::platform::KeepAwake {
 public:
  void Hold() override {
    m_held = true;
    ++m_holds;
  }
  void Release() override { m_held = false; }
  bool IsHeld() const { return m_held; }
  int Holds() const { return m_holds; }

 private:
  std::atomic<bool> m_held{false};
  std::atomic<int> m_holds{0};
};

class RecordingNotices : public IJobNotices {
 public:
  void SendAskAccountInfo() override { ++m_asks; }
  int32_t SendJobNotice(const std::string& path, int32_t /*requesterUid*/, int32_t code, const std::string& codeName,
                        int32_t osError) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_jobNotices.push_back(path + "|" + std::to_string(code) + "|" + codeName + "|" + std::to_string(osError));
    return 1;
  }
  void SendRestoreCancelled(int32_t requesterUid, int32_t files) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_cancels.push_back(std::to_string(requesterUid) + "|" + std::to_string(files));
  }
  void SendFileListing(const std::string& clientId, const std::string& path) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_listings.push_back(clientId + "|" + path);
  }
  void SendBalloon(const std::string& text) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_balloons.push_back(text);
  }
  void SendUpdateNotice(int32_t value) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_updateNotices.push_back(value);
  }
  int Asks() const { return m_asks; }
  std::vector<std::string> JobNotices() { return Get(m_jobNotices); }
  std::vector<std::string> Listings() { return Get(m_listings); }
  std::vector<std::string> Cancels() { return Get(m_cancels); }
  std::vector<std::string> Balloons() { return Get(m_balloons); }
  std::vector<int32_t> UpdateNotices() { return Get(m_updateNotices); }

 private:
  std::atomic<int> m_asks{0};
  std::mutex m_lock;
  template <class T>
  T Get(const T& list) {
    std::lock_guard<std::mutex> hold(m_lock);
    return list;
  }

  std::vector<std::string> m_jobNotices;  // guarded by m_lock
  std::vector<std::string> m_cancels;     // guarded by m_lock
  std::vector<std::string> m_listings;    // guarded by m_lock; "client|path"
  std::vector<std::string> m_balloons;    // guarded by m_lock
  std::vector<int32_t> m_updateNotices;   // guarded by m_lock
};

// A thread that keeps the text of every message posted to it instead of queueing it.
template <class Thread>
class PostRecorder : public Thread {
 public:
  using Thread::Thread;
  std::vector<std::pair<int, std::string>> Posts() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_posts;
  }

 protected:
  int OnPost(int id, int32_t, intptr_t lParam) override {
    auto* text = reinterpret_cast<CRefStr*>(lParam);
    std::lock_guard<std::mutex> hold(m_lock);
    m_posts.emplace_back(id, text ? text->GetString() : "");
    if (text) text->Release();
    return 1;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<int, std::string>> m_posts;  // guarded by m_lock
};

// The job source with its thread steps reachable from the test; what it posts to itself is
// kept until Pump delivers it.
class TestJobSource : public CJobSourceThread {
 public:
  using CJobSourceThread::CJobSourceThread;
  using CJobSourceThread::DoWork;
  using CJobSourceThread::OnFirstRun;
  using CJobSourceThread::OnStop;

  ~TestJobSource() override {
    for (const Post& post : TakePosts()) {
      if (auto* object = reinterpret_cast<CBaseRefCountObj*>(post.lParam)) object->Release();
    }
  }

  void Deliver(int id, int32_t wParam = 0, intptr_t lParam = 0) {
    OnMessage(new CWorkerThreadMessage(id, wParam, lParam));
  }
  void DeliverText(int id, const std::string& text) { Deliver(id, 0, reinterpret_cast<intptr_t>(new CRefStr(text))); }
  // The ids posted and not yet pumped.
  std::vector<int> PostedIds() {
    std::lock_guard<std::mutex> hold(m_postLock);
    std::vector<int> ids;
    for (const Post& post : m_posts) ids.push_back(post.id);
    return ids;
  }
  // Delivers every post, in order, also those the deliveries post.
  void Pump() {
    for (std::vector<Post> posts = TakePosts(); !posts.empty(); posts = TakePosts()) {
      for (const Post& post : posts) Deliver(post.id, post.wParam, post.lParam);
    }
  }
  // Drops the posts without handling them.
  void DropPosts() {
    for (const Post& post : TakePosts()) {
      if (auto* object = reinterpret_cast<CBaseRefCountObj*>(post.lParam)) object->Release();
    }
  }

 protected:
  int OnPost(int id, int32_t wParam, intptr_t lParam) override {
    std::lock_guard<std::mutex> hold(m_postLock);
    m_posts.push_back({id, wParam, lParam});
    return 1;
  }

 private:
  struct Post {
    int id;
    int32_t wParam;
    intptr_t lParam;
  };
  std::vector<Post> TakePosts() {
    std::lock_guard<std::mutex> hold(m_postLock);
    return std::exchange(m_posts, {});
  }

  std::mutex m_postLock;
  std::vector<Post> m_posts;  // guarded by m_postLock
};

class JobSourceFixture : public ServiceComponents {
 protected:
  void SetUp() override {
    ServiceComponents::SetUp();
    m_scanner = new PostRecorder<CBkScanThread>("FileSystemScanThread", 50);
    PublishWorkerThread<CBkScanThread>(g_bkScanThread, m_scanner);
    m_doItNow = new PostRecorder<CDoItNowThread>("DoItNowThread", 0);
    PublishWorkerThread<CDoItNowThread>(g_doItNowThread, m_doItNow);
    // A provisioned installation whose start delay is over at the first turn after a second.
    Settings().m_AccountProvisioned.SetValue(1);
    Settings().m_InstallMode.SetValue(1);
    Settings().m_bSkipRestartDelay.SetValue(1);
    Settings().m_FileDebounceTime.SetValue(0);
  }

  void TearDown() override {
    if (m_jobSource) m_jobSource->OnStop();
    m_jobSource.reset();
    g_doItNowThread.End(5000);
    g_bkScanThread.End(5000);
    ServiceComponents::TearDown();
  }

  // A new job source (the first run done), its client the fixture's fake.
  TestJobSource& StartJobSource() {
    // The server's versions outlive the client.
    const std::string served = m_jobSource && m_client ? m_client->ServedListing() : std::string();
    if (m_jobSource) m_jobSource->OnStop();
    m_jobSource.reset();
    CJobSourceParts parts;
    parts.clock = &m_clock;
    parts.keepAwake = &m_keepAwake;
    parts.updateRetryDelayMs = m_updateRetryDelayMs;
    parts.restoreWindowFiles = m_restoreWindowFiles;
    parts.makeClient = [this, served](QuilletBackup_Client::CClientHost*) {
      auto client = std::make_unique<FakeJobClient>();
      client->SetServedListing(served);
      m_client = client.get();
      return client;
    };
    m_jobSource = std::make_unique<TestJobSource>("JobSourceThread", 50, std::move(parts));
    m_jobSource->SetNotices(&m_notices);
    m_jobSource->OnFirstRun();
    return *m_jobSource;
  }
  // A started job source whose connection runs (the start delay skipped), BackingUp.
  TestJobSource& RunningJobSource() {
    StartJobSource();
    m_clock.m_now += 1;
    m_client->SetState(QuilletBackup_Client::csBackingUp);
    m_jobSource->DoWork();
    m_client->ClearRecords();
    return *m_jobSource;
  }

  // A catalogued file under the backup root, due for backup now.
  std::string DueFile(const std::string& relative, const std::string& text = "some text\n") {
    const std::string path = MakeFile(relative, text);
    EXPECT_TRUE(Catalogue().AddItem(path, 0)) << path;
    return path;
  }
  CRefPtr<CFileItem> Item(const std::string& path) { return Catalogue().FindItem(path); }
  std::vector<std::string> BackedUpPaths() {
    std::vector<std::string> paths;
    for (const FakeJobClient::Backup& backup : m_client->Backups()) paths.push_back(backup.path);
    return paths;
  }
  static bool Has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  }

  RecordingKeepAwake m_keepAwake;
  RecordingNotices m_notices;
  int m_updateRetryDelayMs = 5000;  // the update thread's pause between attempts
  int32_t m_restoreWindowFiles = 2048;  // files waiting for restore a listing holds at once
  PostRecorder<CBkScanThread>* m_scanner = nullptr;
  PostRecorder<CDoItNowThread>* m_doItNow = nullptr;
  FakeJobClient* m_client = nullptr;  // owned by the job source
  std::unique_ptr<TestJobSource> m_jobSource;
};

}  // namespace qb::test

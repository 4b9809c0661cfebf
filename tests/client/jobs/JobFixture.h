// A whole backup client against the test peer running the service's own jobs: the job kinds
// of the service (a test may put a maker of its own in place of the backup or the restore
// kind), waits short enough for tests, a restart of the client over the same folders as a
// restart of the service does, and helpers that run a job to its end and read what the peer
// received.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "client/assembly/CRemoteStorage.h"
#include "client/jobs/CRemoteBackupJob.h"
#include "client/jobs/CRemoteDownloadJob.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/CShadowCopyHelper.h"
#include "client/protocol/ClientFixture.h"
#include "support/TempDir.h"

namespace qb::test {

// The job kinds of the service, with optional makers of backup and restore jobs for a test.
class ServiceJobKinds : public CJobKinds {
 public:
  using BackupMaker = std::function<std::unique_ptr<CRemoteBackupJob>(
      const std::string& path, int32_t priority, int compress, CRemoteStorage& storage, int force)>;
  using RestoreMaker = std::function<std::unique_ptr<CRemoteDownloadJob>(
      const std::string& path, const std::string& target, int32_t priority, int64_t version, CRemoteStorage& storage)>;

  void SetMaker(BackupMaker maker) { m_backupMaker = std::move(maker); }
  void SetRestoreMaker(RestoreMaker maker) { m_restoreMaker = std::move(maker); }

  std::unique_ptr<CBackupJob> MakeBackupJob(const std::string& path, int32_t priority, int compress,
                                            CRemoteStorage& storage, int force, int second) override {
    if (m_backupMaker) return m_backupMaker(path, priority, compress, storage, force);
    return CJobKinds::MakeBackupJob(path, priority, compress, storage, force, second);
  }
  std::unique_ptr<CBackupJob> MakeRestoreJob(const std::string& path, const std::string& target, int32_t priority,
                                             int64_t version, CRemoteStorage& storage,
                                             const CRestoreOwner& owner) override {
    if (m_restoreMaker) return m_restoreMaker(path, target, priority, version, storage);
    return CJobKinds::MakeRestoreJob(path, target, priority, version, storage, owner);
  }

 private:
  BackupMaker m_backupMaker;
  RestoreMaker m_restoreMaker;
};

class JobFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    Configure();
    m_host.SetUsagePct(100, 100);
    m_host.SetShadowCopyDelayOver(1);
    CShadowCopyHelper::SetLibraryFolder(QB_SNAPLIB_DIR);
  }

  void Configure() {
    m_mgr->GetStorage().SetJobKinds(&m_kinds);
    CStorageWaits waits;
    waits.enterMs = waits.fileStatusMs = waits.listingMs = waits.deleteMs = 5000;
    waits.jobRequestMs = 3000;
    waits.storeConfirmMs = m_storeConfirmMs;
    waits.storeConfirmIdleMs = m_storeConfirmIdleMs;
    m_mgr->GetStorage().SetWaits(waits);
  }

  // Ends the client and makes it anew over the same folders, as a restart of the service does.
  void RestartClient() {
    m_client.Stop();
    m_events.reset();
    m_mgr.reset();
    m_mgr = std::make_unique<CRemoteClientStateMgr>(&m_client, &m_factory);
    m_mgr->SetClock(&m_clock);
    m_mgr->GetBroker().SetReplyWaits(5000, 5000);
    Configure();
    m_events = std::make_unique<ClientEvents>(m_client);
  }

  std::string WriteFile(const std::string& name, const std::string& data) {
    const std::string path = m_files.File(name);
    EXPECT_TRUE(WriteTextFile(path, data));
    return path;
  }

  // Waits for the job that ends after the done jobs that already ended; how it ended.
  ClientEvents::Job WaitForJob(size_t done, const std::string& path) {
    EXPECT_TRUE(m_events->WaitForCompleted(done + 1, 30000));
    const auto completed = m_events->Completed();
    return completed.size() > done ? completed[done] : ClientEvents::Job{path, -1, -1};
  }

  // Queues a backup of path and waits for it to end.
  ClientEvents::Job RunBackup(const std::string& path, int compress, int forceShadow = 0) {
    const size_t done = m_events->Completed().size();
    GUID id{};
    m_client.BackupThisFile(id, path, 0, compress, forceShadow, 0);
    EXPECT_NE(GUID{}, id);
    return WaitForJob(done, path);
  }

  // Queues a restore of path's version (0: the newest) over target and waits for it to end.
  ClientEvents::Job RunRestore(const std::string& path, const std::string& target, int64_t version = 0) {
    const size_t done = m_events->Completed().size();
    GUID id{};
    m_client.RestoreThisFile(id, path, target, 0, CRestoreVersion{version});
    EXPECT_NE(GUID{}, id);
    return WaitForJob(done, path);
  }

  std::vector<qb::peer::PeerMessage> Sent(int32_t type) {
    std::vector<qb::peer::PeerMessage> out;
    for (const auto& m : m_storagePeer->Messages()) {
      if (m.type == type && m.complete) out.push_back(m);
    }
    return out;
  }

  CRsyncSigCache& SigCache() { return m_mgr->GetStorage().GetSigCache(); }
  std::string ActiveJobFile() { return ReadTextFile(m_host.GetCommDataPath() + "jobq/active.job"); }
  bool TempFolderEmpty() {
    return WaitUntil([&] { return std::filesystem::is_empty(m_mgr->GetStorage().GetTempPath()); });
  }

  // The value of the first line of a job file with that key.
  static std::string LineValue(const std::string& file, const std::string& key) {
    const size_t at = file.find("\r\n" + key + "|");
    if (at == std::string::npos) return std::string();
    const size_t start = at + 3 + key.size();
    return file.substr(start, file.find("\r\n", start) - start);
  }

  ServiceJobKinds m_kinds;
  TempDir m_files;
  // A backup job's wait for a later answer to confirm its store (Configure takes it).
  int m_storeConfirmMs = CJobStorage::kStoreConfirmWaitMs;
  int m_storeConfirmIdleMs = CJobStorage::kStoreConfirmIdleMs;
};

}  // namespace qb::test

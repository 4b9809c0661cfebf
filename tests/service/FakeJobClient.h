// A backup client for the job source's tests: it records every request, answers the queue
// questions from what the test sets, and fires its four event sources on the test's thread
// with job snapshots the test describes. As a server it lists the versions of the last listing
// it wrote, each numbered by its time plus kVersionAfterTime. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/CFileList.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobInfo.h"
#include "client/protocol/CPropertyBag.h"
#include "client/protocol/ResultCodes.h"
#include "common/CEventSourceBase.h"
#include "platform/File.h"
#include "platform/Guid.h"
#include "service/IJobClient.h"

namespace qb::test {

// What a job event says of a job.
struct FakeJob {
  std::string path;
  int32_t type = QuilletBackup_Client::jtFullBackup;
  int32_t result = QuilletBackup_Client::jrRunning;
  int32_t code = QuilletBackup_Client::rcOk;
  int32_t osError = 0;
  int32_t state = 0;
  std::string stateName = "state";
  int64_t bytesToTransfer = 0;
  int64_t bytesTransferred = 0;
  int64_t progressDone = 0;
  int64_t progressTotal = 0;
  std::string targetPath;
  QuilletBackup_Client::CStoredVersion stored;
  std::string failureReason;
};

class FakeJobClient : public IJobClient {
 public:
  struct Backup {
    std::string path;
    int immediate;
    int compress;
    int shadow;
  };

  // --- what the test sets ---
  void SetState(int32_t state) { Locked([&] { m_state = state; }); }
  // The result of the last attempt to reach the servers.
  void SetLinkResult(int32_t result) { Locked([&] { m_linkResult = result; }); }
  // The jobs the client holds; every job handed over adds one.
  void SetJobCount(int32_t count) { Locked([&] { m_jobCount = count; }); }
  void SetQueued(const std::string& path, bool queued) {
    Locked([&] { queued ? (void)m_queued.insert(path) : (void)m_queued.erase(path); });
  }
  // The result of the deletion notices for path (default 0, acknowledged).
  void SetDeleteResult(const std::string& path, int32_t result) { Locked([&] { m_deleteResults[path] = result; }); }
  void SetJobProgress(const std::string& jobId, const std::string& path, int64_t done, int64_t total) {
    Locked([&] { m_progress[jobId] = {path, done, total}; });
  }

  // Called after every acknowledgement is recorded.
  void SetAckHook(std::function<void()> hook) { Locked([&] { m_ackHook = std::move(hook); }); }
  // Called by every RestoreThisFile, on the caller's thread, after the restore is recorded.
  void SetRestoreHook(std::function<void()> hook) { Locked([&] { m_restoreHook = std::move(hook); }); }
  // Called by every AskFileVersions, on the caller's thread, after the path is recorded: a
  // send that waits for a server that stops reading.
  void SetAskHook(std::function<void()> hook) { Locked([&] { m_askHook = std::move(hook); }); }
  void SetRestoreQueued(const std::string& path, bool queued) {
    Locked([&] { queued ? (void)m_restoreQueued.insert(path) : (void)m_restoreQueued.erase(path); });
  }
  // The listing request's answer: a non-zero result, or a writer of the local file.
  void SetListingResult(int32_t result) { Locked([&] { m_listingResult = result; }); }
  void SetListingWriter(std::function<int32_t(const std::string&)> writer) {
    Locked([&] { m_listingWriter = std::move(writer); });
  }
  // The copy of the last listing written, whose versions it lists as a server.
  std::string ServedListing() { return Get(m_listingFile); }
  void SetServedListing(const std::string& path) { Locked([&] { m_listingFile = path; }); }

  // --- what the job source did ---
  struct Restore {
    std::string path;
    std::string target;
    int priority;
    QuilletBackup_Client::CRestoreVersion version;
    QuilletBackup_Client::CRestoreOwner owner;
    int32_t pathForm;
  };
  // What the number of a listed version adds to its time.
  static constexpr int64_t kVersionAfterTime = 7;
  // The source CRC listed for the version of a time.
  static uint32_t SourceCrcOf(int64_t lastWriteTime) { return static_cast<uint32_t>(lastWriteTime) ^ 0x5EED5EEDu; }
  std::vector<Restore> Restores() { return Get(m_restores); }
  int RestoreCancels() { return Get(m_restoreCancels); }
  // "serverPath|kind,flag,includeDeleted,value" per listing request.
  std::vector<std::string> ListingRequests() { return Get(m_listingRequests); }
  std::vector<std::string> Uploads() { return Get(m_uploads); }
  // "result|text|id" per acknowledgement.
  std::vector<std::string> Acks() { return Get(m_acks); }
  int FailAlls() { return Get(m_failAlls); }
  // The property bags reported, the latest last (nullptr when none).
  QuilletBackup_Client::CPropertyBag* LastBag() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_bags.empty() ? nullptr : m_bags.back().get();
  }
  std::vector<int> Starts() { return Get(m_starts); }
  int Stops() { return Get(m_stops); }
  // Stop answers that a thread of the client did not end in time.
  void SetStopsInTime(bool inTime) { m_stopsInTime.store(inTime); }
  int Pauses() { return Get(m_pauses); }
  int Resumes() { return Get(m_resumes); }
  int ForcedReauths() { return Get(m_forcedReauths); }
  std::vector<Backup> Backups() { return Get(m_backups); }
  std::vector<std::string> CancelledPaths() { return Get(m_cancelledPaths); }
  std::vector<qb::platform::GuidBytes> CancelledIds() { return Get(m_cancelledIds); }
  // "disk:<path>" or "rules:<path>" per deletion notice, in order.
  std::vector<std::string> Notices() { return Get(m_notices); }
  void ClearRecords() {
    Locked([&] {
      m_backups.clear();
      m_cancelledPaths.clear();
      m_cancelledIds.clear();
      m_notices.clear();
      m_restores.clear();
      m_uploads.clear();
      m_acks.clear();
      m_pauses = m_resumes = m_forcedReauths = 0;
    });
  }

  // --- events, fired on the caller's thread; one job (one id) per path ---
  void FireState() { m_stateEvents.Fire(reinterpret_cast<intptr_t>(this)); }
  void FireStarted(const FakeJob& job) { Fire(m_started, job); }
  void FireProgress(const FakeJob& job) { Fire(m_progressEvents, job); }
  void FireComplete(const FakeJob& job) { Fire(m_complete, job); }

  // --- IJobClient ---
  int Start(int paused) override {
    Locked([&] { m_starts.push_back(paused); });
    return 1;
  }
  bool Stop() override {
    Locked([&] { ++m_stops; });
    return m_stopsInTime.load();
  }
  void CancelRequests() override {}
  void PauseBackup() override { Locked([&] { ++m_pauses; }); }
  void ResumeBackup() override { Locked([&] { ++m_resumes; }); }
  void ForceReAuth() override { Locked([&] { ++m_forcedReauths; }); }
  int32_t GetState() override { return Get(m_state); }
  int32_t GetLinkResult() override { return Get(m_linkResult); }
  CEventSourceBase* GetStateEvents() override { return &m_stateEvents; }
  CEventSourceBase* GetJobStartedEvents() override { return &m_started; }
  CEventSourceBase* GetJobProgressEvents() override { return &m_progressEvents; }
  CEventSourceBase* GetJobCompleteEvents() override { return &m_complete; }
  qb::platform::GuidBytes BackupThisFile(const std::string& path, int immediate, int compress, int shadow, int,
                                         int64_t = -1) override {
    Locked([&] {
      m_backups.push_back({path, immediate, compress, shadow});
      ++m_jobCount;
    });
    return qb::platform::NewGuid();
  }
  int CancelJob(const qb::platform::GuidBytes& jobId) override {
    Locked([&] { m_cancelledIds.push_back(jobId); });
    return 0;
  }
  int CancelJobOfPath(const std::string& path) override {
    Locked([&] { m_cancelledPaths.push_back(path); });
    return 0;
  }
  int32_t FileDeleted(const std::string& path) override { return Notice("rules:", path); }
  int32_t FileDeletedFromDisk(const std::string& path) override { return Notice("disk:", path); }
  int32_t GetJobCount() override { return Get(m_jobCount); }
  int IsBackupQueued(const std::string& path) override {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_queued.count(path) ? 1 : 0;
  }
  int IsRestoreQueued(const std::string& path) override {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_restoreQueued.count(path) ? 1 : 0;
  }
  qb::platform::GuidBytes RestoreThisFile(const std::string& path, const std::string& target, int priority,
                                          const QuilletBackup_Client::CRestoreVersion& version,
                                          const QuilletBackup_Client::CRestoreOwner& owner, int32_t pathForm) override {
    std::function<void()> hook;
    Locked([&] {
      m_restores.push_back({path, target, priority, version, owner, pathForm});
      ++m_jobCount;
      hook = m_restoreHook;
    });
    if (hook) hook();
    return qb::platform::NewGuid();
  }
  int32_t GetFileVersions(const std::string& path, bool earlierForm,
                          std::vector<QuilletBackup_Client::CFileVersion>& versions) override {
    versions.clear();
    std::string listingFile;
    Locked([&] { listingFile = m_listingFile; });
    CRefPtr<CFileItem> item;
    {
      std::lock_guard<std::mutex> hold(m_servedLock);
      if (earlierForm || listingFile.empty() || !LoadServed(listingFile)) return QuilletBackup_Client::rcFileNotFound;
      item = m_served->FindItem(path);
    }
    if (!item || item->IsDirectory()) return QuilletBackup_Client::rcFileNotFound;
    for (int32_t i = 0; i < item->GetHistoryCount(); ++i) {
      const CFileItemHistoryEntry entry = item->GetHistory(i);
      QuilletBackup_Client::CFileVersion version;
      version.CopyFrom("", entry.m_nSize, entry.m_nModTime, entry.m_nModTime + kVersionAfterTime,
                       entry.m_nAttributes, 0, entry.m_nSize, 1);
      version.m_sourceHashType = QuilletBackup_Client::kHashTypeCrc32;
      version.m_sourceHash = QuilletBackup_Client::CrcToHash(SourceCrcOf(entry.m_nModTime));
      versions.push_back(version);
    }
    return QuilletBackup_Client::rcOk;
  }
  // The file status questions are answered only when awaited, as a server's answers come
  // later; AsksFileVersionsAhead then says so.
  void SetAnswersLater(bool later) { Locked([&] { m_answersLater = later; }); }
  // The paths asked about without waiting ("~" before an earlier form), and given up on.
  std::vector<std::string> AskedPaths() { return Get(m_askedPaths); }
  std::vector<std::string> DroppedPaths() { return Get(m_droppedPaths); }
  void AskFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) override {
    bool later = false;
    std::function<void()> hook;
    Locked([&] {
      later = m_answersLater;
      hook = m_askHook;
      m_askedPaths.push_back((question.IsEarlierForm() ? "~" : "") + question.GetPath());
    });
    if (hook) hook();
    if (!later) IJobClient::AskFileVersions(question);
  }
  bool AwaitFileVersions(QuilletBackup_Client::CFileStatusQuestion& question, int) override {
    if (!question.IsAnswered()) IJobClient::AskFileVersions(question);
    return true;
  }
  void DropFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) override {
    if (!question.IsAnswered()) Locked([&] { m_droppedPaths.push_back(question.GetPath()); });
  }
  bool AsksFileVersionsAhead() override { return Get(m_answersLater); }
  int CancelAllRestoreJobs() override {
    Locked([&] { ++m_restoreCancels; });
    return 0;
  }
  int32_t GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind, int flag,
                     int includeDeleted, int32_t value) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_listingRequests.push_back(serverPath + "|" + std::to_string(kind) + "," + std::to_string(flag) + "," +
                                std::to_string(includeDeleted) + "," + std::to_string(value));
    if (m_listingResult != 0) return m_listingResult;
    const int32_t result = m_listingWriter ? m_listingWriter(localFile) : 0;
    // The job source moves the file it asked for: the versions are read from a copy.
    m_listingFile = localFile + ".served";
    if (result == 0) {
      std::string text;
      if (!qb::platform::ReadFileToString(localFile, text) || !qb::platform::WriteFileAtomic(m_listingFile, text)) {
        m_listingFile.clear();
      }
    }
    return result;
  }
  void UploadClientInfo(const std::string& path) override { Locked([&] { m_uploads.push_back(path); }); }
  void AckServerCommand(int32_t result, const std::string& text, int32_t messageId) override {
    std::function<void()> hook;
    Locked([&] {
      m_acks.push_back(std::to_string(result) + "|" + text + "|" + std::to_string(messageId));
      hook = m_ackHook;
    });
    if (hook) hook();
  }
  void FailAllJobs() override { Locked([&] { ++m_failAlls; }); }
  int32_t SetClientProperties(std::unique_ptr<QuilletBackup_Client::CPropertyBag> bag) override {
    Locked([&] { m_bags.push_back(std::move(bag)); });
    return 0;
  }
  int GetJobProgress(const std::string& jobId, std::string& path, int64_t& done, int64_t& total) override {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_progress.find(jobId);
    if (it == m_progress.end()) return 0;
    path = it->second.path;
    done = it->second.done;
    total = it->second.total;
    return 1;
  }

 private:
  // The served listing in m_served, read again only when its file is another or changed.
  bool LoadServed(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const ServedKey key{file, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (m_served && key == m_servedKey) return true;
    m_served = std::make_unique<CFileList>();
    if (m_served->LoadFromFile(file, true) != 0) {
      m_served.reset();
      return false;
    }
    m_servedKey = key;
    return true;
  }

  // The job an event describes, as a job of the library.
  class SnapshotJob : public QuilletBackup_Client::CBackupJob {
   public:
    explicit SnapshotJob(const FakeJob& job) : CBackupJob(job.path, 3, job.type) { Describe(job); }
    void Describe(const FakeJob& job) {
      m_job = job;
      SetType(job.type);
      SetResult(job.result);
      SetCode(job.code);
      SetNativeError(job.osError);
      SetStoredVersion(job.stored);
      SetFailureReason(job.failureReason);
    }
    std::string GetXferId() override { return std::string(); }
    int32_t GetChunkWaitMS() override { return 0; }
    int32_t DoWork(bool& more) override {
      more = false;
      return 0;
    }
    bool IsRestartable() override { return false; }
    void Stop() override {}
    int32_t ReStart() override { return 0; }
    void Cancel() override {}
    void Abort() override {}
    bool IsRestore() override { return m_job.type == QuilletBackup_Client::jtRestore; }
    bool IsBackup() override { return !IsRestore(); }
    int32_t GetTransferPct() override { return 0; }
    int32_t GetStatePct() override { return 0; }
    int32_t GetState() override { return m_job.state; }
    std::string GetStateName() override { return m_job.stateName; }
    int64_t GetBytesToTransfer() override { return m_job.bytesToTransfer; }
    int64_t GetBytesTransferred() override { return m_job.bytesTransferred; }
    void GetProgress(int64_t& n, int64_t& m) override {
      n = m_job.progressDone;
      m = m_job.progressTotal;
    }
    std::string GetTargetPath() override { return m_job.targetPath; }
    void OnDeSerialized(QuilletBackup_Client::CJobBackupClient*) override {}
    bool UsesFile(const std::string&) override { return false; }
    std::string GetTypeName() override { return "fake"; }

   private:
    FakeJob m_job;
  };

  struct Progress {
    std::string path;
    int64_t done;
    int64_t total;
  };

  void Fire(CEventSourceBase& source, const FakeJob& job) {
    std::unique_ptr<QuilletBackup_Client::CJobInfo> info;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      std::unique_ptr<SnapshotJob>& snapshot = m_jobs[job.path];
      if (snapshot) {
        snapshot->Describe(job);
      } else {
        snapshot = std::make_unique<SnapshotJob>(job);
      }
      info = std::make_unique<QuilletBackup_Client::CJobInfo>(*snapshot);
    }
    source.Fire(reinterpret_cast<intptr_t>(info.get()));
  }
  int32_t Notice(const char* kind, const std::string& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_notices.push_back(kind + path);
    auto it = m_deleteResults.find(path);
    return it == m_deleteResults.end() ? 0 : it->second;
  }
  template <class F>
  void Locked(F f) {
    std::lock_guard<std::mutex> hold(m_lock);
    f();
  }
  template <class T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> hold(m_lock);
    return field;
  }

  CEventSourceBase m_stateEvents;
  CEventSourceBase m_started;
  CEventSourceBase m_progressEvents;
  CEventSourceBase m_complete;
  std::mutex m_lock;  // guards everything below
  int32_t m_state = QuilletBackup_Client::csAuthorizing;
  int32_t m_linkResult = QuilletBackup_Client::rcOk;
  int32_t m_jobCount = 0;
  std::set<std::string> m_queued;
  std::map<std::string, int32_t> m_deleteResults;
  std::map<std::string, Progress> m_progress;
  std::map<std::string, std::unique_ptr<SnapshotJob>> m_jobs;
  std::vector<int> m_starts;
  int m_stops = 0;
  std::atomic<bool> m_stopsInTime{true};
  int m_pauses = 0;
  int m_resumes = 0;
  int m_forcedReauths = 0;
  std::vector<Backup> m_backups;
  std::vector<std::string> m_cancelledPaths;
  std::vector<qb::platform::GuidBytes> m_cancelledIds;
  std::vector<std::string> m_notices;
  std::set<std::string> m_restoreQueued;
  int32_t m_listingResult = 0;
  std::function<int32_t(const std::string&)> m_listingWriter;
  std::string m_listingFile;  // a copy of the last listing written
  using ServedKey = std::tuple<std::string, ino_t, off_t, time_t, long>;
  std::mutex m_servedLock;
  std::unique_ptr<CFileList> m_served;  // guarded by m_servedLock
  ServedKey m_servedKey;                // guarded by m_servedLock
  std::vector<Restore> m_restores;
  int m_restoreCancels = 0;
  bool m_answersLater = false;
  std::vector<std::string> m_askedPaths;
  std::vector<std::string> m_droppedPaths;
  std::vector<std::string> m_listingRequests;
  std::vector<std::string> m_uploads;
  std::vector<std::string> m_acks;
  std::function<void()> m_ackHook;
  std::function<void()> m_restoreHook;
  std::function<void()> m_askHook;
  int m_failAlls = 0;
  std::vector<std::unique_ptr<QuilletBackup_Client::CPropertyBag>> m_bags;
};

}  // namespace qb::test

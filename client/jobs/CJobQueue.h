// A persistent job queue: at most one active job (the one the scheduler runs) and pending
// jobs by priority, mirrored to its folder so that a restart finds the same queue: one file
// per pending job (named by its id), "job.queue" listing the pending ids, and "active.job"
// holding the active job. Files are written through a temporary file of their own and a
// rename, without syncs: a killed process leaves the old or the new file, a power cut may
// also leave one that reads as damaged, which a load drops as a missing one (a temporary left
// behind is swept as an old file at the next load); folder 0700, files 0600. Each job file
// ends with the boot of the machine it was written in, which says whether the work files it
// names can be trusted. A job file is written when the job is queued; the job that becomes active takes its file over by a rename. The list may be
// written late (SetListWritesDeferred): a load then takes a listed job whose file is gone as
// one that ended or became active since, and recovers a job file the list does not name.
// Its files and the clock that spaces deferred list writes are an Env's (the real one unless
// set); its folder is made and listed on the real disk.
// Not thread-safe by itself: its owner serialises every call (the pending list alone is a
// CMTQueue, whose semaphore other threads may wait on).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobFactory.h"
#include "client/jobs/CMTQueue.h"
#include "platform/Env.h"

namespace QuilletBackup_Client {

class CJobQueue {
 public:
  using Predicate = CMTQueue::Predicate;

  // Creates the folder (0700) when missing. The listener is told of notifying pushes with
  // this queue as cookie. name ("active" or "hold") appears in every trace line.
  CJobQueue(const std::string& folder, int levels, MTQListener* listener, const std::string& name);
  ~CJobQueue();
  CJobQueue(const CJobQueue&) = delete;
  CJobQueue& operator=(const CJobQueue&) = delete;

  // What Load needs to make jobs from their files; not owned.
  void SetStorage(CJobFactory* storage) { m_storage = storage; }
  // The Env its files go through; not owned, set before Load.
  void SetEnv(qb::platform::Env& env) { m_env = &env; }

  CBackupJob* GetActiveJob() const { return m_active.get(); }
  // Makes job the active job: its own file becomes "active.job" (written anew when it has
  // none here). Null deletes "active.job". Returns the previous active job.
  [[nodiscard]] std::unique_ptr<CBackupJob> SetActiveJob(std::unique_ptr<CBackupJob> job);
  // Forgets the active job without touching "active.job", so the job can be saved where it
  // goes first; the next SaveActiveJob then deletes the file.
  [[nodiscard]] std::unique_ptr<CBackupJob> TakeActiveJob() { return std::move(m_active); }

  int32_t GetCount() { return m_queue.GetCount(); }
  CBackupJob* Peek() { return m_queue.Peek(); }
  CBackupJob* Find(const Predicate& pred) { return m_queue.Find(pred); }
  qb::platform::Semaphore& GetSemaphore() { return m_queue.GetSemaphore(); }

  // Queues the job and writes its file and "job.queue".
  bool Push(std::unique_ptr<CBackupJob> job, int level, bool atFront, bool notify);
  // Take the next pending job and rewrite "job.queue"; the job's file stays until it is
  // made active or deleted. Pop does not touch the semaphore.
  std::unique_ptr<CBackupJob> Pop();
  std::unique_ptr<CBackupJob> WaitPop(uint32_t timeoutMs);
  // Remove pending jobs and rewrite "job.queue"; their files stay for the caller to delete.
  std::unique_ptr<CBackupJob> RemoveFirstIf(const Predicate& pred);
  std::vector<std::unique_ptr<CBackupJob>> RemoveIf(const Predicate& pred);
  // A pending job has this id text (compared without regard to case).
  bool HasJob(const std::string& idText);
  // The active job, then every pending job.
  void ForEach(const std::function<void(CBackupJob*)>& visitor);
  // Aborts the active and every pending job and saves them. busy, when it is the active job,
  // is in the middle of a step on another thread: it is only marked Aborting (its next step
  // aborts it) and saved by its scheduler after the step.
  void AbortAll(CBackupJob* busy = nullptr);

  void SaveJob(CBackupJob& job);
  void DeleteJobFile(const CBackupJob& job);
  void SaveActiveJob();
  // Writes "job.queue"; while list writes are deferred it only marks the list for FlushList.
  void SaveQ();
  // With deferred list writes, SaveQ leaves "job.queue" to FlushList, which its owner calls
  // after its steps: a list written once per kListWriteMs instead of at every push and pop.
  void SetListWritesDeferred(bool deferred) { m_deferList = deferred; }
  // Writes a list marked by SaveQ: at once with force, else once kListWriteMs have passed
  // since the last write.
  void FlushList(bool force);
  static constexpr uint64_t kListWriteMs = 1000;
  // Reads the folder once: the active job, the pending jobs, then drops stray files.
  bool Load();
  // A job read from its file and re-attached, or null. A job whose work files cannot be
  // trusted forgets them (CBackupJob::OnWorkFilesUntrusted).
  std::unique_ptr<CBackupJob> LoadJob(const std::string& path);
  // Whether the work files of a job whose file was written in the boot writtenInBoot ("" when
  // the file names none) can be taken up: only when that is this boot of the machine.
  static bool WorkFilesCanBeTrusted(const std::string& writtenInBoot);
  // Deletes plain files of the folder that are neither queue files nor pending jobs.
  void DeleteOldJobFiles();
  // Empties the queue and its folder; the active job is forgotten and returned.
  [[nodiscard]] std::unique_ptr<CBackupJob> Reset();
  // Empties the queue in memory; the files stay.
  void Clear();
  void Dump();

  const std::string& GetName() const { return m_name; }
  const std::string& GetFolder() const { return m_folder; }

 private:
  // folder + "/" + name, or "" when the queue has no folder.
  std::string PathOf(const std::string& name) const;
  bool WriteJobFile(const std::string& path, CBackupJob& job);
  void WriteList();
  void LoadActive();
  void LoadPending();
  void RecoverUnlisted();
  // Loads the job file of idText and queues the job; a file that does not load is deleted.
  void AddLoadedJob(const std::string& idText);

  std::string m_folder;
  qb::platform::Env* m_env = &qb::platform::Env::Default();
  std::unique_ptr<CBackupJob> m_active;
  CMTQueue m_queue;
  bool m_loaded = false;
  CJobFactory* m_storage = nullptr;
  std::string m_name;
  bool m_deferList = false;
  bool m_listDirty = false;
  uint64_t m_listWrittenMs = 0;
};

}  // namespace QuilletBackup_Client

#include "client/jobs/CJobQueue.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>

#include "client/jobs/CDebugJobDumper.h"
#include "client/jobs/CJobFile.h"
#include "common/CLongPathFind.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/SystemInfo.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// Job files, the active job and the queue list are kept whole but not synced: a job lost in
// a crash is found again from the catalogue (or the restore listing), so losing one repeats
// work and loses no data, and a file that reads as damaged is dropped like a missing one.
constexpr qb::platform::Durability kJobFileDurability = qb::platform::Durability::kWhole;
const char kActiveJobFile[] = "active.job";
const char kQueueFile[] = "job.queue";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The canonical id text of a job file's name, or "" when the name is not GUID text.
std::string CanonicalId(const std::string& text) {
  GUID guid{};
  if (!qb::platform::ParseGuid(text, guid)) return std::string();
  return GuidToString(guid);
}

const std::string& IdOf(const CBackupJob& job) { return job.GetIdText(); }

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  std::string out = ec ? folder : p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

CJobQueue::CJobQueue(const std::string& folder, int levels, MTQListener* listener,
                     const std::string& name)
    : m_folder(AbsoluteFolder(folder)), m_queue(levels, listener, this), m_name(name) {
  tbdprintf(TB_INFO, "CJobQueue(%s), path: %s\n", m_name.c_str(), m_folder.c_str());
  // The job files name users' files: the folder is private even when it already existed.
  if (!qb::platform::MakeDirs(m_folder, kFolderMode) || !qb::platform::SetFileMode(m_folder, kFolderMode)) {
    tbdprintf(TB_ERROR, "CJobQueue(%s), failed creating storage path\n", m_name.c_str());
    // Without its folder the queue keeps its jobs in memory only.
    m_folder.clear();
  }
}

CJobQueue::~CJobQueue() = default;

std::string CJobQueue::PathOf(const std::string& name) const {
  return m_folder.empty() ? std::string() : m_folder + "/" + name;
}

bool CJobQueue::WriteJobFile(const std::string& path, CBackupJob& job) {
  if (path.empty()) return false;
  CJobFileWriter file;
  job.Serialize(file);
  file.WriteBoot();
  return qb::platform::WriteFileAtomic(*m_env, path, file.GetText(), kFileMode, nullptr, kJobFileDurability);
}

std::unique_ptr<CBackupJob> CJobQueue::SetActiveJob(std::unique_ptr<CBackupJob> job) {
  std::unique_ptr<CBackupJob> previous = std::move(m_active);
  m_active = std::move(job);
  // The job's own file holds it as it was last saved, which is what a restart takes up: it
  // becomes "active.job" in one step.
  const std::string own = m_active ? PathOf(IdOf(*m_active)) : std::string();
  if (!own.empty() && m_env->MoveFileReplace(own, PathOf(kActiveJobFile)) == 0) {
    return previous;
  }
  SaveActiveJob();
  if (m_active) DeleteJobFile(*m_active);
  return previous;
}

bool CJobQueue::Push(std::unique_ptr<CBackupJob> job, int level, bool atFront, bool notify) {
  CBackupJob& queued = *job;
  // The job's file comes first, so "job.queue" never names a missing file.
  SaveJob(queued);
  bool ok = m_queue.Push(std::move(job), level, atFront, notify);
  SaveQ();
  return ok;
}

std::unique_ptr<CBackupJob> CJobQueue::Pop() {
  std::unique_ptr<CBackupJob> job = m_queue.TryPop();
  if (job) SaveQ();
  return job;
}

std::unique_ptr<CBackupJob> CJobQueue::WaitPop(uint32_t timeoutMs) {
  std::unique_ptr<CBackupJob> job = m_queue.WaitPop(timeoutMs);
  if (job) SaveQ();
  return job;
}

std::unique_ptr<CBackupJob> CJobQueue::RemoveFirstIf(const Predicate& pred) {
  std::unique_ptr<CBackupJob> job = m_queue.RemoveFirstIf(pred);
  if (job) SaveQ();
  return job;
}

std::vector<std::unique_ptr<CBackupJob>> CJobQueue::RemoveIf(const Predicate& pred) {
  std::vector<std::unique_ptr<CBackupJob>> jobs = m_queue.RemoveIf(pred);
  if (!jobs.empty()) SaveQ();
  return jobs;
}

bool CJobQueue::HasJob(const std::string& idText) {
  return m_queue.Find([&](CBackupJob* job) { return EqualsNoCase(IdOf(*job), idText); }) != nullptr;
}

void CJobQueue::ForEach(const std::function<void(CBackupJob*)>& visitor) {
  if (m_active) visitor(m_active.get());
  m_queue.Visit([&](CBackupJob* job) {
    visitor(job);
    return true;
  });
}

void CJobQueue::AbortAll(CBackupJob* busy) {
  tbdprintf(TB_INFO, "CJobQueue(%s)::AbortAll njobs: %u\n", m_name.c_str(),
            static_cast<unsigned>(m_queue.GetCount() + (m_active ? 1 : 0)));
  if (m_active && m_active.get() == busy) {
    m_active->MarkAborting();
  } else if (m_active) {
    m_active->Abort();
    SaveActiveJob();
  }
  m_queue.Visit([&](CBackupJob* job) {
    job->Abort();
    // The abort survives a restart.
    SaveJob(*job);
    return true;
  });
  SaveQ();
}

void CJobQueue::SaveJob(CBackupJob& job) {
  if (!WriteJobFile(PathOf(IdOf(job)), job)) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::SaveJob failed opening job for writing\n", m_name.c_str());
  }
}

void CJobQueue::DeleteJobFile(const CBackupJob& job) {
  const std::string path = PathOf(IdOf(job));
  if (!path.empty()) DeleteFileLong(*m_env, path);
}

void CJobQueue::SaveActiveJob() {
  const std::string path = PathOf(kActiveJobFile);
  if (!m_active) {
    if (!path.empty()) DeleteFileLong(*m_env, path);
    return;
  }
  if (!WriteJobFile(path, *m_active)) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::SaveActiveJob failed opening active.job for writing\n",
              m_name.c_str());
  }
}

void CJobQueue::SaveQ() {
  if (m_deferList) {
    m_listDirty = true;
    return;
  }
  WriteList();
}

void CJobQueue::FlushList(bool force) {
  if (!m_listDirty) return;
  if (!force && m_env->MonotonicMs() - m_listWrittenMs < kListWriteMs) return;
  WriteList();
}

void CJobQueue::WriteList() {
  m_listDirty = false;
  m_listWrittenMs = m_env->MonotonicMs();
  const std::string path = PathOf(kQueueFile);
  std::string ids;
  unsigned count = 0;
  m_queue.Visit([&](CBackupJob* job) {
    ids += IdOf(*job) + "\r\n";
    ++count;
    return true;
  });
  if (count == 0) {
    if (!path.empty()) DeleteFileLong(*m_env, path);
    return;
  }
  const std::string text = std::to_string(count) + "\r\n" + ids;
  qb::platform::AtomicWriteStep failed = qb::platform::AtomicWriteStep::kOpen;
  if (path.empty() || !qb::platform::WriteFileAtomic(*m_env, path, text, kFileMode, &failed, kJobFileDurability)) {
    if (failed == qb::platform::AtomicWriteStep::kOpen) {
      tbdprintf(TB_ERROR, "CJobQueue(%s)::SaveQ failed opening %s\n", m_name.c_str(), path.c_str());
    } else {
      tbdprintf(TB_ERROR, "CJobQueue(%s)::SaveQ failed writing %s\n", m_name.c_str(), path.c_str());
    }
  }
}

std::unique_ptr<CBackupJob> CJobQueue::LoadJob(const std::string& path) {
  if (!m_storage) return nullptr;
  std::string text;
  if (IsPlainFile(*m_env, path) != 1 || !m_env->ReadFileToString(path, text)) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::LoadJob failed opening job file: %s\n", m_name.c_str(),
              path.c_str());
    return nullptr;
  }
  CJobFileReader file(std::move(text));
  std::string first;
  if (!file.ReadLine(first)) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::LoadJob failed reading jobtype from file\n", m_name.c_str());
    return nullptr;
  }
  std::istringstream words(first);
  std::string typeWord, versionText;
  words >> typeWord >> versionText;
  const int32_t version = static_cast<int32_t>(std::strtol(versionText.c_str(), nullptr, 10));
  std::unique_ptr<CBackupJob> job = m_storage->CreateJob(typeWord);
  if (!job) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::LoadJob bad jobtype: %s in file\n", m_name.c_str(),
              first.c_str());
    return nullptr;
  }
  bool read = false;
  try {
    read = job->Deserialize(file, version);
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::LoadJob job object failed to read itself\n", m_name.c_str());
    return nullptr;
  }
  const std::string boot = file.ReadBoot();
  job->OnDeSerialized(m_storage->GetClient());
  if (!WorkFilesCanBeTrusted(boot)) job->OnWorkFilesUntrusted();
  return job;
}

bool CJobQueue::WorkFilesCanBeTrusted(const std::string& writtenInBoot) {
  // Work files are not synced: a restart of the service finds in them what was written, a
  // restart of the machine may not. A job in memory holds only files of this boot (those of
  // an earlier one are dropped here), so a file written in this boot vouches for its job's.
  const std::string boot = qb::platform::BootId();
  return !boot.empty() && writtenInBoot == boot;
}

void CJobQueue::LoadActive() {
  const std::string path = PathOf(kActiveJobFile);
  if (IsPlainFile(*m_env, path) != 1) return;
  std::unique_ptr<CBackupJob> job = LoadJob(path);
  if (job) {
    tbdprintf(TB_INFO, "CJobQueue(%s)::Load active job: %s (%s)\n", m_name.c_str(),
              IdOf(*job).c_str(), job->GetPath().c_str());
    m_active = std::move(job);
  } else {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::Load failed reading active job file\n", m_name.c_str());
    (void)SetActiveJob(nullptr);
  }
}

void CJobQueue::AddLoadedJob(const std::string& idText) {
  if (HasJob(idText)) {
    tbdprintf(TB_WARN, "CJobQueue(%s)::Load skipping duplicate jobid: %s\n", m_name.c_str(),
              idText.c_str());
    return;
  }
  const std::string path = PathOf(idText);
  if (IsPlainFile(*m_env, path) != 1) {
    // The list is written late: the job ended, or became active, after it was written.
    tbdprintf(TB_INFO, "CJobQueue(%s)::Load listed jobid: %s has no file, no longer pending\n", m_name.c_str(),
              idText.c_str());
    return;
  }
  if (m_active && IdOf(*m_active) == idText) {
    // A pre-empted job is listed again before the next job replaces "active.job"; when a
    // crash came between, the listed copy is the newer one.
    tbdprintf(TB_WARN, "CJobQueue(%s)::Load jobid: %s is both active and queued, keeping it queued\n",
              m_name.c_str(), idText.c_str());
    (void)SetActiveJob(nullptr);
  }
  std::unique_ptr<CBackupJob> job = LoadJob(path);
  if (!job) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::Load failed reading jobfile for jobid: %s\n",
              m_name.c_str(), idText.c_str());
    DeleteFileLong(*m_env, path);
    return;
  }
  if (job->IsRestartable()) {
    tbdprintf(TB_INFO, "CJobQueue(%s)::Load loaded job: id: %s priority: %d path: %s\n",
              m_name.c_str(), idText.c_str(), job->GetPriority(), job->GetPath().c_str());
  } else {
    tbdprintf(TB_INFO, "CJobQueue(%s)::Load aborting non-restartable jobid: %s\n", m_name.c_str(),
              idText.c_str());
    job->MarkAborting();
  }
  const int level = job->GetPriority();
  m_queue.Push(std::move(job), level, false, false);
}

void CJobQueue::LoadPending() {
  const std::string path = PathOf(kQueueFile);
  if (IsPlainFile(*m_env, path) != 1) return;
  std::string text;
  if (!m_env->ReadFileToString(path, text)) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::Load failed opening queue file: %s\n", m_name.c_str(),
              path.c_str());
    return;
  }
  CJobFileReader file(std::move(text));
  std::string line;
  if (!file.ReadLine(line)) {
    tbdprintf(TB_ERROR, "CJobQueue(%s)::Load failed reading njobs from job.queue\n", m_name.c_str());
    return;
  }
  const int count = static_cast<int>(std::strtol(line.c_str(), nullptr, 10));
  tbdprintf(TB_INFO, "CJobQueue(%s)::Load loading %d jobs from job.queue\n", m_name.c_str(), count);
  for (int i = 0; i < count; ++i) {
    if (!file.ReadLine(line)) {
      tbdprintf(TB_ERROR, "CJobQueue(%s)::Load failed reading jobid from job.queue i: %d\n",
                m_name.c_str(), i);
      break;
    }
    // Only GUID text names a job file, so a damaged list never reaches another file.
    const std::string id = CanonicalId(line);
    if (id.empty()) {
      tbdprintf(TB_ERROR, "CJobQueue(%s)::Load bad jobid in job.queue i: %d\n", m_name.c_str(), i);
      continue;
    }
    AddLoadedJob(id);
  }
}

void CJobQueue::RecoverUnlisted() {
  // A job file that no list names was being moved when the process stopped: pending jobs
  // are listed only once their file exists, and a file goes only after its job is saved
  // elsewhere.
  std::vector<std::string> ids;
  CLongPathFind find;
  for (bool more = find.FindFile(PathOf("*")); more; more = find.FindNextFile()) {
    const std::string name = find.GetFileName();
    if (CanonicalId(name) == name && IsPlainFile(*m_env, find.GetFilePath()) == 1) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    if ((m_active && IdOf(*m_active) == id) || HasJob(id)) continue;
    tbdprintf(TB_WARN, "CJobQueue(%s)::Load recovering unlisted jobid: %s\n", m_name.c_str(), id.c_str());
    AddLoadedJob(id);
  }
}

bool CJobQueue::Load() {
  tbdprintf(TB_INFO, "CJobQueue(%s)::Load\n", m_name.c_str());
  if (!m_storage) return false;
  if (m_loaded) return true;
  try {
    LoadActive();
    LoadPending();
    if (!m_folder.empty()) RecoverUnlisted();
    WriteList();
    m_loaded = true;
    DeleteOldJobFiles();
    return true;
  } catch (const std::exception&) {
    tbdprintf(TB_ERROR, "exception during CJobQueue(%s)::Load\n", m_name.c_str());
    // The files stay, so a later Load can try again.
    Clear();
    return false;
  }
}

void CJobQueue::DeleteOldJobFiles() {
  if (m_folder.empty()) return;
  std::vector<std::string> old;
  CLongPathFind find;
  for (bool more = find.FindFile(PathOf("*")); more; more = find.FindNextFile()) {
    if (find.IsDots()) continue;
    const std::string name = find.GetFileName();
    const std::string path = find.GetFilePath();
    // Plain files only: every regular file carries the archive bit here, so the bit is not
    // asked for; hidden (dot) and read-only files, folders and links are left alone.
    const uint32_t attrs = m_env->FileAttributesOf(path);
    if (attrs == qb::platform::kInvalidAttributes || (attrs & ~qb::platform::kAttrArchive) != 0) continue;
    if (EqualsNoCase(name, kActiveJobFile) || EqualsNoCase(name, kQueueFile) || HasJob(name)) continue;
    tbdprintf(TB_INFO, "CJobQueue(%s)::DeleteOldJobFiles: old: %s\n", m_name.c_str(), name.c_str());
    old.push_back(path);
  }
  find.Close();
  for (const std::string& path : old) DeleteFileLong(*m_env, path);
}

std::unique_ptr<CBackupJob> CJobQueue::Reset() {
  tbdprintf(TB_INFO, "CJobQueue(%s)::Reset\n", m_name.c_str());
  m_queue.Clear();
  WriteList();
  std::unique_ptr<CBackupJob> active = SetActiveJob(nullptr);
  m_loaded = true;
  DeleteOldJobFiles();
  return active;
}

void CJobQueue::Clear() {
  tbdprintf(TB_INFO, "CJobQueue(%s)::Clear\n", m_name.c_str());
  // The files stay as the queue stands now.
  FlushList(true);
  m_queue.Clear();
  m_active.reset();
  m_loaded = false;
}

void CJobQueue::Dump() {
  tbdprintf(TB_INFO, "CJobQueue(%s)::Dump hasactive: %d n=%u\n", m_name.c_str(), m_active ? 1 : 0,
            static_cast<unsigned>(m_queue.GetCount()));
  CDebugJobDumper dumper;
  ForEach([&](CBackupJob* job) { dumper.Dump(*job); });
}

}  // namespace QuilletBackup_Client

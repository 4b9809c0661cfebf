#include "client/jobs/CBackupDataSource.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "client/comm/CommResults.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CFileSink.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/CJobHost.h"
#include "client/jobs/CJobStorage.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/CShadowCopyHelper.h"
#include "client/jobs/CUnbufferedFile.h"
#include "client/jobs/CVersionClock.h"
#include "client/jobs/FileOpenModes.h"
#include "client/jobs/JobGuid.h"
#include "client/jobs/JobProgress.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/CFileVersion.h"
#include "common/FileHelpers.h"
#include "platform/DirectIo.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/FileWriteWatch.h"
#include "platform/SparseFile.h"
#include "platform/FolderReachCache.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// A file that changes during every copy is given up after this many fresh starts.
constexpr int kMaxCopyRestarts = 3;

// Errors with which a file that another program holds cannot be opened for the copy.
bool IsLockedError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EBUSY || error == ETXTBSY; }

// The file at path, or nothing, as its size and times say.
bool StatPath(const std::string& path, qb::platform::FileStamp& stamp) {
  bool direct = false;
  qb::platform::FileHandle file =
      qb::platform::OpenRegularFile(path, OpenModeToFlags(modeRead | typeBinary), false, direct);
  return file.IsOpen() && qb::platform::GetFileStamp(file.Get(), stamp) == 0;
}

// Whether others may reach the file open on fd with status opened, opened by path.
int32_t ReachOf(CJobStorage* storage, int fd, const struct stat& opened, const std::string& path) {
  return storage ? storage->OthersMayReachOpened(fd, opened, path)
                 : qb::platform::FolderReachCache::Judge(fd, opened, path);
}

// The reach of a snapshot's data: judged on the folders of the file held before it was taken
// (source, opened by path), unknown unless the snapshot keeps that file's owner, mode, size
// and time.
int32_t SnapshotReach(CJobStorage* storage, int source, const std::string& path, const struct stat& copied) {
  struct stat held {};
  if (source < 0 || ::fstat(source, &held) != 0 || held.st_uid != copied.st_uid || held.st_gid != copied.st_gid ||
      held.st_mode != copied.st_mode || held.st_size != copied.st_size ||
      held.st_mtim.tv_sec != copied.st_mtim.tv_sec) {
    return -1;
  }
  return ReachOf(storage, source, held, path);
}

// Why the file read in place must be taken again: change, or another length than it has.
std::string WhyTakenAgain(qb::platform::FileWriteWatch::Change change, const char* changed, const char* otherLength) {
  if (change == qb::platform::FileWriteWatch::Change::kNone) return otherLength;
  return std::string(changed) + " (" + qb::platform::FileWriteWatch::Describe(change) + ")";
}

}  // namespace

CBackupDataSource::CBackupDataSource(CBackupJob& job, IBackupDataOwner& owner, const BackupJobKind& kind,
                                     int forceShadow)
    : m_job(job), m_owner(owner), m_kind(kind), m_forceShadow(forceShadow ? 1 : 0) {}

CBackupDataSource::~CBackupDataSource() = default;

void CBackupDataSource::Attach(CJobStorage* storage, CJobHost* host) {
  m_storage = storage;
  m_host = host;
}

const std::string& CBackupDataSource::JobIdText() const { return m_job.GetIdText(); }

void CBackupDataSource::DeleteTempFile(const std::string& path) { DeleteJobTempFile(m_storage, path); }

qb::platform::FreeSpaceReserve CBackupDataSource::SpaceReserve() const {
  return m_host ? m_host->GetFreeSpaceReserve() : qb::platform::FreeSpaceReserve();
}

int32_t CBackupDataSource::CheckTempRoom(uint64_t bytes, const char* step, const char* what, int32_t failure) {
  const std::string folder = m_storage->GetTempPath();
  const qb::platform::FreeSpaceReserve reserve = SpaceReserve();
  qb::platform::FreeSpace room;
  const int err = qb::platform::CheckRoomFor(folder, bytes, reserve, &room);
  if (err == 0) return rcOk;
  m_job.SetNativeError(err);
  // The data source's traces name the job's class (CRemoteBackupJob, CRemoteBackupJob2), which
  // held this code before the data source had a class of its own.
  if (err == ENOSPC) {
    tbdprintf(TB_ERROR, "%s::%s jobid: %s no room for %s of %s in %s: %s\n", m_kind.className, step,
              JobIdText().c_str(), what, m_job.GetPath().c_str(), folder.c_str(),
              qb::platform::DescribeRefusal(bytes, room, reserve).c_str());
  } else {
    tbdprintf(TB_ERROR, "%s::%s jobid: %s cannot see the room in %s err: %d\n", m_kind.className, step,
              JobIdText().c_str(), folder.c_str(), err);
  }
  return failure;
}

void CBackupDataSource::RecordTaken(const struct stat& st, int32_t othersReach) {
  const std::string& path = m_job.GetPath();
  m_version = CVersionClock::Shared().Next(path);
  m_fileOwner = LookupAccountName(st.st_uid);
  m_ownerUid = static_cast<int32_t>(st.st_uid);
  const uint32_t atts = qb::platform::AttributesFromMode(st.st_mode, path.substr(path.find_last_of('/') + 1));
  m_atts = static_cast<int32_t>(qb::platform::AttributesWithMode(atts, st.st_mode));
  m_size = static_cast<int64_t>(st.st_size);
  m_lwTime = st.st_mtim.tv_sec;
  // Who else could read it then: its group, and whether others could reach it at all.
  m_owner.OnFileTaken(CStoredVersion{true, m_size, m_lwTime, m_atts, m_ownerUid, static_cast<int32_t>(st.st_gid),
                                     othersReach, m_version});
}

bool CBackupDataSource::ReadBackVersion(CStoredVersion& version) const {
  if (m_ownerUid < 0) return false;
  version = CStoredVersion{true, m_size, m_lwTime, m_atts, m_ownerUid, -1, -1, m_version};
  return true;
}

bool CBackupDataSource::IsUntaken() const { return !m_copySink && !m_copyBytes && !m_shadow; }

void CBackupDataSource::DropReader() { m_reader.reset(); }

int32_t CBackupDataSource::FailCopy(int32_t code) {
  m_job.SetCode(code);
  m_job.SetResult(jrCouldNotStart);
  return code;
}

int32_t CBackupDataSource::CopyStep(bool& more, bool& held, bool& copied) {
  more = false;
  held = false;
  copied = false;
  const std::string jobId = JobIdText();
  if (IsUntaken()) {
    if (m_forceShadow) {
      if (m_kind.readsInPlace && !m_inPlaceRefused) {
        const int32_t inPlace = ReadInPlace();
        if (inPlace == rcOk) {
          more = held = true;
          m_job.SetCode(rcOk);
          return rcOk;
        }
        if (inPlace == rcShadowCopyNotAllowed) return FailCopy(rcShadowCopyNotAllowed);
      }
      const int32_t rc = MakeShadowCopy(false);
      if (rc == rcOk) {
        more = held = true;
        return rcOk;
      }
      if (rc == rcShadowCopyNotAllowed) return FailCopy(rcShadowCopyNotAllowed);
      // No snapshot: the work copy instead. The second generation keeps the copy's own code.
      m_shadow.reset();
      m_copyPath.clear();
      m_place = Place::kNone;
      if (const int32_t copy = SetupCopy(); copy != rcOk) {
        return FailCopy(m_kind.generation == 2 ? copy : rcCopyForBackupFailed);
      }
    } else if (const int32_t rc = SetupCopy(); rc != rcOk) {
      if (rc == rcCopyForBackupFailed && IsLockedError(m_job.GetNativeError())) {
        int32_t code = MakeShadowCopy(false);
        m_job.SetCode(code);
        if (code == rcOk) {
          more = held = true;
          m_job.SetResult(jrRunning);
          return rcOk;
        }
        m_shadow.reset();
        if (code != rcShadowCopyNotAllowed) code = rcCopyForBackupFailed;
        return FailCopy(code);
      }
      return rc;
    }
  }

  const int64_t size = m_size;
  if (m_copied < size && m_reader && m_copySink) SkipSourceHole();
  if (m_copied < size && m_reader) {
    const uint8_t* data = nullptr;
    const int64_t n = m_reader->Read(static_cast<uint64_t>(std::min<int64_t>(m_kind.blockSize, size - m_copied)), &data);
    if (n < 0) {
      m_job.SetNativeError(errno);
      tbdprintf(TB_ERROR, "%s::OnMakingCopy jobid: %s failed copying file for backup. err: %u path: %s\n",
                m_kind.className, jobId.c_str(), static_cast<unsigned>(errno), m_job.GetPath().c_str());
      m_reader.reset();
      return FailCopy(rcCopyForBackupFailed);
    }
    if (n > 0) {
      if (m_copyBytes) {
        m_copyBytes->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      } else if (!m_copySink->Write(data, 0, static_cast<size_t>(n))) {
        m_job.SetNativeError(m_copySink->GetLastError());
        tbdprintf(TB_ERROR, "%s::OnMakingCopy jobid: %s failed copying file for backup. err: %u path: %s%s%s\n",
                  m_kind.className, jobId.c_str(), static_cast<unsigned>(m_copySink->GetLastError()),
                  m_job.GetPath().c_str(), m_copySink->RefusedForReserve() ? " the copy: " : "",
                  m_copySink->RefusedForReserve() ? m_copySink->DescribeRefusal().c_str() : "");
        m_reader.reset();
        return FailCopy(rcCopyForBackupFailed);
      }
      m_copied += n;
      more = copied = true;
      return rcOk;
    }
  }
  return FinishCopy(more, held);
}

int32_t CBackupDataSource::SetupCopy() {
  const std::string jobId = JobIdText();
  const std::string& path = m_job.GetPath();
  tbdprintf(TbVerbose(), "%s::SetupCopy jobid: %s\n", m_kind.className, jobId.c_str());
  bool restarting = !m_copyPath.empty();
  m_place = PlaceOfPath();

  // Never a link's target, never a fifo or device: only a regular file is copied.
  m_reader = std::make_unique<CUnbufferedFile>();
  // A small file's copy is read once into memory: from the page cache, where a file just
  // written still is, not around it.
  if (m_job.IsLight()) m_reader->ReadThroughCache();
  int error = 0;
  // The backup's reads leave the user's file as they found it, its access time too.
  if (!m_reader->Open(path, path, modeRead | typeBinary | osNoAccessTime, kSequentialReadBuffer, &error)) {
    m_job.SetNativeError(error);
    tbdprintf(TB_ERROR, "%s::SetupCopy jobid: %s failed opening file for backup. err: %u path: %s\n", m_kind.className,
              jobId.c_str(), static_cast<unsigned>(error), path.c_str());
    m_reader.reset();
    return FailCopy(rcCopyForBackupFailed);
  }
  qb::platform::FileStamp stamp;
  // The owner and mode of the file opened, not of whatever the path names a moment later.
  struct stat opened {};
  // The status the open's own check took serves, so the file is not asked again.
  if (const struct stat* status = m_reader->GetOpenedStatus()) {
    opened = *status;
    stamp = qb::platform::StampOf(opened);
  } else if (int err = qb::platform::GetFileStamp(m_reader->GetHandle(), stamp, &opened); err != 0) {
    m_job.SetNativeError(err);
    tbdprintf(TB_ERROR, "%s::SetupCopy jobid: %s failed stat'ing file for backup. err: %u path: %s\n", m_kind.className,
              jobId.c_str(), static_cast<unsigned>(err), path.c_str());
    m_reader.reset();
    return FailCopy(rcCopyForBackupFailed);
  }
  if (restarting) {
    const bool changed = m_haveSourceStamp ? !(stamp == m_sourceStamp)
                                           : stamp.mtimeSec != m_lwTime ||
                                                 static_cast<int64_t>(stamp.size) != m_size;
    if (changed) {
      tbdprintf(TB_INFO, "%s::SetupCopy jobid: %s mod time different, totally restarting\n", m_kind.className,
                jobId.c_str());
      if (m_copySink) {
        m_copySink.reset();
      } else {
        DeleteTempFile(m_copyPath);
      }
      m_copyPath.clear();
      m_place = Place::kNone;
      restarting = false;
    }
  }
  if (!restarting) {
    m_owner.OnDataHeld();
    RecordTaken(opened, ReachOf(m_storage, m_reader->GetHandle(), opened, path));
    m_sourceStamp = stamp;
    m_haveSourceStamp = true;
  }
  const int64_t size = m_size;
  if (size == 0) {
    tbdprintf(TB_ERROR, "%s::SetupCopy jobid: %s input file is 0-len.\n", m_kind.className, jobId.c_str());
    m_reader.reset();
    return FailCopy(rcZeroLengthFile);
  }
  if (!restarting && m_kind.generation == 1 && size <= kMemoryWorkMax) {
    m_copyBytes = std::make_shared<std::string>();
    m_copyBytes->reserve(static_cast<size_t>(size));
    m_place = Place::kMemory;
    m_copied = 0;
    m_sourceDataEnd = 0;
    m_job.SetCode(rcOk);
    return rcOk;
  }
  if (!m_copySink) {
    const std::string tempPath = m_storage->GetTempPath();
    if (restarting) {
      m_copySink = std::make_unique<CTempFileSink>(nullptr, m_copyPath);
    } else {
      m_copySink = std::make_unique<CTempFileSink>(nullptr, "qbb", tempPath, false);
      m_copyPath = m_copySink->GetPath();
      m_place = Place::kWorkCopy;
      tbdprintf(TbVerbose(), "%s::OnMakingCopy jobid: %s copy path: %s\n", m_kind.className, jobId.c_str(),
                m_copyPath.c_str());
    }
    m_copySink->SetSyncOnFinish(false);
    if (m_copySink->GetFile() < 0) {
      m_job.SetNativeError(m_copySink->GetLastError());
      tbdprintf(TB_ERROR, "%s::SetupCopy jobid: %s failed opening temp file for backup copy. err: %u path: %s\n",
                m_kind.className, jobId.c_str(), static_cast<unsigned>(m_copySink->GetLastError()), m_copyPath.c_str());
      m_reader.reset();
      return FailCopy(rcCopyForBackupFailed);
    }
    m_copySink->SetSpaceReserve(SpaceReserve());
  }
  // The copy takes the source's data, less what an earlier copy already holds.
  uint64_t sourceBytes = 0;
  uint64_t copyBytes = 0;
  qb::platform::AllocatedBytes(m_reader->GetHandle(), sourceBytes);
  qb::platform::AllocatedBytes(m_copySink->GetFile(), copyBytes);
  if (const int32_t room = CheckTempRoom(sourceBytes > copyBytes ? sourceBytes - copyBytes : 0, "SetupCopy",
                                         "the copy", rcCopyForBackupFailed);
      room != rcOk) {
    m_reader.reset();
    m_copySink.reset();
    m_copyPath.clear();
    m_place = Place::kNone;
    return FailCopy(room);
  }
  m_copied = m_copySink->GetPosition();
  m_sourceDataEnd = m_copied;
  if (m_copied > size) {
    // A work copy longer than the file belongs to another version of it.
    tbdprintf(TB_INFO, "%s::SetupCopy jobid: %s mod time different, totally restarting\n", m_kind.className,
              jobId.c_str());
    m_copySink.reset();
    m_copyPath.clear();
    m_place = Place::kNone;
    m_reader.reset();
    return SetupCopy();
  }
  if (m_copied > 0) {
    tbdprintf(TB_INFO, "%s::SetupCopy jobid: %s resuming copy at: %" PRId64 ".\n", m_kind.className, jobId.c_str(),
              m_copied);
    if (m_reader->Seek(static_cast<uint64_t>(m_copied)) < 0) {
      m_job.SetNativeError(errno);
      tbdprintf(TB_ERROR, "%s::SetupCopy jobid: %s failed seeking orign file err: %u path: %s\n", m_kind.className,
                jobId.c_str(), static_cast<unsigned>(errno), path.c_str());
      m_reader.reset();
      return FailCopy(rcCopyForBackupFailed);
    }
  }
  m_job.SetCode(rcOk);
  return rcOk;
}

void CBackupDataSource::SkipSourceHole() {
  if (m_copied < m_sourceDataEnd) return;
  const int64_t size = m_size;
  uint64_t start = 0;
  uint64_t end = 0;
  const int err = qb::platform::NextDataStretch(m_reader->GetHandle(), static_cast<uint64_t>(m_copied),
                                                static_cast<uint64_t>(size), start, end);
  if (err == ENXIO) {
    start = end = static_cast<uint64_t>(size);
  } else if (err != 0) {
    // Read on as if it all held data.
    m_sourceDataEnd = size;
    return;
  }
  if (start > static_cast<uint64_t>(m_copied) && m_copySink->AppendHole(start - static_cast<uint64_t>(m_copied))) {
    m_copied = static_cast<int64_t>(start);
    if (m_copied < size) m_reader->Seek(start);
  }
  m_sourceDataEnd = static_cast<int64_t>(end);
}

int32_t CBackupDataSource::FinishCopy(bool& more, bool& held) {
  const std::string jobId = JobIdText();
  more = true;
  qb::platform::FileStamp after;
  const bool haveAfter = m_reader && qb::platform::GetFileStamp(m_reader->GetHandle(), after) == 0;
  m_reader.reset();
  const bool synced = m_copyBytes || (m_copySink && m_copySink->Finish());
  if (m_copySink) {
    m_copySink->Close();
    DetachTempFile(*m_copySink);
    m_copySink.reset();
  }
  if (!haveAfter || !(after == m_sourceStamp)) {
    // The file changed while it was copied: the copy would mix two versions of it.
    tbdprintf(TB_INFO, "%s::SetupCopy jobid: %s mod time different, totally restarting\n", m_kind.className,
              jobId.c_str());
    DeleteTempFile(m_copyPath);
    m_copyPath.clear();
    m_copyBytes.reset();
    m_place = Place::kNone;
    m_haveSourceStamp = false;
    if (++m_copyRestarts > kMaxCopyRestarts) {
      tbdprintf(TB_ERROR, "%s::OnMakingCopy jobid: %s file changed during every copy: %s\n", m_kind.className,
                jobId.c_str(), m_job.GetPath().c_str());
      more = false;
      return FailCopy(rcCopyForBackupFailed);
    }
    return rcOk;
  }
  held = true;
  const int64_t size = m_size;
  qb::platform::FileStamp copy;
  const int64_t copySize = m_copyBytes                     ? static_cast<int64_t>(m_copyBytes->size())
                           : StatPath(m_copyPath, copy) ? static_cast<int64_t>(copy.size)
                                                        : -1;
  if (!synced || copySize != size) {
    tbdprintf(TB_ERROR, "%s::OnMakingCopy jobid: %s copysize: %" PRId64 " != origsize: %" PRId64 "\n", m_kind.className,
              jobId.c_str(), copySize, size);
    more = false;
    return FailCopy(rcCopyForBackupFailed);
  }
  m_job.SetCode(rcOk);
  return rcOk;
}

bool CBackupDataSource::SnapshotAllowed() {
  if (!m_kind.asksShadowCopyDelay || (m_host && m_host->IsShadowCopyDelayOver())) return true;
  tbdprintf(TB_INFO, "%s::MakeShadowCopy not allowed\n", m_kind.className);
  return false;
}

bool CBackupDataSource::ReadsInPlace() const { return m_place == Place::kInPlace; }

CBackupDataSource::Place CBackupDataSource::PlaceOfPath() const {
  if (m_copyPath.empty()) return Place::kNone;
  return m_copyPath == m_job.GetPath() ? Place::kInPlace : Place::kWorkCopy;
}

int32_t CBackupDataSource::ReadInPlace() {
  const std::string jobId = JobIdText();
  const std::string& path = m_job.GetPath();
  // It stands in for the snapshot, and so waits as long as one.
  if (!SnapshotAllowed()) return rcShadowCopyNotAllowed;
  bool direct = false;
  qb::platform::FileHandle file =
      qb::platform::OpenRegularFile(path, OpenModeToFlags(modeRead | typeBinary | osNoAccessTime), false, direct);
  if (!file.IsOpen()) {
    tbdprintf(TB_INFO, "%s::ReadInPlace jobid: %s cannot open err: %d path: %s\n", m_kind.className, jobId.c_str(),
              errno, path.c_str());
    return rcCopyForBackupFailed;
  }
  m_owner.OnDataHeld();
  auto watch = std::make_unique<qb::platform::FileWriteWatch>();
  if (const int err = watch->Begin(file.Get()); err != 0) {
    tbdprintf(TB_INFO, "%s::ReadInPlace jobid: %s not read in place: %s; from a snapshot\n", m_kind.className,
              jobId.c_str(), err == EBUSY ? "it is open for writing" : std::strerror(err));
    return rcCopyForBackupFailed;
  }
  // The owner, mode, size and time of the file held, not of whatever the path names by now.
  struct stat held {};
  if (::fstat(watch->Get(), &held) != 0 || held.st_size == 0) return rcCopyForBackupFailed;
  RecordTaken(held, ReachOf(m_storage, watch->Get(), held, path));
  m_copyPath = path;
  m_place = Place::kInPlace;
  m_inPlace = std::move(watch);
  tbdprintf(TB_INFO, "%s::ReadInPlace jobid: %s nothing holds it open for writing: read in place size: %" PRId64
            " modtime: %" PRId64 "\n",
            m_kind.className, jobId.c_str(), m_size, m_lwTime);
  return rcOk;
}

int32_t CBackupDataSource::MakeShadowCopy(bool check) {
  if (m_shadow) return rcInternal;
  if (!SnapshotAllowed()) return rcShadowCopyNotAllowed;
  const std::string& path = m_job.GetPath();
  // The file the snapshot is taken of, held so that the reach recorded is judged on its folders.
  const qb::platform::FileHandle source = qb::platform::OpenFile(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  auto helper = std::make_unique<CShadowCopyHelper>();
  if (int rc = helper->CreateShadowCopy(path); rc != 0) {
    tbdprintf(TB_ERROR, "%s::MakeShadowCopy jobid: %s snapshot failed: %d\n", m_kind.className, JobIdText().c_str(),
              rc);
    return rcIOError;
  }
  const std::string shadowPath = helper->GetShadowPath();
  m_shadow = std::move(helper);
  m_owner.OnDataHeld();
  // The snapshot's file keeps the owner, mode, size and times the file had when its data was
  // taken; the job's path may name another file by now.
  struct stat copied {};
  {
    bool direct = false;
    qb::platform::FileHandle file =
        qb::platform::OpenRegularFile(shadowPath, OpenModeToFlags(modeRead | typeBinary), false, direct);
    if (!file.IsOpen() || ::fstat(file.Get(), &copied) != 0) {
      m_job.SetNativeError(errno);
      tbdprintf(TB_ERROR, "%s::MakeShadowCopy jobid: %s failed stat'ing file for backup. err: %u path: %s\n",
                m_kind.className, JobIdText().c_str(), static_cast<unsigned>(errno), shadowPath.c_str());
      return rcIOError;
    }
  }
  m_copyPath = shadowPath;
  m_place = Place::kSnapshot;
  const auto size = static_cast<int64_t>(copied.st_size);
  if (check) {
    const int64_t takenSize = m_size;
    const int64_t takenTime = m_lwTime;
    if (size == takenSize && copied.st_mtim.tv_sec == takenTime) return rcOk;
    tbdprintf(TB_ERROR,
              "%s::MakeShadowCopy bits have changed: sz: %" PRId64 " - %" PRId64 " time: %" PRId64 " - %" PRId64 "\n",
              m_kind.className, takenSize, size, takenTime, static_cast<int64_t>(copied.st_mtim.tv_sec));
    return rcCopyForBackupFailed;
  }
  if (size == 0) {
    tbdprintf(TB_ERROR, "%s::MakeShadowCopy jobid: %s input file is 0-len.\n", m_kind.className, JobIdText().c_str());
    return rcZeroLengthFile;
  }
  RecordTaken(copied, SnapshotReach(m_storage, source.Get(), path, copied));
  tbdprintf(TB_INFO,
            "%s::MakeShadowCopy owner: %s atts: %d size: %" PRId64 " vertime: %" PRId64 " modtime: %" PRId64 "\n",
            m_kind.className, m_fileOwner.c_str(), m_atts, m_size, m_version, m_lwTime);
  return rcOk;
}

int32_t CBackupDataSource::PlanOutputs(std::shared_ptr<std::string>& uploadBytes,
                                       std::shared_ptr<std::string>& sigBytes, int64_t size) {
  if (m_place == Place::kMemory) {
    uploadBytes = std::make_shared<std::string>();
    sigBytes = std::make_shared<std::string>();
    return rcOk;
  }
  // The new signature's size is known: room for it is there before the pipeline starts; the
  // upload file is held to the reserve as it grows.
  return CheckTempRoom(RsyncSignatureBytes(size), "SetupPipeline", "the new signature", rcBackupPipelineFailed);
}

void CBackupDataSource::TakeOutputs(const CTempFileSink* upload, const CTempFileSink* sig,
                                    std::shared_ptr<std::string> uploadBytes, std::shared_ptr<std::string> sigBytes) {
  m_uploadPath = upload ? upload->GetPath() : m_copyPath;
  m_sigTempPath = sig ? sig->GetPath() : std::string();
  m_uploadBytes = uploadBytes ? std::move(uploadBytes) : m_copyBytes;
  m_sigBytes = std::move(sigBytes);
}

void CBackupDataSource::TakeUploadFile(const std::string& path) {
  m_uploadPath = path;
  m_sigTempPath.clear();
}

std::unique_ptr<CUnbufferedFile> CBackupDataSource::OpenPipelineInput() {
  auto input = std::make_unique<CUnbufferedFile>();
  if (m_place == Place::kMemory) {
    input->OpenBytes(m_copyBytes);
    return input;
  }
  int error = 0;
  const std::string& volume = m_place == Place::kSnapshot ? m_job.GetPath() : m_copyPath;
  bool opened = false;
  if (m_inPlace) {
    // The file held since the copy stage, read directly as a copy's source is.
    opened = input->OpenDuplicate(m_inPlace->Get(), volume, kSequentialReadBuffer, &error);
  } else if (ReadsInPlace()) {
    // Its watch is gone: what the path names now was never checked.
    error = ESTALE;
  } else {
    // The input is the work copy or the snapshot just made, still in the page cache.
    input->ReadThroughCache();
    opened = input->Open(m_copyPath, volume, modeRead | typeBinary, kSequentialReadBuffer, &error);
  }
  if (opened) return input;
  m_job.SetNativeError(error);
  tbdprintf(TB_ERROR, "%s::Start jobid: %s, failed opening pipe input path: %s err: %u\n", m_kind.className,
            JobIdText().c_str(), m_copyPath.c_str(), static_cast<unsigned>(error));
  return nullptr;
}

std::string CBackupDataSource::CheckAfterPipeline(int64_t read) {
  if (!m_inPlace) return std::string();
  // Read in place, the data counts only when nothing could have changed the file meanwhile.
  const qb::platform::FileWriteWatch::Change change = m_inPlace->Check();
  if (change != qb::platform::FileWriteWatch::Change::kNone || read != m_size) {
    return WhyTakenAgain(change, "changed while it was read in place", "read in place to another length");
  }
  // Sent as it is, the file is read again by the upload: the watch goes on until the last
  // chunk has been read.
  if (!UploadsTheCopy()) m_inPlace.reset();
  return std::string();
}

void CBackupDataSource::OnPipelineDone(bool goingOn) {
  if (m_shadow && m_uploadPath != m_copyPath) m_shadow.reset();
  if (!goingOn) m_inPlace.reset();
}

bool CBackupDataSource::UploadsTheCopy() const {
  return m_place == Place::kMemory ? m_uploadBytes == m_copyBytes : m_uploadPath == m_copyPath;
}

void CBackupDataSource::FillUploadSource(CFileUpload::Source& source) const {
  source.lastWriteTime = m_lwTime;
  source.version = m_version;
  source.owner = m_fileOwner;
  source.attributes = m_atts;
  source.originalSize = m_size;
  source.path = m_uploadPath;
  source.bytes = m_uploadBytes;
  // The file read in place is read again under the same watch, through the descriptor held.
  source.heldFile = m_inPlace && UploadsTheCopy() ? m_inPlace->Get() : -1;
}

std::string CBackupDataSource::SectorPath() const {
  return m_place == Place::kSnapshot && m_uploadPath == m_copyPath ? m_job.GetPath() : m_uploadPath;
}

std::string CBackupDataSource::CheckAfterUpload(bool otherLength) {
  if (!m_inPlace) return std::string();
  // Every chunk has been read (or a read failed): the data counts only when nothing could
  // have changed the file since the pipeline began to read it, so that the hashes sent at
  // the start are those of the bytes sent.
  const qb::platform::FileWriteWatch::Change change = m_inPlace->Check();
  if (change == qb::platform::FileWriteWatch::Change::kNone && !otherLength) return std::string();
  return WhyTakenAgain(change, "changed while it was read in place and sent",
                       "sent at another length than it was read in place");
}

void CBackupDataSource::ReleaseWatch() { m_inPlace.reset(); }

bool CBackupDataSource::HasSignature() const { return !m_sigTempPath.empty() || m_sigBytes; }

bool CBackupDataSource::StampSignatureInMemory(uint16_t hashType, uint32_t crc) {
  if (!m_sigBytes || m_sigBytes->size() < kSigHeaderSize) return false;
  m_sigBytes->replace(0, kSigHeaderSize, CRsyncSigCache::MakeHeader(hashType, crc));
  return true;
}

int CBackupDataSource::StoreSignature() {
  const int err = m_sigBytes ? m_storage->GetSigCache().StoreSigBytes(*m_sigBytes, m_job.GetPath())
                             : m_storage->GetSigCache().StoreSig(m_sigTempPath, m_job.GetPath());
  if (err == 0) {
    m_sigTempPath.clear();
    m_sigBytes.reset();
  }
  return err;
}

void CBackupDataSource::TakeAgain(bool fromSnapshot) {
  DropSignature();
  DropUpload();
  m_uploadBytes.reset();
  m_sigBytes.reset();
  m_inPlace.reset();
  m_copyPath.clear();
  m_place = Place::kNone;
  // The copy stage again: read in place anew, or as for a file that cannot be read in place,
  // a snapshot, or when none can be made, a work copy.
  m_inPlaceRefused = fromSnapshot;
}

void CBackupDataSource::DropSignature() {
  DeleteTempFile(m_sigTempPath);
  m_sigTempPath.clear();
}

void CBackupDataSource::DropUpload() {
  if (m_uploadPath != m_copyPath) DeleteTempFile(m_uploadPath);
  m_uploadPath.clear();
}

void CBackupDataSource::DropCopy() {
  if (m_place == Place::kWorkCopy) DeleteTempFile(m_copyPath);
  m_copyPath.clear();
  // A small file's copy in memory is no file: it stays.
  if (m_place != Place::kMemory) m_place = Place::kNone;
}

void CBackupDataSource::ForgetOutputs() {
  m_uploadPath.clear();
  m_sigTempPath.clear();
}

int32_t CBackupDataSource::RestartCopy(bool justLoaded, bool& held) {
  held = false;
  // A copy held in memory is small: it is taken again whole.
  m_copyBytes.reset();
  if (m_place == Place::kMemory) m_place = Place::kNone;
  if (justLoaded && !m_copyPath.empty()) {
    // The stamp the copy began with did not survive: copy the file afresh. A snapshot's mark
    // stays until the copy stage takes the file.
    DeleteTempFile(m_copyPath);
    m_copyPath.clear();
    if (m_place != Place::kSnapshot) m_place = Place::kNone;
  }
  if (m_copyPath.empty()) return rcOk;
  int32_t code = SetupCopy();
  if (code == rcCopyForBackupFailed && IsLockedError(m_job.GetNativeError())) {
    code = MakeShadowCopy(false);
    if (code != rcOk) {
      m_shadow.reset();
      tbdprintf(TB_ERROR, "  failed making shadow copy on restart\n");
    } else {
      held = true;
    }
  }
  return code;
}

int32_t CBackupDataSource::RetakeSnapshot(bool justLoaded) {
  int32_t code = rcOk;
  if (justLoaded && m_place == Place::kSnapshot && (code = MakeShadowCopy(false)) != rcOk) {
    m_shadow.reset();
    tbdprintf(TB_ERROR, "  restart cannot recreate shadow copy\n");
  }
  return code;
}

int32_t CBackupDataSource::RetakeSnapshotForUpload(bool justLoaded, bool& pathChanged) {
  pathChanged = false;
  if (!justLoaded || m_place != Place::kSnapshot || m_uploadPath != m_copyPath) return rcOk;
  // The upload reads the file in a snapshot, which did not survive: a new snapshot must hold
  // the same file.
  const std::string oldCopy = m_copyPath;
  const int32_t code = MakeShadowCopy(true);
  if (code != rcOk) {
    tbdprintf(TB_ERROR, "  restart cannot recreate shadow copy\n");
    m_copyPath = oldCopy;
    m_place = Place::kSnapshot;
    return code;
  }
  m_uploadPath = m_copyPath;
  pathChanged = true;
  return rcOk;
}

void CBackupDataSource::Close(bool keepFiles) {
  m_reader.reset();
  // The job goes on later: its copy stays.
  if (keepFiles && m_copySink) DetachTempFile(*m_copySink);
  m_copySink.reset();
  m_shadow.reset();
  m_inPlace.reset();
  if (keepFiles) return;
  DropSignature();
  DropUpload();
  DropCopy();
}

bool CBackupDataSource::UsesFile(const std::string& path) const {
  return !path.empty() && (path == m_copyPath || path == m_uploadPath || path == m_sigTempPath);
}

void CBackupDataSource::WritePathLines(CJobFileWriter& file) const {
  file.WriteString("copy", m_copyPath);
  file.WriteString("upload", m_uploadPath);
  file.WriteString("tempsig", m_sigTempPath);
}

bool CBackupDataSource::ReadPathLines(CJobFileReader& file) {
  if (!file.ReadString(m_copyPath) || !file.ReadString(m_uploadPath) || !file.ReadString(m_sigTempPath)) return false;
  // A snapshot's file is told by the "isshadow" line after them.
  m_place = PlaceOfPath();
  return true;
}

void CBackupDataSource::WriteTakenLines(CJobFileWriter& file) const {
  file.WriteString("owner", m_fileOwner);
  file.WriteInt("origatts", m_atts);
  file.WriteInt64("origsize", m_size);
  file.WriteInt64("version", m_version);
  file.WriteInt64("lwtime", m_lwTime);
  file.WriteInt("forceshadow", m_forceShadow ? 1 : 0);
  file.WriteInt("isshadow", m_place == Place::kSnapshot ? 1 : 0);
}

bool CBackupDataSource::ReadTakenLines(CJobFileReader& file, int32_t version, bool pastCopy) {
  if (version >= 2) {
    if (!file.ReadString(m_fileOwner) || !file.ReadInt(m_atts) || !file.ReadInt64(m_size) ||
        !file.ReadInt64(m_version)) {
      return false;
    }
  } else if (pastCopy) {
    const std::string& path = m_job.GetPath();
    m_fileOwner = LookupFileOwner(path);
    CFileStatus status;
    if (GetFileStatusLong(path, status)) m_atts = status.m_attribute;
    if (GetFileStatusLong(m_copyPath, status)) {
      m_size = static_cast<int64_t>(status.m_size);
      m_version = status.m_mtime;
    }
  }
  if (version >= 3) {
    if (!file.ReadInt64(m_lwTime)) return false;
  } else {
    m_lwTime = m_version;
  }
  if (version < 4) return true;
  int32_t forceShadow = 0;
  int32_t isShadow = 0;
  if (!file.ReadInt(forceShadow) || !file.ReadInt(isShadow)) return false;
  m_forceShadow = forceShadow == 1 ? 1 : 0;
  if (isShadow == 1) m_place = Place::kSnapshot;
  return true;
}

void CBackupDataSource::WriteOwnerUidLine(CJobFileWriter& file) const { file.WriteInt("owneruid", m_ownerUid); }

bool CBackupDataSource::ReadOwnerUidLine(CJobFileReader& file) { return file.ReadInt(m_ownerUid); }

}  // namespace QuilletBackup_Client

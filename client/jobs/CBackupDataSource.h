// Where a backup job's data lives: the one place that decides how the file is taken (a small
// file read into memory, a work copy "qbb" in the storage temp folder, the file inside a
// snapshot, or the file read where it lies under a write watch), keeps the checks that come
// with each (the stamp check of a copy, the watch over the file read in place, the room in the
// temp folder, the snapshot the host allows), opens the pipeline's input, says what the upload
// sends and where the new signature is, deletes the job's own work files, and writes and reads
// its lines of the job's file. The job's steps ask it instead of telling the places apart.
// Used by one job on the thread that steps it only ("jobsched", or the side thread that runs
// a light job); not thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/BackupJobKind.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CFileUpload.h"
#include "platform/FileSnapshot.h"
#include "platform/FreeSpace.h"

namespace qb::platform {
class FileWriteWatch;
}

namespace QuilletBackup_Client {

class CJobFileReader;
class CJobFileWriter;
class CJobHost;
class CJobStorage;
class CShadowCopyHelper;
class CTempFileSink;
class CUnbufferedFile;

// What a data source asks of the job it serves.
class IBackupDataOwner {
 public:
  // Runs once the file's data is held, before the status of what was taken is read.
  virtual void OnDataHeld() = 0;
  // The file just taken is a new version to store, as version tells.
  virtual void OnFileTaken(const CStoredVersion& version) = 0;

 protected:
  ~IBackupDataOwner() = default;
};

class CBackupDataSource {
 public:
  // A file of up to this many bytes is copied, run through the pipeline and sent from memory
  // (first generation): its work files are never written.
  static constexpr int64_t kMemoryWorkMax = kSmallFileMaxBytes;

  // job and owner (the same job) and kind outlive the source; forceShadow: the file is taken
  // from a snapshot (or read in place) rather than copied.
  CBackupDataSource(CBackupJob& job, IBackupDataOwner& owner, const BackupJobKind& kind, int forceShadow);
  ~CBackupDataSource();
  CBackupDataSource(const CBackupDataSource&) = delete;
  CBackupDataSource& operator=(const CBackupDataSource&) = delete;

  // The storage connection (temp folder, signature cache) and the host that tells the room
  // to leave free and whether a snapshot may be made yet; not owned, either may be null.
  void Attach(CJobStorage* storage, CJobHost* host);

  // The copy stage.
  // Whether the copy stage has yet to choose how the file is taken.
  bool IsUntaken() const;
  // One step of the copy stage: chooses and takes the file, or copies one block, or ends the
  // copy. held: the data is held and the job goes past its copy stage (code tells whether
  // the copy is sound); copied: a block was copied and more follow. Failures set the job's
  // code and result (CouldNotStart). The step's code.
  int32_t CopyStep(bool& more, bool& held, bool& copied);
  // Bytes copied so far.
  int64_t Copied() const { return m_copied; }
  // Drops the file opened for the copy.
  void DropReader();

  // The pipeline.
  // Prepares the pipeline's outputs: in memory for a small file's work, else room for the new
  // signature in the temp folder. rcOk or the failure.
  int32_t PlanOutputs(std::shared_ptr<std::string>& uploadBytes, std::shared_ptr<std::string>& sigBytes,
                      int64_t size);
  // Takes what the pipeline made: the upload's file (null: the copy itself is sent) and the
  // new signature's, or their bytes in memory.
  void TakeOutputs(const CTempFileSink* upload, const CTempFileSink* sig, std::shared_ptr<std::string> uploadBytes,
                   std::shared_ptr<std::string> sigBytes);
  // An upload file made by a pipeline of the job's own, and no new signature.
  void TakeUploadFile(const std::string& path);
  // Opens the pipeline's input (traced and its native error kept when it cannot); null then.
  std::unique_ptr<CUnbufferedFile> OpenPipelineInput();
  // Once the pipeline read the whole file read in place (read bytes): empty when nothing could
  // have changed it meanwhile, else why it must be taken again. The watch goes on only when the
  // upload reads the file again.
  std::string CheckAfterPipeline(int64_t read);
  // The pipeline ended: a snapshot the upload does not read is let go, and (goingOn false) so
  // is the watch.
  void OnPipelineDone(bool goingOn);

  // The upload.
  // Whether the data sent is the copy itself (no compression, no delta).
  bool UploadsTheCopy() const;
  // Fills what the upload sends: its path or bytes, the file held in place, and the version
  // taken.
  void FillUploadSource(CFileUpload::Source& source) const;
  // The path whose file system tells the upload's sector size.
  std::string SectorPath() const;
  // Once every chunk was read (or a read failed) from the file read in place, otherLength when
  // it was sent at another length: empty when nothing could have changed it since the pipeline
  // began to read it, else why the transfer is given up. Empty when the file is not watched.
  std::string CheckAfterUpload(bool otherLength);
  // The server has every byte: nothing reads the file held any more.
  void ReleaseWatch();

  // The new signature.
  bool HasSignature() const;
  // Fills the header of the signature held in memory; false when it is not in memory.
  bool StampSignatureInMemory(uint16_t hashType, uint32_t crc);
  // Moves the new signature into the signature cache; an error code (0 when moved).
  int StoreSignature();

  // Taking the file again, restarts and clean-up.
  // Drops the work of the file read in place and takes it again (fromSnapshot: from a
  // snapshot, or a work copy, rather than in place).
  void TakeAgain(bool fromSnapshot);
  // Deletes the new signature, and the upload's file when it is not the copy.
  void DropSignature();
  void DropUpload();
  // Forgets the work copy (deleted) or the snapshot's or the file's path.
  void DropCopy();
  // Forgets the outputs' paths without deleting them.
  void ForgetOutputs();
  // Whether a job read back kept its work in memory: its lines name no copy and no snapshot.
  bool HeldInMemory() const { return m_place == Place::kNone || m_place == Place::kMemory; }
  // Whether the pipeline's input is the file itself, read in place.
  bool ReadsInPlace() const;
  // Read in place and sent as it is.
  bool SendsFileInPlace() const { return ReadsInPlace() && UploadsTheCopy(); }
  // The restart of the copy stage (justLoaded: read back from the job file). held: the file
  // was taken from a snapshot instead. The restart code.
  int32_t RestartCopy(bool justLoaded, bool& held);
  // A snapshot does not outlive the process: a job read back that read one takes a new one.
  int32_t RetakeSnapshot(bool justLoaded);
  // A job read back whose upload reads a snapshot's file: a new snapshot must hold the same
  // file. pathChanged: the upload's path is new.
  int32_t RetakeSnapshotForUpload(bool justLoaded, bool& pathChanged);
  // The job ends or stops: keepFiles leaves the work copy for a later run, else the job's
  // work files are deleted.
  void Close(bool keepFiles);

  // What was taken: the version stored, its owner, attributes (the POSIX mode among them),
  // size, number and last-write time.
  const std::string& Owner() const { return m_fileOwner; }
  int32_t Attributes() const { return m_atts; }
  int64_t Size() const { return m_size; }
  int64_t Version() const { return m_version; }
  int64_t LastWriteTime() const { return m_lwTime; }
  // The version a job read back stores: known when its owner's uid is.
  bool ReadBackVersion(CStoredVersion& version) const;

  // Paths, and the job file.
  const std::string& CopyPath() const { return m_copyPath; }
  const std::string& UploadPath() const { return m_uploadPath; }
  bool UsesFile(const std::string& path) const;
  // The "copy", "upload" and "tempsig" lines.
  void WritePathLines(CJobFileWriter& file) const;
  bool ReadPathLines(CJobFileReader& file);
  // The lines "owner" to "isshadow" (version: the job file's; pastCopy: the job's state is past
  // its copy, for the first format, which holds none of them), and the line "owneruid".
  void WriteTakenLines(CJobFileWriter& file) const;
  bool ReadTakenLines(CJobFileReader& file, int32_t version, bool pastCopy);
  void WriteOwnerUidLine(CJobFileWriter& file) const;
  bool ReadOwnerUidLine(CJobFileReader& file);

  // The room the job leaves free on the file systems it writes to, as the host says.
  qb::platform::FreeSpaceReserve SpaceReserve() const;

 private:
  // Where the data taken lives.
  enum class Place {
    kNone,      // not taken, or taken again from the start
    kMemory,    // a small file's copy in memory (m_copyBytes)
    kWorkCopy,  // the work copy "qbb" in the storage temp folder (m_copyPath)
    kSnapshot,  // the file inside a snapshot (m_copyPath; the "isshadow" line)
    kInPlace,   // the file itself, read where it lies under a write watch (m_copyPath is its path)
  };
  // The place a copy path names outside a snapshot: none, the file itself or a work copy.
  Place PlaceOfPath() const;

  // Whether bytes more fit the storage temp folder above the reserve: rcOk, or failure
  // (native error ENOSPC) traced with what the room is for.
  int32_t CheckTempRoom(uint64_t bytes, const char* step, const char* what, int32_t failure);
  const std::string& JobIdText() const;
  int32_t SetupCopy();
  // Fails the copy stage: code, result CouldNotStart; returns code.
  int32_t FailCopy(int32_t code);
  int32_t FinishCopy(bool& more, bool& held);
  int32_t MakeShadowCopy(bool check);
  // Whether the host lets a snapshot be made yet (traced when not).
  bool SnapshotAllowed();
  // Instead of a snapshot, holds the file to be read where it lies: open, with a watch that
  // tells at the end of the pipeline, and for a file sent as it is once the upload has read
  // it again, whether anything wrote it meanwhile. rcOk when held; rcShadowCopyNotAllowed as
  // for a snapshot; rcCopyForBackupFailed when a snapshot is needed (the file is open for
  // writing, or its file system is not watched).
  int32_t ReadInPlace();
  // Moves the copy over a hole of the source, when the next bytes to copy lie in one.
  void SkipSourceHole();
  void DeleteTempFile(const std::string& path);
  // Records the file taken, from its status: a new version number, owner, attributes, size
  // and last-write time; published to the job with who else may reach it.
  void RecordTaken(const struct stat& st, int32_t othersReach);

  CBackupJob& m_job;
  IBackupDataOwner& m_owner;
  const BackupJobKind& m_kind;
  CJobStorage* m_storage = nullptr;
  CJobHost* m_host = nullptr;
  std::string m_copyPath;    // the pipeline's input: the work copy, the file in the snapshot or the file
  std::string m_uploadPath;  // the file the upload sends
  std::string m_sigTempPath;
  std::unique_ptr<CTempFileSink> m_copySink;  // "qbb"
  // A small file's work held in memory instead: the copy, the data to upload (the copy
  // itself when that goes as it is) and the new signature.
  std::shared_ptr<std::string> m_copyBytes;
  std::shared_ptr<std::string> m_uploadBytes;
  std::shared_ptr<std::string> m_sigBytes;
  std::unique_ptr<CUnbufferedFile> m_reader;  // the file being copied
  qb::platform::FileStamp m_sourceStamp;      // the file as the copy began
  bool m_haveSourceStamp = false;
  int m_copyRestarts = 0;
  int64_t m_copied = 0;
  int64_t m_sourceDataEnd = 0;  // the source holds data up to here from m_copied on
  int32_t m_forceShadow = 0;
  Place m_place = Place::kNone;
  std::unique_ptr<CShadowCopyHelper> m_shadow;
  // The watch over the file read in place; its descriptor is the file held. Not kept in the job
  // file: a job read back that read in place takes its file again.
  std::unique_ptr<qb::platform::FileWriteWatch> m_inPlace;
  bool m_inPlaceRefused = false;  // its copy stage takes a snapshot, not the file in place
  std::string m_fileOwner;
  int32_t m_ownerUid = -1;  // of the file taken; -1 when unknown
  int32_t m_atts = 0;
  int64_t m_size = 0;
  int64_t m_version = 0;
  int64_t m_lwTime = 0;
};

}  // namespace QuilletBackup_Client

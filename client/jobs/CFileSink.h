// Pipeline elements that write every block into a file and pass it on: CFileSink for a named
// file, CTempFileSink for a temporary file that is deleted with the sink unless detached.
// Where the sink writes past what the file held, blocks of zeros stay holes (the file gets
// its full length when finished or closed), so a copy of a sparse file takes only its data's
// room. With a free-space reserve set, a write that would leave less than the reserve on the
// file system fails with ENOSPC and writes nothing. A sink writes and syncs its file through
// an Env (Env::Default() unless its maker gives one).
// Not thread-safe; a pipeline belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CPipelineElement.h"
#include "client/jobs/CTempFile.h"
#include "platform/Env.h"
#include "platform/File.h"
#include "platform/FreeSpace.h"

namespace QuilletBackup_Client {

class CFileSink : public CPipelineElement {
 public:
  // Opens path with the open mode bits (FileOpenModes.h); a failed open is traced and kept
  // in the last error, and every Write then fails.
  CFileSink(std::unique_ptr<CPipelineElement> next, const std::string& path, uint32_t openMode);
  ~CFileSink() override;

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

  // Opens path (never following a link; new files get mode 0600); false on failure.
  bool Open(const std::string& path, uint32_t openMode);
  // Open, then a seek to offset from origin (SEEK_SET, SEEK_CUR or SEEK_END).
  bool OpenAndSeek(const std::string& path, uint32_t openMode, int64_t offset, int origin);

  // From now on every write first claims its room above reserve on the file's file system.
  void SetSpaceReserve(const qb::platform::FreeSpaceReserve& reserve);
  // Moves the position on by length bytes that read as zeros, writing nothing: only where
  // the file holds nothing yet, and only in a sink that passes nothing on. False otherwise.
  bool AppendHole(uint64_t length);
  // Whether the last failure was a refusal to go below the free-space reserve, and the trace
  // text that says so.
  bool RefusedForReserve() const { return m_refusedForReserve; }
  std::string DescribeRefusal() const;
  // The words a user is told of that refusal.
  std::string DescribeRefusalForUser() const;

  const std::string& GetPath() const { return m_path; }
  // The open file's position, 0 when it is not open.
  int64_t GetPosition() const;
  // The open file's descriptor, -1 when it is not open; the sink keeps owning it.
  int GetFile() const { return m_file.Get(); }
  // errno of the last failure, 0 when none.
  int GetLastError() const { return m_lastError; }
  // Whether Finish syncs the file to disk (it does unless told not to). A job's own work
  // files need not be: the job takes them up again only after a restart of the service, never
  // after one of the machine (CJobQueue::WorkFilesCanBeTrusted).
  void SetSyncOnFinish(bool sync) { m_syncOnFinish = sync; }
  bool SyncsOnFinish() const { return m_syncOnFinish; }
  // The last-write time (seconds since 1970) Finish gives the file once its whole length is
  // written, before it syncs it; by default the file keeps the time of its writes.
  void SetModTimeOnFinish(int64_t seconds) { m_modTimeOnFinish = seconds; }

 protected:
  // env outlives the sink.
  explicit CFileSink(std::unique_ptr<CPipelineElement> next, qb::platform::Env& env = qb::platform::Env::Default())
      : CPipelineElement(std::move(next)), m_env(&env) {}
  // Takes an already open file for path; fresh says it was just made, empty, so its position
  // and length need not be asked.
  void Attach(const std::string& path, qb::platform::FileHandle file, bool fresh = false);
  // Gives the open file its full length and hands it over; the sink has no file after it.
  qb::platform::FileHandle TakeFile();
  void SetLastError(int error) { m_lastError = error; }
  // The path a refusal for want of room names when the file has none of its own.
  void SetPlace(const std::string& place) { m_place = place; }
  // For a sink whose descriptor no one reads or writes through its offset once the sink is
  // done with it: the offset is then left where it is (the sink itself writes at positions).
  void LeaveOffsetAlone() { m_offsetUsed = false; }
  void OnClose() override;
  bool OnFinish() override;

 private:
  // Takes the open file's position and length as the sink's own.
  void TakePosition();
  // Gives the file its full length when its end was left as a hole. 0, or an errno value.
  int CompleteLength();

  qb::platform::Env* m_env = &qb::platform::Env::Default();
  std::string m_path;
  std::string m_place;  // named by a refusal when m_path is empty
  qb::platform::FileHandle m_file;
  int m_lastError = 0;
  uint64_t m_position = 0;  // where the next write goes; the descriptor's offset may lag
  uint64_t m_heldEnd = 0;   // past this the file holds nothing
  uint64_t m_lengthAtLeast = 0;       // the file is known to be at least this long
  uint64_t m_completeAt = UINT64_MAX;  // CompleteLength last left length and offset at this position
  std::unique_ptr<qb::platform::FreeSpaceGuard> m_guard;
  uint64_t m_refusedBytes = 0;
  bool m_refusedForReserve = false;
  bool m_syncOnFinish = true;
  bool m_offsetUsed = true;  // the descriptor's offset is set to the position when finished
  int64_t m_modTimeOnFinish = -1;  // -1: none given
};

class CTempFileSink : public CFileSink {
 public:
  // A new temporary file in folder (CTempFile::Create); hidden makes its name start with ".".
  CTempFileSink(std::unique_ptr<CPipelineElement> next, const std::string& prefix,
                const std::string& folder, bool hidden);
  // Takes ownership of the existing temporary file at path and appends to it.
  CTempFileSink(std::unique_ptr<CPipelineElement> next, const std::string& existingPath);

  CTempFile& GetTempFile() { return m_temp; }

 private:
  CTempFile m_temp;
};

// Lets the sink's temporary file outlive the sink; returns its path.
std::string DetachTempFile(CTempFileSink& sink);

}  // namespace QuilletBackup_Client

// Pipeline elements that write every block into a file and pass it on: CFileSink for a named
// file, CTempFileSink for a temporary file that is deleted with the sink unless detached.
// Not thread-safe; a pipeline belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CPipelineElement.h"
#include "client/jobs/CTempFile.h"
#include "platform/File.h"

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

  const std::string& GetPath() const { return m_path; }
  // The open file's position, 0 when it is not open.
  int64_t GetPosition() const;
  // The open file's descriptor, -1 when it is not open; the sink keeps owning it.
  int GetFile() const { return m_file.Get(); }
  // errno of the last failure, 0 when none.
  int GetLastError() const { return m_lastError; }
  // Whether Finish syncs the file to disk (it does unless told not to). A job's own work
  // files need not be: the job takes them up again only after a restart of the service, never
  // after one of the machine (CJobStorage::TempFilesFromThisBoot).
  void SetSyncOnFinish(bool sync) { m_syncOnFinish = sync; }

 protected:
  explicit CFileSink(std::unique_ptr<CPipelineElement> next) : CPipelineElement(std::move(next)) {}
  // Takes an already open file for path.
  void Attach(const std::string& path, qb::platform::FileHandle file);
  void SetLastError(int error) { m_lastError = error; }
  void OnClose() override { m_file.Close(); }
  bool OnFinish() override;

 private:
  std::string m_path;
  qb::platform::FileHandle m_file;
  int m_lastError = 0;
  bool m_syncOnFinish = true;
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

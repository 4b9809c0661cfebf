#include "client/jobs/CFileSink.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "client/jobs/FileOpenModes.h"
#include "platform/DirectIo.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

CFileSink::CFileSink(std::unique_ptr<CPipelineElement> next, const std::string& path,
                     uint32_t openMode)
    : CPipelineElement(std::move(next)) {
  Open(path, openMode);
}

CFileSink::~CFileSink() { CFileSink::OnClose(); }

bool CFileSink::Open(const std::string& path, uint32_t openMode) {
  m_path = path;
  OnClose();
  m_lastError = 0;
  bool direct = false;
  qb::platform::FileHandle f =
      qb::platform::OpenRegularFile(path, OpenModeToFlags(openMode), false, direct);
  if (!f.IsOpen()) {
    m_lastError = errno;
    tbdprintf(TB_ERROR, "CFileSink, failed opening: %s err: %d\n", path.c_str(), m_lastError);
    return false;
  }
  m_file = std::move(f);
  return true;
}

bool CFileSink::OpenAndSeek(const std::string& path, uint32_t openMode, int64_t offset,
                            int origin) {
  if (!Open(path, openMode)) return false;
  if (qb::platform::SeekFile(m_file.Get(), offset, origin) < 0) {
    m_lastError = errno;
    tbdprintf(TB_ERROR, "CFileSink, failed seeking: %s err: %d file: %s msg: %s\n", path.c_str(),
              m_lastError, path.c_str(), std::strerror(m_lastError));
    return false;
  }
  return true;
}

void CFileSink::Attach(const std::string& path, qb::platform::FileHandle file) {
  OnClose();
  m_path = path;
  m_file = std::move(file);
  m_lastError = 0;
}

int64_t CFileSink::GetPosition() const {
  if (!m_file.IsOpen()) return 0;
  int64_t pos = qb::platform::SeekFile(m_file.Get(), 0, SEEK_CUR);
  return pos < 0 ? 0 : pos;
}

bool CFileSink::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (!m_file.IsOpen()) return false;
  if (!qb::platform::WriteAll(m_file.Get(), buffer + offset, length)) {
    m_lastError = errno;
    tbdprintf(TB_ERROR, "CFileSink::Write CFileException os: %ld cause: %d file: %s err: %s\n",
              static_cast<long>(m_lastError), 1, m_path.c_str(), std::strerror(m_lastError));
    return false;
  }
  return PassOn(buffer, offset, length);
}

bool CFileSink::OnFinish() {
  // The data must be on disk before the job moves the file into a place others use.
  if (m_syncOnFinish && m_file.IsOpen() && !qb::platform::SyncFile(m_file.Get())) {
    m_lastError = errno;
    tbdprintf(TB_ERROR, "CFileSink::Finish, failed flushing: %s err: %d\n", m_path.c_str(),
              m_lastError);
    return false;
  }
  return true;
}

CTempFileSink::CTempFileSink(std::unique_ptr<CPipelineElement> next, const std::string& prefix,
                             const std::string& folder, bool hidden)
    : CFileSink(std::move(next)) {
  std::string stem = prefix;
  if (hidden && (stem.empty() || stem[0] != '.')) stem = "." + stem;
  qb::platform::FileHandle f = m_temp.Create(stem, folder);
  if (!f.IsOpen()) {
    SetLastError(errno);
    tbdprintf(TB_ERROR, "CFileSink, failed opening: %s err: %d\n", folder.c_str(), errno);
    return;
  }
  Attach(m_temp.GetPath(), std::move(f));
}

CTempFileSink::CTempFileSink(std::unique_ptr<CPipelineElement> next,
                             const std::string& existingPath)
    : CFileSink(std::move(next)) {
  m_temp.SetPath(existingPath);
  OpenAndSeek(existingPath, modeWrite | typeBinary, 0, SEEK_END);
}

std::string DetachTempFile(CTempFileSink& sink) { return sink.GetTempFile().Detach(); }

}  // namespace QuilletBackup_Client


/*
 * Writes blocks into a file, leaves runs of zeros past the file's old content as holes, and passes
 * each block on to the next pipeline element. The sink keeps its own position and compares it with
 * m_heldEnd to choose between a hole-keeping write and a plain overwrite. Because a hole at the
 * end adds no length by itself, CompleteLength runs before the file is finished, closed or handed
 * over. Failures are kept as errno values in m_lastError, and with a reserve set the guard is
 * asked for room first.
 */
#include "client/jobs/CFileSink.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/jobs/FileOpenModes.h"
#include "platform/DirectIo.h"
#include "platform/SparseFile.h"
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
  // Cleared after OnClose, which can record a failure of the file held before.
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
  TakePosition();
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
  TakePosition();
  return true;
}

void CFileSink::Attach(const std::string& path, qb::platform::FileHandle file, bool fresh) {
  OnClose();
  m_path = path;
  m_file = std::move(file);
  m_lastError = 0;
  if (!fresh) {
    TakePosition();
    return;
  }
  m_position = 0;
  m_heldEnd = 0;
  m_lengthAtLeast = 0;
  m_completeAt = UINT64_MAX;
}

// A failed seek or size query counts as 0. Setting m_completeAt to UINT64_MAX makes the next
// CompleteLength do its work again.
void CFileSink::TakePosition() {
  const int64_t position = qb::platform::SeekFile(m_file.Get(), 0, SEEK_CUR);
  const int64_t length = qb::platform::FileSizeOf(m_file.Get());
  m_position = position > 0 ? static_cast<uint64_t>(position) : 0;
  m_heldEnd = length > 0 ? static_cast<uint64_t>(length) : 0;
  m_lengthAtLeast = m_heldEnd;
  m_completeAt = UINT64_MAX;
}

void CFileSink::SetSpaceReserve(const qb::platform::FreeSpaceReserve& reserve) {
  m_guard = std::make_unique<qb::platform::FreeSpaceGuard>(reserve);
}

std::string CFileSink::DescribeRefusalForUser() const {
  if (!m_guard) return std::string();
  return qb::platform::DescribeRefusalForUser(m_path.empty() ? m_place : m_path, m_guard->LastFound(),
                                              m_guard->Reserve());
}

std::string CFileSink::DescribeRefusal() const {
  if (!m_guard) return std::string();
  return qb::platform::DescribeRefusal(m_refusedBytes, m_guard->LastFound(), m_guard->Reserve());
}

// Answered from m_position, because the descriptor's offset is not kept in step with it.
int64_t CFileSink::GetPosition() const { return m_file.IsOpen() ? static_cast<int64_t>(m_position) : 0; }

bool CFileSink::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (!m_file.IsOpen()) return false;
  const int fd = m_file.Get();
  const uint8_t* data = buffer + offset;
  m_refusedForReserve = false;
  // Returns 0 or an errno value. Only an ENOSPC from the guard marks a refusal; a disk that is
  // full during the write itself is traced as an ordinary error.
  auto claim = [&](uint64_t bytes) -> int {
    const int err = m_guard ? m_guard->Claim(fd, bytes) : 0;
    if (err == ENOSPC) {
      m_refusedForReserve = true;
      m_refusedBytes = bytes;
    }
    return err;
  };
  int err = 0;
  // At or past m_heldEnd the file has no old bytes, so zeros may be skipped. Below it, a skipped
  // zero would let old data show through, so the whole block is claimed and written.
  if (m_position >= m_heldEnd) {
    err = m_env->WriteKeepingHoles(fd, m_position, data, length, claim);
  } else if ((err = claim(length)) == 0) {
    if (qb::platform::SeekFile(fd, static_cast<int64_t>(m_position), SEEK_SET) < 0 ||
        !m_env->WriteAll(fd, data, length)) {
      err = errno;
    }
  }
  if (err != 0) {
    m_lastError = err;
    if (m_refusedForReserve) {
      tbdprintf(TB_ERROR, "CFileSink::Write refused: %s: %s\n", m_path.c_str(), DescribeRefusal().c_str());
    } else {
      tbdprintf(TB_ERROR, "CFileSink::Write CFileException os: %ld cause: %d file: %s err: %s\n",
                static_cast<long>(m_lastError), 1, m_path.c_str(), std::strerror(m_lastError));
    }
    return false;
  }
  // A last byte that is not zero lies in a block that was written, not left as a hole.
  if (length > 0 && data[length - 1] != 0) m_lengthAtLeast = std::max(m_lengthAtLeast, m_position + length);
  // Reached only after a successful write, so a failed block leaves the position where it was.
  m_position += length;
  m_heldEnd = std::max(m_heldEnd, m_position);
  return PassOn(buffer, offset, length);
}

// Example: at position 100, a hole of 50 moves the position to 150 while m_lengthAtLeast stays at
// 100; CompleteLength later extends the file to 150.
bool CFileSink::AppendHole(uint64_t length) {
  if (!m_file.IsOpen() || GetNext() || m_position < m_heldEnd) return false;
  m_position += length;
  m_heldEnd = m_position;
  return true;
}

// Only lengthens the file: with the position at 40 in a file of 100 bytes, m_lengthAtLeast is 100
// and nothing is extended. m_completeAt makes a second call at the same position do nothing.
int CFileSink::CompleteLength() {
  if (!m_file.IsOpen() || m_completeAt == m_position) return 0;
  if (m_lengthAtLeast < m_position) {
    if (int err = qb::platform::ExtendFile(m_file.Get(), m_position)) return err;
    m_lengthAtLeast = m_position;
  }
  if (m_offsetUsed && qb::platform::SeekFile(m_file.Get(), static_cast<int64_t>(m_position), SEEK_SET) < 0) {
    return errno;
  }
  m_completeAt = m_position;
  return 0;
}

qb::platform::FileHandle CFileSink::TakeFile() {
  if (int err = CompleteLength(); err != 0) {
    m_lastError = err;
    tbdprintf(TB_ERROR, "CFileSink::Close, failed setting the length of: %s err: %d\n", m_path.c_str(), err);
  }
  return std::move(m_file);
}

// Can be called repeatedly, since CompleteLength returns 0 without an open file. A failure shows
// only in the last error.
void CFileSink::OnClose() {
  if (int err = CompleteLength(); err != 0) {
    m_lastError = err;
    tbdprintf(TB_ERROR, "CFileSink::Close, failed setting the length of: %s err: %d\n", m_path.c_str(), err);
  }
  m_file.Close();
}

bool CFileSink::OnFinish() {
  // The whole length before the job moves or uploads the file; the data on disk before the
  // job moves it into a place others use.
  if (int err = CompleteLength(); err != 0) {
    m_lastError = err;
    tbdprintf(TB_ERROR, "CFileSink::Finish, failed setting the length of: %s err: %d\n", m_path.c_str(), err);
    return false;
  }
  // Set after the length, because extending the file would change its time again, and before the
  // sync so that the sync comes last. A later OnClose at the same position finds the length
  // complete and leaves the time alone.
  if (m_modTimeOnFinish >= 0 && m_file.IsOpen() && !qb::platform::SetFileModTime(m_file.Get(), m_modTimeOnFinish)) {
    m_lastError = errno;
    tbdprintf(TB_ERROR, "CFileSink::Finish, failed setting the time of: %s err: %d\n", m_path.c_str(), m_lastError);
    return false;
  }
  if (m_syncOnFinish && m_file.IsOpen() && !m_env->SyncFile(m_file.Get())) {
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
  Attach(m_temp.GetPath(), std::move(f), true);
}

CTempFileSink::CTempFileSink(std::unique_ptr<CPipelineElement> next,
                             const std::string& existingPath)
    : CFileSink(std::move(next)) {
  // The path is handed to m_temp before the open, so ownership does not depend on the open
  // succeeding. The seek to the end makes position and held end equal, so appended zeros can stay
  // holes.
  m_temp.SetPath(existingPath);
  OpenAndSeek(existingPath, modeWrite | typeBinary, 0, SEEK_END);
}

std::string DetachTempFile(CTempFileSink& sink) { return sink.GetTempFile().Detach(); }

}  // namespace QuilletBackup_Client


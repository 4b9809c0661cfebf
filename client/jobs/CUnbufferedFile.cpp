#include "client/jobs/CUnbufferedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "client/jobs/FileOpenModes.h"
#include "platform/DirectIo.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

uint8_t* CNoBufferingBuffer::Alloc(const std::string& path, unsigned size) {
  uint32_t offsetAlign = 0, memoryAlign = 0;
  if (!qb::platform::DirectIoAlignment(path, offsetAlign, memoryAlign)) {
    tbdprintf(TB_ERROR, "CNoBufferingBuffer::Alloc, GetDiskFreeSpace failed: %d\n", errno);
    return AllocForSector(size, 0, 0);
  }
  return AllocForSector(size, offsetAlign, memoryAlign);
}

uint8_t* CNoBufferingBuffer::AllocForSector(unsigned size, unsigned sectorSize,
                                            unsigned memoryAlign) {
  Free();
  if (sectorSize != 0) {
    size = size < sectorSize ? sectorSize : size - size % sectorSize;
    size_t align = std::max<size_t>({static_cast<size_t>(sysconf(_SC_PAGESIZE)), memoryAlign,
                                     sizeof(void*)});
    m_data = static_cast<uint8_t*>(qb::platform::AllocAligned(size, align));
    if (m_data) {
      m_size = size;
      m_aligned = true;
      m_sectorSize = sectorSize;
      return m_data;
    }
    tbdprintf(TB_ERROR, "CNoBufferingBuffer::Alloc, VirtualAlloc failed: %d\n", errno);
  }
  if (size == 0) size = 1;
  m_data = static_cast<uint8_t*>(std::malloc(size));
  m_size = m_data ? size : 0;
  return m_data;
}

void CNoBufferingBuffer::Free() {
  if (m_aligned) {
    qb::platform::FreeAligned(m_data);
  } else {
    std::free(m_data);
  }
  Reset();
}

void CNoBufferingBuffer::Reset() {
  m_data = nullptr;
  m_size = 0;
  m_aligned = false;
  m_sectorSize = 0;
}

bool CUnbufferedFile::Open(const std::string& path, const std::string& volumePath,
                           uint32_t openMode, unsigned bufferSize, int* error) {
  if (error) *error = 0;
  m_buffer.Alloc(volumePath, bufferSize);
  bool direct = false;
  qb::platform::FileHandle f =
      qb::platform::OpenRegularFile(path, OpenModeToFlags(openMode), m_buffer.m_aligned, direct);
  if (!f.IsOpen() || m_buffer.m_data == nullptr) {
    if (error) *error = f.IsOpen() ? ENOMEM : errno;
    return false;
  }
  m_file = std::move(f);
  m_direct = direct;
  m_available = 0;
  m_blockStart = m_nextRead = m_position = 0;
  m_offsetInBuffer = 0;
  return true;
}

int64_t CUnbufferedFile::Seek(uint64_t position) {
  m_available = 0;
  m_offsetInBuffer = 0;
  m_position = position;
  uint64_t blockStart = position;
  if (m_buffer.m_aligned) blockStart -= position % m_buffer.m_sectorSize;
  m_nextRead = blockStart;
  if (!m_file.IsOpen()) return -1;
  return qb::platform::SeekFile(m_file.Get(), static_cast<int64_t>(blockStart), SEEK_SET);
}

int64_t CUnbufferedFile::ReadBlock(uint64_t offset, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = qb::platform::ReadSomeAt(m_file.Get(), m_buffer.m_data + done, size - done,
                                         offset + done);
    if (n < 0 && errno == EINVAL && m_direct && qb::platform::SetDirectIo(m_file.Get(), false)) {
      m_direct = false;
      continue;
    }
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
    // A direct read can only go on from an aligned offset; a short one ends at the file's end.
    if (m_buffer.m_aligned && done % m_buffer.m_sectorSize != 0) break;
  }
  return static_cast<int64_t>(done);
}

int64_t CUnbufferedFile::Read(uint64_t maximum, const uint8_t** data) {
  *data = nullptr;
  if (!m_file.IsOpen() || m_buffer.m_data == nullptr) return -1;
  if (!m_buffer.m_aligned) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(maximum, m_buffer.m_size));
    int64_t n = ReadBlock(m_position, want);
    if (n <= 0) return n;
    m_position += static_cast<uint64_t>(n);
    *data = m_buffer.m_data;
    return n;
  }
  if (m_available == 0) {
    m_blockStart = m_nextRead;
    if (m_blockStart % m_buffer.m_sectorSize != 0) return 0;
    int64_t n = ReadBlock(m_blockStart, m_buffer.m_size);
    if (n <= 0) return n;
    m_nextRead += static_cast<uint64_t>(n);
    m_available = static_cast<unsigned>(n);
    m_offsetInBuffer = 0;
    if (m_position > m_blockStart) {
      // A seek into the middle of a block, or past the end of the file.
      uint64_t skip = m_position - m_blockStart;
      if (skip >= m_available) {
        m_available = 0;
        return 0;
      }
      m_offsetInBuffer = static_cast<unsigned>(skip);
      m_available -= static_cast<unsigned>(skip);
    }
  }
  unsigned n = static_cast<unsigned>(std::min<uint64_t>(maximum, m_available));
  *data = m_buffer.m_data + m_offsetInBuffer;
  m_available -= n;
  m_offsetInBuffer += n;
  m_position += n;
  return n;
}

int64_t CUnbufferedFile::GetLength() const {
  return m_file.IsOpen() ? qb::platform::FileSizeOf(m_file.Get()) : -1;
}

}  // namespace QuilletBackup_Client

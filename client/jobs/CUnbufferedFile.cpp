#include "client/jobs/CUnbufferedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "client/jobs/FileOpenModes.h"
#include "platform/DirectIo.h"
#include "platform/Thread.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

// The reader thread of a file: reads the block asked for into a spare buffer shaped like the
// file's own, which the caller then swaps in.
class CUnbufferedFile::CReadAhead {
 public:
  explicit CReadAhead(CUnbufferedFile& file) : m_file(file) {}
  ~CReadAhead() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  CReadAhead(const CReadAhead&) = delete;
  CReadAhead& operator=(const CReadAhead&) = delete;

  // Makes the spare buffer and starts the thread; false when either cannot be had.
  bool Start(const CNoBufferingBuffer& like) {
    if (!m_spare.AllocForSector(like.m_size, like.m_sectorSize, 0) || m_spare.m_size != like.m_size) return false;
    return qb::platform::StartNamedThread(m_thread, "readahead", [this] { Run(); });
  }
  // Asks for the block at offset; the thread is idle (every earlier block was taken).
  void Ask(uint64_t offset) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_offset = offset;
      m_asked = true;
      m_done = false;
    }
    m_changed.notify_all();
  }
  bool IsAskedFor(uint64_t offset) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_asked && m_offset == offset;
  }
  // Waits for the block asked for; its buffer becomes buffer's, buffer's the spare.
  int64_t Take(CNoBufferingBuffer& buffer) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_done; });
    m_asked = false;
    std::swap(buffer.m_data, m_spare.m_data);
    return m_result;
  }
  // Waits for a read under way, if any, and forgets it.
  void Drop() {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_asked) return;
    m_changed.wait(hold, [&] { return m_done; });
    m_asked = false;
  }

 private:
  void Run() {
    qb::platform::SetCurrentThreadName("qbreadahead");
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_changed.wait(hold, [&] { return m_stop || (m_asked && !m_done); });
      if (m_stop) return;
      const uint64_t offset = m_offset;
      hold.unlock();
      const int64_t n = m_file.ReadBlock(offset, m_spare.m_size, m_spare.m_data);
      hold.lock();
      m_result = n;
      m_done = true;
      m_changed.notify_all();
    }
  }

  CUnbufferedFile& m_file;
  CNoBufferingBuffer m_spare;
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_changed;
  // Guarded by m_lock.
  bool m_stop = false;
  bool m_asked = false;
  bool m_done = false;
  uint64_t m_offset = 0;
  int64_t m_result = 0;
};

namespace {

// The direct-I/O alignment of the file system of path; both 0 (traced) when it has none.
void VolumeAlignment(const std::string& path, uint32_t& offsetAlign, uint32_t& memoryAlign) {
  if (!qb::platform::DirectIoAlignment(path, offsetAlign, memoryAlign)) {
    tbdprintf(TB_ERROR, "CNoBufferingBuffer::Alloc, GetDiskFreeSpace failed: %d\n", errno);
    offsetAlign = memoryAlign = 0;
  }
}

}  // namespace

uint8_t* CNoBufferingBuffer::Alloc(const std::string& path, unsigned size) {
  uint32_t offsetAlign = 0, memoryAlign = 0;
  VolumeAlignment(path, offsetAlign, memoryAlign);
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

CUnbufferedFile::CUnbufferedFile() = default;

CUnbufferedFile::~CUnbufferedFile() {
  // The reader thread goes before the file and the buffer it may still be using.
  m_readAhead.reset();
}

void CUnbufferedFile::OpenBytes(std::shared_ptr<const std::string> bytes) {
  m_opened.reset();
  m_readAhead.reset();
  m_buffer.Free();
  m_file.Close();
  m_bytes = std::move(bytes);
  m_direct = false;
  m_available = 0;
  m_blockStart = m_nextRead = m_position = 0;
  m_offsetInBuffer = 0;
}

bool CUnbufferedFile::Open(const std::string& path, const std::string& volumePath,
                           uint32_t openMode, unsigned bufferSize, int* error) {
  if (error) *error = 0;
  m_readAhead.reset();
  m_buffer.Free();
  m_bytes.reset();
  uint32_t offsetAlign = 0, memoryAlign = 0;
  // Read through the cache, the buffer needs no alignment.
  if (!m_throughCache) VolumeAlignment(volumePath, offsetAlign, memoryAlign);
  bool direct = false;
  m_opened.reset();
  struct stat opened {};
  qb::platform::FileHandle f = qb::platform::OpenRegularFile(path, OpenModeToFlags(openMode),
                                                             offsetAlign != 0 && !m_throughCache, direct, &opened);
  if (!f.IsOpen()) {
    if (error) *error = errno;
    return false;
  }
  if (!Adopt(std::move(f), direct, offsetAlign, memoryAlign, bufferSize, error, &opened)) return false;
  m_opened = opened;
  return true;
}

bool CUnbufferedFile::OpenDuplicate(int fd, const std::string& volumePath, unsigned bufferSize, int* error) {
  m_opened.reset();
  if (error) *error = 0;
  m_readAhead.reset();
  m_buffer.Free();
  m_bytes.reset();
  uint32_t offsetAlign = 0, memoryAlign = 0;
  VolumeAlignment(volumePath, offsetAlign, memoryAlign);
  qb::platform::FileHandle f = qb::platform::DuplicateFile(fd);
  if (!f.IsOpen()) {
    if (error) *error = errno;
    return false;
  }
  // The duplicate shares its flags with every other descriptor of the open file: a reader
  // before this one may have left O_DIRECT set.
  bool direct = offsetAlign != 0 && !m_throughCache && qb::platform::SetDirectIo(f.Get(), true);
  if (!direct && !qb::platform::SetDirectIo(f.Get(), false)) {
    if (error) *error = errno;
    return false;
  }
  return Adopt(std::move(f), direct, offsetAlign, memoryAlign, bufferSize, error);
}

bool CUnbufferedFile::Adopt(qb::platform::FileHandle f, bool direct, uint32_t offsetAlign, uint32_t memoryAlign,
                            unsigned bufferSize, int* error, const struct stat* status) {
  // A file shorter than the buffer needs room only for itself and one byte more, so that its
  // first read already shows its end (a large buffer per small file costs more than the read).
  const int64_t length = status ? static_cast<int64_t>(status->st_size) : qb::platform::FileSizeOf(f.Get());
  unsigned size = bufferSize;
  if (length >= 0 && length < static_cast<int64_t>(bufferSize)) {
    size = static_cast<unsigned>(length) + 1;
    if (offsetAlign != 0) size += (offsetAlign - size % offsetAlign) % offsetAlign;
    size = std::min(size, bufferSize);
  }
  if (m_buffer.AllocForSector(size, offsetAlign, memoryAlign) == nullptr) {
    if (error) *error = ENOMEM;
    return false;
  }
  // Direct reads need an aligned buffer. A file that fits one buffer is read once either way,
  // and read directly, a file still in the page cache (one just written, a work copy among
  // them) would go out to disk and back.
  if (direct && (!m_buffer.m_aligned || length <= static_cast<int64_t>(m_buffer.m_size)) &&
      qb::platform::SetDirectIo(f.Get(), false)) {
    direct = false;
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
  if (m_bytes) return static_cast<int64_t>(position);
  uint64_t blockStart = position;
  if (m_buffer.m_aligned) blockStart -= position % m_buffer.m_sectorSize;
  m_nextRead = blockStart;
  if (!m_file.IsOpen()) return -1;
  return qb::platform::SeekFile(m_file.Get(), static_cast<int64_t>(blockStart), SEEK_SET);
}

int64_t CUnbufferedFile::ReadBlock(uint64_t offset, size_t size, uint8_t* into) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = qb::platform::ReadSomeAt(m_file.Get(), into + done, size - done, offset + done);
    if (n < 0 && errno == EINVAL && m_direct.load() && qb::platform::SetDirectIo(m_file.Get(), false)) {
      m_direct.store(false);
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
  if (m_bytes) {
    if (m_position >= m_bytes->size()) return 0;
    const uint64_t n = std::min<uint64_t>(maximum, m_bytes->size() - m_position);
    *data = reinterpret_cast<const uint8_t*>(m_bytes->data()) + m_position;
    m_position += n;
    return static_cast<int64_t>(n);
  }
  if (!m_file.IsOpen() || m_buffer.m_data == nullptr) return -1;
  if (!m_buffer.m_aligned) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(maximum, m_buffer.m_size));
    int64_t n = ReadBlock(m_position, want, m_buffer.m_data);
    if (n <= 0) return n;
    m_position += static_cast<uint64_t>(n);
    *data = m_buffer.m_data;
    return n;
  }
  if (m_available == 0) {
    m_blockStart = m_nextRead;
    if (m_blockStart % m_buffer.m_sectorSize != 0) return 0;
    int64_t n = NextBlock(m_blockStart);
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

int64_t CUnbufferedFile::NextBlock(uint64_t offset) {
  int64_t n;
  if (m_readAhead && m_readAhead->IsAskedFor(offset)) {
    n = m_readAhead->Take(m_buffer);
  } else {
    if (m_readAhead) m_readAhead->Drop();
    n = ReadBlock(offset, m_buffer.m_size, m_buffer.m_data);
  }
  // A whole block is no end of the file: the next one is read while this one is used.
  if (n == static_cast<int64_t>(m_buffer.m_size)) {
    if (!m_readAhead) {
      m_readAhead = std::make_unique<CReadAhead>(*this);
      if (!m_readAhead->Start(m_buffer)) m_readAhead.reset();
    }
    if (m_readAhead) m_readAhead->Ask(offset + static_cast<uint64_t>(n));
  }
  return n;
}

int64_t CUnbufferedFile::GetLength() const {
  if (m_bytes) return static_cast<int64_t>(m_bytes->size());
  return m_file.IsOpen() ? qb::platform::FileSizeOf(m_file.Get()) : -1;
}

}  // namespace QuilletBackup_Client

// Reading large files once, start to end, without filling the page cache: CNoBufferingBuffer is
// a read buffer aligned for direct I/O on a file's file system (or a plain buffer where there
// is none), CUnbufferedFile reads whole aligned blocks into it with O_DIRECT and hands out
// pointers into it. While the caller works on one block, a reader thread of the file reads
// the next into a second buffer, so the disk and the caller work at once. A small work file a
// job holds in memory is read through the same calls (OpenBytes). Neither class is
// thread-safe; one thread uses a file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/File.h"

namespace QuilletBackup_Client {

// The jobs read their files start to end through one large buffer (direct reads of a few
// kilobytes cap the speed far below the disk's) and hand the data on in blocks of
// kJobBlockSize bytes, so that every job step stays small.
constexpr unsigned kSequentialReadBuffer = 1u << 20;
constexpr unsigned kJobBlockSize = 8192;
// A pipeline step that no pause follows reads this much at once.
constexpr unsigned kUnpacedJobBlockSize = 256 * 1024;

struct CNoBufferingBuffer {
  CNoBufferingBuffer() = default;
  ~CNoBufferingBuffer() { Free(); }
  CNoBufferingBuffer(const CNoBufferingBuffer&) = delete;
  CNoBufferingBuffer& operator=(const CNoBufferingBuffer&) = delete;

  // A buffer of about size bytes for reading the file at path: aligned, and a whole number of
  // sectors (at least one) when the file system offers direct I/O, else a plain buffer of
  // size bytes. Returns the data pointer (null when no memory could be had).
  uint8_t* Alloc(const std::string& path, unsigned size);
  // Alloc for a known sector size (0: no direct I/O).
  uint8_t* AllocForSector(unsigned size, unsigned sectorSize, unsigned memoryAlign);
  void Free();
  // Forgets the memory without releasing it.
  void Reset();

  uint8_t* m_data = nullptr;
  unsigned m_size = 0;
  bool m_aligned = false;
  unsigned m_sectorSize = 0;
};

class CUnbufferedFile {
 public:
  CUnbufferedFile();
  ~CUnbufferedFile();
  CUnbufferedFile(const CUnbufferedFile&) = delete;
  CUnbufferedFile& operator=(const CUnbufferedFile&) = delete;

  // Opens a regular file (never a link, fifo or device) with the open mode bits
  // (FileOpenModes.h), reading directly when the buffer for volumePath is aligned and the
  // file is larger than the buffer. bufferSize is the most the buffer holds: a shorter file
  // gets one just larger than itself. False on failure, with the errno in error.
  bool Open(const std::string& path, const std::string& volumePath, uint32_t openMode,
            unsigned bufferSize, int* error);
  // Open for a regular file already open as fd, read through a descriptor of its own: the
  // file held, whatever its path names by now.
  bool OpenDuplicate(int fd, const std::string& volumePath, unsigned bufferSize, int* error);
  // Reads bytes held in memory, shared with their owner, as if they were a file's.
  void OpenBytes(std::shared_ptr<const std::string> bytes);
  // Set before Open: the file is read through the page cache, for a file the job has just
  // written (a work copy, a snapshot's copy), whose data a direct read would first force out
  // to disk and then read back from it.
  void ReadThroughCache() { m_throughCache = true; }
  // Positions the next Read at position; returns the file offset read from next, or -1.
  int64_t Seek(uint64_t position);
  // Makes up to maximum bytes available at *data (valid until the next Read or Seek); the
  // count, 0 at the end of the file, -1 on a read error.
  int64_t Read(uint64_t maximum, const uint8_t** data);
  // The file's length, or -1.
  int64_t GetLength() const;
  bool IsDirect() const { return m_direct.load(); }
  // The open descriptor, -1 when none; the object keeps owning it.
  int GetHandle() const { return m_file.Get(); }
  // The file's status as Open found it right after opening it; null when not opened by Open.
  const struct stat* GetOpenedStatus() const { return m_opened ? &*m_opened : nullptr; }
  const CNoBufferingBuffer& GetBuffer() const { return m_buffer; }

 private:
  class CReadAhead;

  // Takes the open file f (opened with O_DIRECT when direct) with a buffer for its file system.
  // status, when given, is the file's, taken since it was opened.
  bool Adopt(qb::platform::FileHandle f, bool direct, uint32_t offsetAlign, uint32_t memoryAlign, unsigned bufferSize,
             int* error, const struct stat* status = nullptr);
  // Reads one block at offset into into; falls back to buffered reads once when the file
  // system refuses a direct read. Called by the reader thread too.
  int64_t ReadBlock(uint64_t offset, size_t size, uint8_t* into);
  // The block at offset, read ahead when it was asked for, else read now; its bytes land in
  // m_buffer. Then asks for the block after it when this one was whole.
  int64_t NextBlock(uint64_t offset);

  qb::platform::FileHandle m_file;
  std::shared_ptr<const std::string> m_bytes;  // the file when it is held in memory
  bool m_throughCache = false;
  std::optional<struct stat> m_opened;  // as Open found the file
  std::atomic<bool> m_direct{false};
  std::unique_ptr<CReadAhead> m_readAhead;
  CNoBufferingBuffer m_buffer;
  unsigned m_available = 0;
  uint64_t m_blockStart = 0;
  uint64_t m_nextRead = 0;
  unsigned m_offsetInBuffer = 0;
  uint64_t m_position = 0;
};

}  // namespace QuilletBackup_Client

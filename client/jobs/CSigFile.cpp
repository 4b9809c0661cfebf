/*
 * Reads a signature from a disk file or from memory through one set of calls, and loads it into a
 * librsync set. Opening either source closes the other first, so one is active at a time. The
 * loader pulls pieces of up to 64 KiB through Read, shows each to the block list before librsync
 * takes it, and closes the source whatever the result.
 */
#include "client/jobs/CSigFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/DirectIo.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

bool CSigFile::Open(const std::string& path) {
  Close();
  bool direct = false;
  m_file = qb::platform::OpenRegularFile(path, O_RDONLY, false, direct);
  return m_file.IsOpen();
}

void CSigFile::OpenBytes(std::string bytes) {
  Close();
  m_bytes = std::move(bytes);
  m_inMemory = true;
}

int64_t CSigFile::Read(void* buffer, size_t size) {
  if (m_inMemory) {
    // The bound test keeps the subtraction from wrapping after a seek past the end; such a read
    // gives 0 bytes.
    const size_t count = m_position < m_bytes.size() ? std::min(size, m_bytes.size() - m_position) : 0;
    if (count > 0) std::memcpy(buffer, m_bytes.data() + m_position, count);
    m_position += count;
    return static_cast<int64_t>(count);
  }
  if (!m_file.IsOpen()) return -1;
  return qb::platform::ReadFull(m_file.Get(), buffer, size);
}

int CSigFile::Seek(int64_t offset) {
  if (m_inMemory) {
    if (offset < 0) return -1;
    m_position = static_cast<size_t>(offset);
    return 0;
  }
  if (!m_file.IsOpen()) return -1;
  return qb::platform::SeekFile(m_file.Get(), offset, SEEK_SET) == offset ? 0 : -1;
}

void CSigFile::Close() {
  m_file.Close();
  m_inMemory = false;
  m_bytes.clear();
  m_position = 0;
}

void CSigBlocks::Feed(const uint8_t* data, size_t size) {
  // The header may come split over several calls, so its count is kept between them.
  while (size > 0 && m_headerBytes < kHeaderBytes) {
    m_header[m_headerBytes++] = *data++;
    --size;
    if (m_headerBytes == kHeaderBytes) {
      auto word = [&](size_t at) {
        return static_cast<uint32_t>(m_header[at]) << 24 | static_cast<uint32_t>(m_header[at + 1]) << 16 |
               static_cast<uint32_t>(m_header[at + 2]) << 8 | m_header[at + 3];
      };
      m_blockLength = word(4);
      // A strong-sum length of 32 makes entries of 36 bytes.
      m_entryLength = 4 + static_cast<size_t>(word(8));
    }
  }
  m_sums.insert(m_sums.end(), data, data + size);
}

bool CSigBlocks::SameBlock(size_t a, size_t b) const {
  if (a >= Count() || b >= Count()) return false;
  return a == b || std::memcmp(&m_sums[a * m_entryLength], &m_sums[b * m_entryLength], m_entryLength) == 0;
}

rs_result LoadSigFile(CSigFile& file, rs_signature_t** sumset, rs_stats_t* stats, CSigBlocks* blocks) {
  *sumset = nullptr;
  RouteRsyncTrace();
  rs_signature_t* loaded = nullptr;
  rs_job_t* job = rs_loadsig_begin(&loaded);
  if (job == nullptr) {
    file.Close();
    return RS_MEM_ERROR;
  }
  char buf[65536];
  rs_buffers_t bufs{};
  rs_result rc = RS_BLOCKED;
  while (rc == RS_BLOCKED) {
    // Refilled only once librsync has used it all, as a new read overwrites buf.
    if (bufs.avail_in == 0 && !bufs.eof_in) {
      int64_t n = file.Read(buf, sizeof buf);
      if (n < 0) {
        rc = RS_IO_ERROR;
        break;
      }
      bufs.next_in = buf;
      bufs.avail_in = static_cast<size_t>(n);
      if (blocks) blocks->Feed(reinterpret_cast<const uint8_t*>(buf), bufs.avail_in);
      bufs.eof_in = n == 0;
    }
    rc = rs_job_iter(job, &bufs);
    // A job still blocked with no input left has a signature that was cut short; without this the
    // loop would never end.
    if (rc == RS_BLOCKED && bufs.eof_in && bufs.avail_in == 0) rc = RS_INPUT_ENDED;
  }
  // The statistics belong to the job, so they are copied before it is freed.
  if (stats) *stats = *rs_job_statistics(job);
  rs_job_free(job);
  file.Close();
  if (rc == RS_DONE) rc = rs_build_hash_table(loaded);
  if (rc != RS_DONE) {
    if (loaded) rs_free_sumset(loaded);
    return rc;
  }
  *sumset = loaded;
  return RS_DONE;
}

namespace {

void TraceRsync(rs_loglevel level, char const* msg) {
  tbdprintf(level <= RS_LOG_ERR ? TB_ERROR : TB_WARN, "librsync: %s\n", msg);
}

}  // namespace

void RouteRsyncTrace() {
  static std::once_flag once;
  // The trace settings are global to the process, so they are set once even when threads meet
  // here.
  std::call_once(once, [] {
    rs_trace_set_level(RS_LOG_WARNING);
    rs_trace_to(TraceRsync);
  });
}

}  // namespace QuilletBackup_Client

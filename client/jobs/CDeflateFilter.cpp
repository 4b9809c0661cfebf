#include "client/jobs/CDeflateFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "client/jobs/Checksums.h"
#include "client/jobs/SpareBuffer.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

size_t ValidSize(int bufferSize) { return bufferSize > 0 ? static_cast<size_t>(bufferSize) : 1; }

// zlib counts in uInt; larger blocks are fed in pieces.
constexpr size_t kMaxZlibChunk = 1u << 30;

// The set-up stream of the last deflate filter closed on this thread, and the level it runs at.
struct SpareStream {
  std::unique_ptr<z_stream> stream;
  int level = 0;
  ~SpareStream() {
    if (stream) deflateEnd(stream.get());
  }
};
thread_local SpareStream t_spare;

// A stream ready for a new zlib stream at level: the thread's spare when it runs at that level
// (reset, as deflateInit would leave it), else a new one. Null when zlib fails.
std::unique_ptr<z_stream> TakeStream(int level) {
  if (t_spare.stream && t_spare.level == level) {
    std::unique_ptr<z_stream> stream = std::move(t_spare.stream);
    if (deflateReset(stream.get()) == Z_OK) return stream;
    deflateEnd(stream.get());
  }
  auto stream = std::make_unique<z_stream>();
  const int rc = deflateInit(stream.get(), level);
  if (rc == Z_OK) return stream;
  tbdprintf(TB_ERROR, "CDeflateFilter, deflateInit returned: %d\n", rc);
  return nullptr;
}

// Keeps stream as the thread's spare for level when it may be kept and the thread has none;
// else ends it.
void GiveBackStream(std::unique_ptr<z_stream> stream, int level, bool keep) {
  if (keep && !t_spare.stream) {
    t_spare.stream = std::move(stream);
    t_spare.level = level;
    return;
  }
  deflateEnd(stream.get());
}

// The set-up inflate stream of the last inflate filter closed on this thread.
struct SpareInflateStream {
  std::unique_ptr<z_stream> stream;
  ~SpareInflateStream() {
    if (stream) inflateEnd(stream.get());
  }
};
thread_local SpareInflateStream t_spareInflate;

// A stream ready for a new zlib stream: the thread's spare, reset as inflateInit would leave
// it (its window is kept, unread until written again), else a new one. Null when zlib fails.
std::unique_ptr<z_stream> TakeInflateStream() {
  if (t_spareInflate.stream) {
    std::unique_ptr<z_stream> stream = std::move(t_spareInflate.stream);
    if (inflateReset(stream.get()) == Z_OK) return stream;
    inflateEnd(stream.get());
  }
  auto stream = std::make_unique<z_stream>();
  const int rc = inflateInit(stream.get());
  if (rc == Z_OK) return stream;
  tbdprintf(TB_ERROR, "CInflateFilter, inflateInit returned: %d\n", rc);
  return nullptr;
}

// Keeps stream as the thread's spare when the thread has none; else ends it.
void GiveBackInflateStream(std::unique_ptr<z_stream> stream) {
  if (!t_spareInflate.stream) {
    t_spareInflate.stream = std::move(stream);
    return;
  }
  inflateEnd(stream.get());
}

}  // namespace

CDeflateFilter::CDeflateFilter(std::unique_ptr<CPipelineElement> next, int bufferSize, int level)
    : CPipelineElement(std::move(next)),
      m_level(level),
      m_bufferSize(ValidSize(bufferSize)),
      m_buffer(TakeSpareBuffer(m_bufferSize)),
      m_stream(TakeStream(level)) {
  m_initialised = m_stream != nullptr;
}

CDeflateFilter::~CDeflateFilter() { CDeflateFilter::OnClose(); }

bool CDeflateFilter::Write(const uint8_t* buffer, size_t offset, size_t length) {
  m_inputTotal += length;
  if (!m_initialised || m_inputTotal == 0) return false;
  const uint8_t* p = buffer + offset;
  do {
    size_t piece = std::min({length, kMaxZlibChunk, m_stretchLeft});
    if (m_stretch == Stretch::Sampling) {
      for (size_t i = 0; i < piece; ++i) ++m_sampleCounts[p[i]];
    }
    m_stream->next_in = const_cast<Bytef*>(p);
    m_stream->avail_in = static_cast<uInt>(piece);
    if (!Pump(Z_NO_FLUSH)) return false;
    if (m_storing) {
      m_storedTotal += piece;
      m_storedSinceProbe += piece;
    }
    p += piece;
    length -= piece;
    m_stretchLeft -= piece;
    if (m_stretchLeft == 0 && !NextStretch()) return false;
  } while (length > 0);
  return true;
}

bool CDeflateFilter::Incompressible() const {
  const uint64_t in = m_stream->total_in - m_probeIn;
  const uint64_t out = m_stream->total_out - m_probeOut;
  return out * 100 >= in * kIncompressiblePct;
}

bool CDeflateFilter::SampleCompresses(const uint32_t (&counts)[256], size_t n) {
  // Bits per byte = log2(n) - sum(c * log2(c)) / n over the counts c of the n bytes.
  double weighted = 0;
  for (uint32_t count : counts) {
    if (count > 1) weighted += count * std::log2(static_cast<double>(count));
  }
  const double bytes = static_cast<double>(n);
  return std::log2(bytes) - weighted / bytes < kSampleMaxBits;
}

uint16_t CDeflateFilter::StreamHeader(int level) {
  // Method 8 with a 32 KiB window, the level's hint as zlib gives it, and the check bits.
  const unsigned hint = level == Z_DEFAULT_COMPRESSION ? 2 : level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (hint << 6);
  header += 31 - header % 31;
  return static_cast<uint16_t>(header);
}

bool CDeflateFilter::StartCompressing() {
  m_stretch = Stretch::Compressing;
  m_stretchLeft = kProbeBytes;
  if (m_storing && !ChangeLevel(m_level)) return false;
  m_storedSinceProbe = 0;
  m_probeIn = m_stream->total_in;
  m_probeOut = m_stream->total_out;
  return true;
}

bool CDeflateFilter::StartSampling() {
  m_stretch = Stretch::Sampling;
  m_stretchLeft = kSampleBytes;
  std::fill(std::begin(m_sampleCounts), std::end(m_sampleCounts), 0u);
  return m_storing || ChangeLevel(Z_NO_COMPRESSION);
}

bool CDeflateFilter::NextStretch() {
  if (m_level == Z_NO_COMPRESSION) {
    m_stretchLeft = kProbeBytes;
    return true;
  }
  switch (m_stretch) {
    case Stretch::Compressing:
      // Deflate holds back up to a block of output, which a megabyte outweighs.
      return Incompressible() ? StartSampling() : StartCompressing();
    case Stretch::Sampling:
      if (SampleCompresses(m_sampleCounts, kSampleBytes)) return StartCompressing();
      m_stretch = Stretch::Storing;
      m_stretchLeft = kSampleEvery - kSampleBytes;
      return true;
    case Stretch::Storing:
      return m_storedSinceProbe >= kStoredBytes ? StartCompressing() : StartSampling();
  }
  return false;
}

bool CDeflateFilter::ChangeLevel(int level) {
  if (!Pump(Z_BLOCK)) return false;
  m_levelChanged = true;
  m_stream->next_out = m_buffer.get();
  m_stream->avail_out = static_cast<uInt>(m_bufferSize);
  const int rc = deflateParams(m_stream.get(), level, Z_DEFAULT_STRATEGY);
  if (rc == Z_OK) m_storing = level == Z_NO_COMPRESSION;
  const size_t produced = m_bufferSize - m_stream->avail_out;
  if (produced != 0 && m_next && !m_next->Write(m_buffer.get(), 0, produced)) return false;
  // Z_BUF_ERROR: zlib kept the level it had; the stream goes on as valid as before.
  if (rc == Z_STREAM_ERROR) {
    tbdprintf(TB_ERROR, "CDeflateFilter, deflateParams returned error: %d\n", rc);
    return false;
  }
  return true;
}

bool CDeflateFilter::Pump(int flush) {
  if (!m_initialised || m_inputTotal == 0 || m_stream->next_in == nullptr) return false;
  for (;;) {
    m_stream->next_out = m_buffer.get();
    m_stream->avail_out = static_cast<uInt>(m_bufferSize);
    int rc = deflate(m_stream.get(), flush);
    if (rc == Z_STREAM_ERROR) {
      tbdprintf(TB_ERROR, "CDeflateFilter, deflate returned error: %d\n", rc);
      return false;
    }
    size_t produced = m_bufferSize - m_stream->avail_out;
    if (produced != 0 && m_next && !m_next->Write(m_buffer.get(), 0, produced)) return false;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return true;
      if (produced == 0) {
        tbdprintf(TB_ERROR, "CDeflateFilter, deflate could not finish: %d\n", rc);
        return false;
      }
    } else if (m_stream->avail_out != 0) {
      return true;
    }
  }
}

bool CDeflateFilter::OnFinish() {
  if (m_inputTotal == 0) return true;
  return Pump(Z_FINISH);
}

void CDeflateFilter::OnClose() {
  GiveBackSpareBuffer(std::move(m_buffer), m_bufferSize);
  if (m_initialised) {
    // Only a stream that ran at one level all along is kept: a reset leaves some of what a
    // change of level set.
    GiveBackStream(std::move(m_stream), m_level, !m_levelChanged);
    m_initialised = false;
  }
}

CInflateFilter::CInflateFilter(std::unique_ptr<CPipelineElement> next, int bufferSize)
    : CPipelineElement(std::move(next)),
      m_bufferSize(ValidSize(bufferSize)),
      m_buffer(TakeSpareBuffer(m_bufferSize)),
      m_stream(TakeInflateStream()) {
  m_initialised = m_stream != nullptr;
  // zlib still reads the trailer, and we compare it.
  m_ownCheck = m_initialised && inflateValidate(m_stream.get(), 0) == Z_OK;
}

CInflateFilter::~CInflateFilter() { CInflateFilter::OnClose(); }

bool CInflateFilter::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (length == 0) return true;
  if (!m_initialised) return false;
  m_inputTotal += length;
  const uint8_t* p = buffer + offset;
  do {
    size_t piece = length < kMaxZlibChunk ? length : kMaxZlibChunk;
    m_stream->next_in = const_cast<Bytef*>(p);
    m_stream->avail_in = static_cast<uInt>(piece);
    if (!Pump()) return false;
    p += piece;
    length -= piece;
  } while (length > 0);
  return true;
}

bool CInflateFilter::Pump() {
  for (;;) {
    m_stream->next_out = m_buffer.get();
    m_stream->avail_out = static_cast<uInt>(m_bufferSize);
    const Bytef* in = m_stream->next_in;
    int rc = inflate(m_stream.get(), Z_NO_FLUSH);
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    size_t produced = m_bufferSize - m_stream->avail_out;
    if (m_ownCheck && in) KeepConsumed(m_stream->next_in, static_cast<size_t>(m_stream->next_in - in));
    if (m_ownCheck && produced != 0) m_adler = Adler32(m_adler, m_buffer.get(), produced);
    if (rc == Z_STREAM_END && m_ownCheck && !m_ended && !TrailerMatches()) {
      rc = Z_DATA_ERROR;
      m_stream->msg = const_cast<char*>("incorrect data check");
    }
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      tbdprintf(TB_ERROR, "CInflateFilter, inflate returned error: %d\n", rc);
      tbdprintf(TB_INFO, "avail_in: %u total_in: %lu avail_out: %u total_out: %lu msg: %s\n",
                m_stream->avail_in, m_stream->total_in, m_stream->avail_out, m_stream->total_out,
                m_stream->msg ? m_stream->msg : "NULL");
      return false;
    }
    if (rc == Z_STREAM_END) m_ended = true;
    if (produced != 0 && m_next && !m_next->WriteAll(m_buffer.get(), produced)) return false;
    if (m_stream->avail_out != 0) break;
  }
  if (m_ended && m_stream->avail_in != 0 && !m_warnedTrailing) {
    m_warnedTrailing = true;
    tbdprintf(TB_WARN, "CInflateFilter, %u bytes after the end of the stream ignored\n",
              m_stream->avail_in);
  }
  return true;
}

void CInflateFilter::KeepConsumed(const uint8_t* end, size_t consumed) {
  constexpr size_t kKept = sizeof m_lastIn;
  if (consumed >= kKept) {
    std::memcpy(m_lastIn, end - kKept, kKept);
  } else if (consumed > 0) {
    std::memmove(m_lastIn, m_lastIn + consumed, kKept - consumed);
    std::memcpy(m_lastIn + kKept - consumed, end - consumed, consumed);
  }
}

bool CInflateFilter::TrailerMatches() const {
  const uint32_t trailer = static_cast<uint32_t>(m_lastIn[0]) << 24 | static_cast<uint32_t>(m_lastIn[1]) << 16 |
                           static_cast<uint32_t>(m_lastIn[2]) << 8 | m_lastIn[3];
  return trailer == m_adler;
}

bool CInflateFilter::OnFinish() {
  if (!m_initialised) return false;
  if (m_inputTotal == 0) return true;
  if (!m_ended) {
    m_stream->next_in = nullptr;
    m_stream->avail_in = 0;
    if (!Pump()) return false;
  }
  if (!m_ended) {
    tbdprintf(TB_ERROR, "CInflateFilter, input ended before the end of the stream: total_in: %lu\n",
              m_stream->total_in);
    return false;
  }
  return true;
}

void CInflateFilter::OnClose() {
  GiveBackSpareBuffer(std::move(m_buffer), m_bufferSize);
  if (m_initialised) {
    GiveBackInflateStream(std::move(m_stream));
    m_initialised = false;
  }
}

}  // namespace QuilletBackup_Client

/*
 * Turns each segment into raw deflate blocks that can simply be joined into one zlib stream. Work
 * runs on a worker and touches only its segment's Output and its slot's streams, so it needs no
 * lock. Pass and FinishPassed run on the owner's thread in stream order, and they alone change the
 * running Adler-32 and the totals. OnFill copies the dictionary before the segment is queued.
 */
#include "client/jobs/CParallelDeflateFilter.h"

#include <algorithm>

#include "client/jobs/CDeflateFilter.h"
#include "client/jobs/Checksums.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// Raw deflate blocks with deflate's whole window, as the zlib header says.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// Room beyond deflateBound for the sync flush's empty stored block and a final empty block.
constexpr size_t kFlushSlack = 16;

}  // namespace

// The base is built first, so SegmentCount and WorkerSlots are final here. Its threads may already
// run, but they wait for a queued segment and so do not touch these vectors while they are being
// made.
CParallelDeflateFilter::CParallelDeflateFilter(std::unique_ptr<CPipelineElement> next, int level, int workers,
                                               const std::string& threadName)
    : CParallelSegmentFilter(std::move(next), workers, threadName), m_level(level),
      m_outputs(SegmentCount()),
      m_streams(WorkerSlots()) {}

CParallelDeflateFilter::~CParallelDeflateFilter() { StopWorkers(); }

void CParallelDeflateFilter::OnFill(size_t index, const Segment* previous) {
  std::vector<uint8_t>& dictionary = m_outputs[index].dictionary;
  dictionary.clear();
  if (!previous) return;
  const size_t n = std::min(previous->size, kDictionaryBytes);
  // Copied because previous's buffer may be refilled while this segment is still being worked.
  // From a full segment of 524288 bytes this takes the 32768 at offset 491520.
  dictionary.assign(previous->input.get() + previous->size - n, previous->input.get() + previous->size);
}

bool CParallelDeflateFilter::LooksRandom(const Segment& segment) {
  bool sampled = false;
  for (size_t at = 0; at + CDeflateFilter::kSampleBytes <= segment.size; at += CDeflateFilter::kSampleEvery) {
    uint32_t counts[256] = {};
    const uint8_t* p = segment.input.get() + at;
    for (size_t i = 0; i < CDeflateFilter::kSampleBytes; ++i) ++counts[p[i]];
    // One sample that compresses settles it. A segment shorter than one sample is never sampled
    // and counts as not random.
    if (CDeflateFilter::SampleCompresses(counts, CDeflateFilter::kSampleBytes)) return false;
    sampled = true;
  }
  return sampled;
}

CParallelDeflateFilter::Stream::~Stream() {
  if (m_initialised) deflateEnd(&m_stream);
}

z_stream* CParallelDeflateFilter::Stream::Reset(int level) {
  // deflateReset keeps the level set at deflateInit2, so a Stream must be given the same level
  // each time; hence a worker's separate streams for compressing and storing.
  const int rc = m_initialised ? deflateReset(&m_stream)
                               : deflateInit2(&m_stream, level, Z_DEFLATED, kRawWindowBits, kMemLevel,
                                              Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    tbdprintf(TB_ERROR, "CParallelDeflateFilter, setting up deflate returned: %d\n", rc);
    return nullptr;
  }
  m_initialised = true;
  return &m_stream;
}

bool CParallelDeflateFilter::Deflate(const Segment& segment, int level, WorkerStreams& streams, Output& out) {
  z_stream* stream = (level == Z_NO_COMPRESSION ? streams.storing : streams.compressing).Reset(level);
  if (!stream) return false;
  int rc = Z_OK;
  // Stored blocks hold no back references, so only compressing needs the dictionary.
  if (!out.dictionary.empty() && level != Z_NO_COMPRESSION) {
    rc = deflateSetDictionary(stream, out.dictionary.data(), static_cast<uInt>(out.dictionary.size()));
  }
  const size_t room = deflateBound(stream, static_cast<uLong>(segment.size)) + kFlushSlack;
  if (out.bytes.size() < room) out.bytes.resize(room);
  stream->next_in = segment.input.get();
  stream->avail_in = static_cast<uInt>(segment.size);
  stream->next_out = out.bytes.data();
  stream->avail_out = static_cast<uInt>(out.bytes.size());
  // The last segment ends the stream; every other ends on a byte boundary, its blocks whole.
  const int flush = segment.last ? Z_FINISH : Z_SYNC_FLUSH;
  bool ok = rc == Z_OK;
  while (ok) {
    // A sync flush is complete only when room is left over. That is tested before Z_BUF_ERROR,
    // which a repeated call with nothing left to flush may return.
    rc = deflate(stream, flush);
    if (rc == Z_STREAM_ERROR) {
      ok = false;
    } else if (segment.last ? rc == Z_STREAM_END : stream->avail_out != 0) {
      break;
    } else if (stream->avail_out == 0) {
      // The room doubles, say from 1000 to 2000 bytes, and output goes on at offset 1000. resize
      // may move the bytes, so next_out is set anew.
      const size_t used = out.bytes.size();
      out.bytes.resize(used * 2);
      stream->next_out = out.bytes.data() + used;
      stream->avail_out = static_cast<uInt>(used);
    } else if (rc == Z_BUF_ERROR) {
      ok = false;
    }
  }
  if (!ok) tbdprintf(TB_ERROR, "CParallelDeflateFilter, deflate returned error: %d\n", rc);
  out.used = ok ? static_cast<size_t>(stream->total_out) : 0;
  return ok;
}

bool CParallelDeflateFilter::Work(size_t index, const Segment& segment, size_t worker) {
  Output& out = m_outputs[index];
  WorkerStreams& streams = m_streams[worker];
  out.adler = Adler32(1, segment.input.get(), segment.size);
  out.stored = m_level == Z_NO_COMPRESSION || LooksRandom(segment);
  if (!out.stored) {
    if (!Deflate(segment, m_level, streams, out)) return false;
    // An empty last segment has nothing to shrink and keeps its first result. For the others,
    // storing overwrites the bytes just deflated; the next segment's dictionary comes from the
    // input and is not affected.
    out.stored = segment.size > 0 && out.used * 100 >= segment.size * CDeflateFilter::kIncompressiblePct;
    if (!out.stored) return true;
  }
  return Deflate(segment, Z_NO_COMPRESSION, streams, out);
}

bool CParallelDeflateFilter::Pass(size_t index, const Segment& segment) {
  const Output& out = m_outputs[index];
  if (!m_headerPassed) {
    const uint16_t header = CDeflateFilter::StreamHeader(m_level);
    // High byte first: 0x789C goes out as 0x78, 0x9C.
    const uint8_t bytes[2] = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
    if (m_next && !m_next->WriteAll(bytes, sizeof bytes)) return false;
    m_headerPassed = true;
  }
  // Joining by length works because each segment's sum started from 1. An empty last segment (sum
  // 1, length 0) changes nothing.
  m_adler = static_cast<uint32_t>(adler32_combine(m_adler, out.adler, static_cast<z_off_t>(segment.size)));
  m_inputTotal += segment.size;
  if (out.stored) m_storedTotal += segment.size;
  return !m_next || out.used == 0 || m_next->WriteAll(out.bytes.data(), out.used);
}

bool CParallelDeflateFilter::FinishPassed() {
  const uint8_t trailer[4] = {static_cast<uint8_t>(m_adler >> 24), static_cast<uint8_t>(m_adler >> 16),
                              static_cast<uint8_t>(m_adler >> 8), static_cast<uint8_t>(m_adler)};
  return !m_next || m_next->WriteAll(trailer, sizeof trailer);
}

}  // namespace QuilletBackup_Client

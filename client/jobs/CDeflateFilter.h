// zlib compression elements: CDeflateFilter compresses the stream into zlib's format (RFC 1950
// around deflate data), CInflateFilter turns such a stream back into its data. Output goes
// through one fixed buffer per filter. Input that does not compress at the level asked for
// (already compressed or random data) goes out as stored deflate blocks, which costs a few
// bytes instead of the full search; a cheap look at a sample of every kSampleEvery bytes
// finds where compressible input starts again. The stream stays one valid zlib stream. zlib's
// state for a level (some 256 KiB) is kept by each thread for its next filter of that level and
// reset there, which gives the same bytes as a new one; so is the inflate state (with its
// window) and a small output buffer. Not thread-safe; a pipeline belongs to one thread at a time.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "client/jobs/CPipelineElement.h"

namespace QuilletBackup_Client {

class CDeflateFilter : public CPipelineElement {
 public:
  // Input compressed at the level asked for before it is judged again; it is stored from
  // then on when its output was kIncompressiblePct % of it or more. While storing, the first
  // kSampleBytes of every kSampleEvery bytes are looked at: a sample whose bytes carry less
  // than kSampleMaxBits bits of information each (order-0 entropy, which deflate's coding
  // comes near) goes back to compressing, and so does every kStoredBytes of stored input, to
  // judge it by deflate itself again.
  static constexpr size_t kProbeBytes = 1 << 20;
  static constexpr uint64_t kIncompressiblePct = 97;
  static constexpr size_t kSampleEvery = 64 << 10;
  static constexpr size_t kSampleBytes = 4 << 10;
  static constexpr double kSampleMaxBits = 7.5;
  static constexpr uint64_t kStoredBytes = 8 << 20;

  // level -1 is zlib's default.
  CDeflateFilter(std::unique_ptr<CPipelineElement> next, int bufferSize, int level);
  ~CDeflateFilter() override;

  // False for a first block of no bytes, when zlib could not be set up or fails.
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;
  uint64_t GetInputTotal() const { return m_inputTotal; }
  // Whether a sample of n bytes whose values were counted carries fewer than kSampleMaxBits
  // bits of information per byte.
  static bool SampleCompresses(const uint32_t (&counts)[256], size_t n);
  // The zlib stream header of level (-1 zlib's default) with a 32 KiB window.
  static uint16_t StreamHeader(int level);
  // Input that went out in stored blocks.
  uint64_t GetStoredTotal() const { return m_storedTotal; }

 protected:
  void OnClose() override;
  // Writes the rest of the stream and its trailer; an empty input gives no output at all.
  bool OnFinish() override;

 private:
  bool Pump(int flush);
  // Judges the stretch of input that just ended and sets up the next one.
  bool NextStretch();
  // Ends the current deflate block and goes on at level.
  bool ChangeLevel(int level);

  enum class Stretch {
    Compressing,  // at the level asked for
    Sampling,     // stored, its bytes counted
    Storing,      // stored
  };

  // The stretch since the last judgement gave kIncompressiblePct % of its input or more.
  bool Incompressible() const;
  // Starts a stretch at the level asked for / a stored one that begins with a sample.
  bool StartCompressing();
  bool StartSampling();

  int m_level;
  Stretch m_stretch = Stretch::Compressing;
  bool m_storing = false;              // zlib runs at Z_NO_COMPRESSION
  bool m_levelChanged = false;         // deflateParams was called on the stream
  size_t m_stretchLeft = kProbeBytes;  // input until the stretch ends
  uint64_t m_probeIn = 0;              // zlib's counts at the start of the judged stretch
  uint64_t m_probeOut = 0;
  uint64_t m_storedTotal = 0;
  uint64_t m_storedSinceProbe = 0;     // stored since deflate last judged the input
  uint32_t m_sampleCounts[256] = {};   // byte values of the sample so far
  size_t m_bufferSize;
  std::unique_ptr<uint8_t[]> m_buffer;
  // zlib keeps a pointer back to the z_stream, so the stream lives on the heap and its
  // address never changes while it moves between a filter and its thread's spare.
  std::unique_ptr<z_stream> m_stream;
  bool m_initialised = false;
  uint64_t m_inputTotal = 0;
};

// The stream's trailer (Adler-32 of the data) is checked against our own checksum of what
// inflate gave out, which is quicker than zlib's; the header is zlib's to check.
class CInflateFilter : public CPipelineElement {
 public:
  CInflateFilter(std::unique_ptr<CPipelineElement> next, int bufferSize);
  ~CInflateFilter() override;

  // Passes on all the data it can; false on data that is not a valid zlib stream.
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

 protected:
  void OnClose() override;
  // True for an empty input or a stream that reached its end; false for a stream cut short.
  bool OnFinish() override;

 private:
  bool Pump();
  // Keeps the last four bytes that inflate consumed: the trailer once the stream ended.
  void KeepConsumed(const uint8_t* end, size_t consumed);
  // At the stream's end: whether the trailer holds the checksum of the data given out.
  bool TrailerMatches() const;

  size_t m_bufferSize;
  std::unique_ptr<uint8_t[]> m_buffer;
  std::unique_ptr<z_stream> m_stream;  // null when zlib could not set one up
  bool m_initialised = false;
  bool m_ended = false;
  bool m_warnedTrailing = false;
  uint64_t m_inputTotal = 0;
  bool m_ownCheck = false;   // zlib leaves the trailer to us
  uint32_t m_adler = 1;      // of the data given out so far
  uint8_t m_lastIn[4] = {};  // the last bytes consumed, oldest first
};

}  // namespace QuilletBackup_Client

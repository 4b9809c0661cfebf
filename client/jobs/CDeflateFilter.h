// zlib compression elements: CDeflateFilter compresses the stream into zlib's format (RFC 1950
// around deflate data), CInflateFilter turns such a stream back into its data. Output goes
// through one fixed buffer per filter. Stretches of input that do not compress at the level
// asked for (already compressed or random data) go out as stored deflate blocks until the
// next probe, which costs a few bytes instead of the full search; the stream stays one valid
// zlib stream. Not thread-safe; a pipeline belongs to one thread.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "client/jobs/CPipelineElement.h"

namespace QuilletBackup_Client {

class CDeflateFilter : public CPipelineElement {
 public:
  // Input compressed at the level asked for before it is judged, and input stored after a
  // judgement that it does not compress (the output of the probe was kIncompressiblePct % of
  // its input or more).
  static constexpr size_t kProbeBytes = 1 << 20;
  static constexpr size_t kStoredBytes = 8 << 20;
  static constexpr uint64_t kIncompressiblePct = 97;

  // level -1 is zlib's default.
  CDeflateFilter(std::unique_ptr<CPipelineElement> next, int bufferSize, int level);
  ~CDeflateFilter() override;

  // False for a first block of no bytes, when zlib could not be set up or fails.
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;
  uint64_t GetInputTotal() const { return m_inputTotal; }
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

  int m_level;
  bool m_storing = false;
  size_t m_stretchLeft = kProbeBytes;  // input until the next judgement
  uint64_t m_probeIn = 0;              // zlib's counts at the start of the probe
  uint64_t m_probeOut = 0;
  uint64_t m_storedTotal = 0;
  size_t m_bufferSize;
  std::unique_ptr<uint8_t[]> m_buffer;
  z_stream m_stream{};
  bool m_initialised = false;
  uint64_t m_inputTotal = 0;
};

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

  size_t m_bufferSize;
  std::unique_ptr<uint8_t[]> m_buffer;
  z_stream m_stream{};
  bool m_initialised = false;
  bool m_ended = false;
  bool m_warnedTrailing = false;
  uint64_t m_inputTotal = 0;
};

}  // namespace QuilletBackup_Client

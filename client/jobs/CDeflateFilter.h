// zlib compression elements: CDeflateFilter compresses the stream into zlib's format (RFC 1950
// around deflate data), CInflateFilter turns such a stream back into its data. Output goes
// through one fixed buffer per filter. Not thread-safe; a pipeline belongs to one thread.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "client/jobs/CPipelineElement.h"

namespace QuilletBackup_Client {

class CDeflateFilter : public CPipelineElement {
 public:
  // level -1 is zlib's default.
  CDeflateFilter(std::unique_ptr<CPipelineElement> next, int bufferSize, int level);
  ~CDeflateFilter() override;

  // False for a first block of no bytes, when zlib could not be set up or fails.
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;
  uint64_t GetInputTotal() const { return m_inputTotal; }

 protected:
  void OnClose() override;
  // Writes the rest of the stream and its trailer; an empty input gives no output at all.
  bool OnFinish() override;

 private:
  bool Pump(int flush);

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

// Stream pipeline elements: each takes a block, does its work and hands the result to the
// next element, which it owns. Deleting the head deletes the whole pipeline. Besides the base
// this holds the general elements: the tee, the CRC-32 element, the header placeholder and
// the sink of a work file held in memory.
// A pipeline belongs to one thread at a time; elements take no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace QuilletBackup_Client {

class CPipelineElement {
 public:
  explicit CPipelineElement(std::unique_ptr<CPipelineElement> next = nullptr)
      : m_next(std::move(next)) {}
  virtual ~CPipelineElement() = default;
  CPipelineElement(const CPipelineElement&) = delete;
  CPipelineElement& operator=(const CPipelineElement&) = delete;

  // Processes length bytes at buffer + offset and passes the result on; false on failure.
  virtual bool Write(const uint8_t* buffer, size_t offset, size_t length) = 0;
  virtual bool WriteAll(const uint8_t* buffer, size_t length) { return Write(buffer, 0, length); }
  // Releases this element's resources, then closes the next element.
  virtual void Close();
  // Pushes out what this element still holds, then finishes the next element; stops at the
  // first element that fails.
  virtual bool Finish();

  void SetNext(std::unique_ptr<CPipelineElement> next) { m_next = std::move(next); }
  // Sets element as the next element of the last element of this chain.
  void Append(std::unique_ptr<CPipelineElement> element);
  CPipelineElement* GetNext() const { return m_next.get(); }

 protected:
  virtual void OnClose() = 0;
  virtual bool OnFinish() = 0;
  // Passes a block to the next element; true when there is none.
  bool PassOn(const uint8_t* buffer, size_t offset, size_t length) {
    return m_next ? m_next->Write(buffer, offset, length) : true;
  }

  std::unique_ptr<CPipelineElement> m_next;
};

// Gives every block to the next element and then, when that took it, to a second branch.
class CPipelineTee : public CPipelineElement {
 public:
  CPipelineTee(std::unique_ptr<CPipelineElement> next, std::unique_ptr<CPipelineElement> second)
      : CPipelineElement(std::move(next)), m_second(std::move(second)) {}
  ~CPipelineTee() override { m_second.reset(); }

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;
  void Close() override;
  bool Finish() override;
  CPipelineElement* GetSecond() const { return m_second.get(); }

 protected:
  void OnClose() override {}
  bool OnFinish() override { return true; }

 private:
  std::unique_ptr<CPipelineElement> m_second;
};

// Keeps zlib's CRC-32 (start value 0) of every byte passing through in a word the caller owns.
class CCRCPipelineElement : public CPipelineElement {
 public:
  CCRCPipelineElement(uint32_t* crcWord, std::unique_ptr<CPipelineElement> next = nullptr);

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

 protected:
  void OnClose() override {}
  bool OnFinish() override { return true; }

 private:
  uint32_t* m_crc;
};

// Passes blocks on while the bytes passed stay within a limit; the block that would go past
// it fails, and so does every later one.
class CSizeLimitElement : public CPipelineElement {
 public:
  CSizeLimitElement(uint64_t limit, std::unique_ptr<CPipelineElement> next)
      : CPipelineElement(std::move(next)), m_limit(limit) {}

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;
  bool Exceeded() const { return m_exceeded; }

 protected:
  void OnClose() override {}
  bool OnFinish() override { return !m_exceeded; }

 private:
  uint64_t m_limit;
  uint64_t m_total = 0;
  bool m_exceeded = false;
};

// Writes count zero bytes ahead of the first block, reserving room for a header that the
// owner writes once the stream is finished. A stream without blocks gets no placeholder.
class CHeaderCreator : public CPipelineElement {
 public:
  CHeaderCreator(unsigned count, std::unique_ptr<CPipelineElement> next)
      : CPipelineElement(std::move(next)), m_count(count) {}

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

 protected:
  void OnClose() override {}
  bool OnFinish() override { return true; }

 private:
  unsigned m_count;
  bool m_firstWrite = true;
};

// Appends every block to bytes held in memory, which it shares with their owner, and passes
// it on: the work file of a job whose file is small.
class CMemorySink : public CPipelineElement {
 public:
  explicit CMemorySink(std::shared_ptr<std::string> bytes, std::unique_ptr<CPipelineElement> next = nullptr)
      : CPipelineElement(std::move(next)), m_bytes(std::move(bytes)) {}

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

 protected:
  void OnClose() override {}
  bool OnFinish() override { return true; }

 private:
  std::shared_ptr<std::string> m_bytes;
};

}  // namespace QuilletBackup_Client

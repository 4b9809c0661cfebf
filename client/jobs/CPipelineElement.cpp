/*
 * Links pipeline elements into a chain through m_next, where each call does its own element's part
 * before the next one's. Finish relies on that order, since OnFinish may still write held-back
 * data to the next element. A failed Write or Finish stops there, while Close goes through the
 * whole chain.
 */
#include "client/jobs/CPipelineElement.h"

#include "client/jobs/Checksums.h"

namespace QuilletBackup_Client {

void CPipelineElement::Close() {
  OnClose();
  if (m_next) m_next->Close();
}

bool CPipelineElement::Finish() {
  bool ok = OnFinish();
  if (ok && m_next) ok = m_next->Finish();
  return ok;
}

void CPipelineElement::Append(std::unique_ptr<CPipelineElement> element) {
  CPipelineElement* last = this;
  while (last->m_next) last = last->m_next.get();
  last->m_next = std::move(element);
}

bool CPipelineTee::Write(const uint8_t* buffer, size_t offset, size_t length) {
  // The second branch gets a block only after the first took it, so after a failure the two may
  // have seen different data.
  bool ok = PassOn(buffer, offset, length);
  if (ok && m_second) ok = m_second->Write(buffer, offset, length);
  return ok;
}

void CPipelineTee::Close() {
  CPipelineElement::Close();
  if (m_second) m_second->Close();
}

bool CPipelineTee::Finish() {
  bool ok = CPipelineElement::Finish();
  if (ok && m_second) ok = m_second->Finish();
  return ok;
}

CCRCPipelineElement::CCRCPipelineElement(uint32_t* crcWord, std::unique_ptr<CPipelineElement> next)
    : CPipelineElement(std::move(next)), m_crc(crcWord) {
  if (m_crc) *m_crc = 0;
}

bool CCRCPipelineElement::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (m_crc && length > 0) {
    *m_crc = Crc32(*m_crc, buffer + offset, length);
  }
  return PassOn(buffer, offset, length);
}

bool CSizeLimitElement::Write(const uint8_t* buffer, size_t offset, size_t length) {
  // Comparing with what is left avoids overflow in m_total + length. With a limit of 100 and 90
  // passed, 10 more fit but 11 are refused whole, and so is every later write.
  if (m_exceeded || length > m_limit - m_total) {
    m_exceeded = true;
    return false;
  }
  m_total += length;
  return PassOn(buffer, offset, length);
}

bool CHeaderCreator::Write(const uint8_t* buffer, size_t offset, size_t length) {
  // The zero bytes go out once, ahead of the first block, even an empty one.
  if (m_firstWrite) {
    m_firstWrite = false;
    if (m_next) {
      const uint8_t zero = 0;
      for (unsigned i = 0; i < m_count; ++i) m_next->Write(&zero, 0, 1);
    }
  }
  return m_next ? m_next->Write(buffer, offset, length) : false;
}

bool CMemorySink::Write(const uint8_t* buffer, size_t offset, size_t length) {
  m_bytes->append(reinterpret_cast<const char*>(buffer) + offset, length);
  return PassOn(buffer, offset, length);
}

}  // namespace QuilletBackup_Client

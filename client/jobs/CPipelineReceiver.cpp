/*
 * Reads one block-framed item through a CBlockInstream in pieces of up to 4096 bytes and writes
 * each to the pipeline's head until a write is refused.
 */
#include "client/jobs/CPipelineReceiver.h"

namespace QuilletBackup_Client {

CPipelineReceiver::CPipelineReceiver(CPipelineElement* head, bool ownsPipeline, int blockSize)
    : m_head(head), m_ownsPipeline(ownsPipeline), m_blockSize(blockSize > 0 ? blockSize : 1) {}

CPipelineReceiver::CPipelineReceiver(std::unique_ptr<CPipelineElement> head, int blockSize)
    : CPipelineReceiver(head.release(), true, blockSize) {}

CPipelineReceiver::~CPipelineReceiver() {
  m_current.reset();
  if (m_ownsPipeline) delete m_head;
}

int CPipelineReceiver::ReceiveItem(Brellix_CppComm::CStreamBase& stream,
                                   Brellix_CppComm::CMessage*, int64_t& bytes) {
  bytes = 0;
  if (m_head == nullptr || m_current) return 0;
  m_current = std::make_unique<Brellix_CppComm::CBlockInstream>(&stream, m_blockSize);
  uint8_t buffer[4096];
  bool writeFailed = false;
  int last;
  while ((last = m_current->Read(buffer, 0, static_cast<int>(sizeof buffer))) >= 1) {
    bytes += last;
    if (!writeFailed && !m_head->Write(buffer, 0, static_cast<size_t>(last))) writeFailed = true;
  }
  // Ends the reading state; while m_current is set, a further call returns 0 at once.
  m_current.reset();
  // last is 0 at the item's end and below 0 when reading failed, so it and writeFailed decide the
  // result together.
  return last == 0 && !writeFailed ? 1 : 0;
}

}  // namespace QuilletBackup_Client

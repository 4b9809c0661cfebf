#include "client/jobs/CPipelineReceiver.h"

namespace QuilletBackup_Client {

CPipelineReceiver::CPipelineReceiver(CPipelineElement* head, bool ownsPipeline, int blockSize)
    : m_head(head), m_ownsPipeline(ownsPipeline), m_blockSize(blockSize > 0 ? blockSize : 1) {}

CPipelineReceiver::CPipelineReceiver(std::unique_ptr<CPipelineElement> head, int blockSize)
    : CPipelineReceiver(head.release(), true, blockSize) {}

CPipelineReceiver::~CPipelineReceiver() {
  if (m_ownsPipeline) delete m_head;
}

bool CPipelineReceiver::ReceiveItem(IItemInput* input, int64_t& bytesRead) {
  bytesRead = 0;
  if (m_head == nullptr || m_reading || input == nullptr) return false;
  m_reading = true;
  uint8_t buffer[4096];
  bool writeFailed = false;
  int last;
  while ((last = input->Read(buffer, 0, static_cast<int>(sizeof buffer))) >= 1) {
    bytesRead += last;
    if (!writeFailed && !m_head->Write(buffer, 0, static_cast<size_t>(last))) writeFailed = true;
  }
  m_reading = false;
  return last == 0 && !writeFailed;
}

}  // namespace QuilletBackup_Client

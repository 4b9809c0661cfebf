// Feeds a pipeline from a block-framed item that arrives on the connection (a restore
// listing, a rules file). The receiver reads one item and is then deleted; it calls neither
// Finish nor Close, its owner does. Used on the connection's read thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "client/comm/ItemStreams.h"
#include "client/jobs/CPipelineElement.h"

namespace QuilletBackup_Client {

class CPipelineReceiver : public Brellix_CppComm::CItemReceiver {
 public:
  // head may be owned (deleted with the receiver) or not; a block size of 0 or less is 1.
  CPipelineReceiver(CPipelineElement* head, bool ownsPipeline, int blockSize);
  CPipelineReceiver(std::unique_ptr<CPipelineElement> head, int blockSize);
  ~CPipelineReceiver() override;
  CPipelineReceiver(const CPipelineReceiver&) = delete;
  CPipelineReceiver& operator=(const CPipelineReceiver&) = delete;

  // Reads the whole item from stream into the pipeline; bytes counts what was read. After a
  // refused write the rest of the item is still read and dropped, so the connection stays in
  // step. Non-zero only when the item ended cleanly and every write was taken; 0 at once
  // without a pipeline or while another item is being read.
  int ReceiveItem(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage* message,
                  int64_t& bytes) override;

  int GetBlockSize() const { return m_blockSize; }
  CPipelineElement* GetPipeline() const { return m_head; }

 private:
  CPipelineElement* m_head;
  bool m_ownsPipeline;
  int m_blockSize;
  std::unique_ptr<Brellix_CppComm::CBlockInstream> m_current;  // the item being read
};

}  // namespace QuilletBackup_Client

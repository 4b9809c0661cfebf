// Feeds a pipeline from an item that arrives on the connection (a restore listing, a rules
// file). The receiver reads one item and is then deleted; it calls neither Finish nor Close,
// its owner does. Used on the connection's read thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "client/jobs/CPipelineElement.h"

namespace QuilletBackup_Client {

// The data of one incoming item, read in pieces (the block-framed item stream of the
// messaging layer has this shape).
class IItemInput {
 public:
  virtual ~IItemInput() = default;
  // Places up to size bytes at buffer: the count, 0 at the end of the item, or a negative
  // stream error.
  virtual int Read(uint8_t* buffer, int offset, int size) = 0;
};

class CPipelineReceiver {
 public:
  // head may be owned (deleted with the receiver) or not; a block size of 0 or less is 1.
  CPipelineReceiver(CPipelineElement* head, bool ownsPipeline, int blockSize);
  CPipelineReceiver(std::unique_ptr<CPipelineElement> head, int blockSize);
  virtual ~CPipelineReceiver();
  CPipelineReceiver(const CPipelineReceiver&) = delete;
  CPipelineReceiver& operator=(const CPipelineReceiver&) = delete;

  // Reads the whole item from input into the pipeline; bytesRead counts what was read. After
  // a refused write the rest of the item is still read and dropped, so the connection stays
  // in step. True only when the item ended cleanly and every write was taken; false at once
  // without a pipeline or while another item is being read.
  bool ReceiveItem(IItemInput* input, int64_t& bytesRead);

  int GetBlockSize() const { return m_blockSize; }
  CPipelineElement* GetPipeline() const { return m_head; }

 private:
  CPipelineElement* m_head;
  bool m_ownsPipeline;
  int m_blockSize;
  bool m_reading = false;
};

}  // namespace QuilletBackup_Client

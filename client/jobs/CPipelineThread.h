// A pipeline element that runs the rest of its branch on a thread of its own, so that two
// branches of a tee work at once (the backup pipelines make the new signature beside the
// delta or the compression). Blocks are copied into a few large chunks that the thread takes
// in order; a failure of the branch fails the next Write or the Finish. Finish waits until the
// thread has passed everything on and then finishes the branch on the caller's thread; Close
// and the destructor stop the thread (which ends after the chunk it works on) before the
// branch goes.
// The element itself belongs to one thread at a time, like every pipeline element; only its
// branch runs on the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/jobs/CPipelineElement.h"

namespace QuilletBackup_Client {

class CPipelineThread : public CPipelineElement {
 public:
  static constexpr size_t kChunkSize = 256 * 1024;
  static constexpr int kChunks = 4;

  // Runs next on a thread named threadName. Without a thread (none could be started) next
  // runs on the caller's thread.
  CPipelineThread(std::unique_ptr<CPipelineElement> next, const std::string& threadName);
  ~CPipelineThread() override;

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

 protected:
  void OnClose() override { StopThread(); }
  // Hands over the last chunk and waits until the thread has passed everything on.
  bool OnFinish() override;

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };

  void Run();
  // Hands the chunk being filled to the thread.
  void HandOver();
  void StopThread();

  std::vector<Chunk> m_chunks;
  std::thread m_thread;
  int m_filling = -1;  // the chunk being filled by the caller; -1 when none

  std::mutex m_lock;
  std::condition_variable m_changed;
  // Guarded by m_lock.
  std::deque<int> m_full;   // chunks for the thread, in order
  std::vector<int> m_free;  // chunks for the caller
  bool m_busy = false;      // the thread is passing a chunk on
  bool m_failed = false;    // the branch refused a chunk
  bool m_stop = false;
};

}  // namespace QuilletBackup_Client

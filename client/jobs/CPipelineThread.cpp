/*
 * Moves blocks from the calling thread to a worker through a fixed set of four chunks, passed
 * around by index. Write takes an index from m_free, copies bytes in and queues it in m_full; Run
 * takes it from there, writes the chunk to the next element and returns the index to m_free.
 * m_lock guards the two queues and the flags, while a chunk's bytes are touched without it, since
 * one side at a time holds its index.
 */
#include "client/jobs/CPipelineThread.h"

#include <algorithm>
#include <cstring>

#include "platform/Thread.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

CPipelineThread::CPipelineThread(std::unique_ptr<CPipelineElement> next, const std::string& threadName)
    : CPipelineElement(std::move(next)) {
  m_chunks.resize(kChunks);
  for (int i = 0; i < kChunks; ++i) {
    m_chunks[static_cast<size_t>(i)].data = std::make_unique<uint8_t[]>(kChunkSize);
    m_free.push_back(i);
  }
  if (!qb::platform::StartNamedThread(m_thread, threadName, [this] { Run(); })) {
    tbdprintf(TB_WARN, "CPipelineThread, no thread for %s: the branch runs on the caller's thread\n",
              threadName.c_str());
  }
}

CPipelineThread::~CPipelineThread() { StopThread(); }

void CPipelineThread::StopThread() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CPipelineThread::Run() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_changed.wait(hold, [&] { return m_stop || !m_full.empty(); });
    if (m_stop) return;
    const int index = m_full.front();
    m_full.pop_front();
    m_busy = true;
    const bool failed = m_failed;
    hold.unlock();
    Chunk& chunk = m_chunks[static_cast<size_t>(index)];
    // After a failure the rest is dropped; the caller learns of it at its next call.
    const bool ok = failed || !m_next || m_next->WriteAll(chunk.data.get(), chunk.size);
    hold.lock();
    if (!ok) m_failed = true;
    m_busy = false;
    m_free.push_back(index);
    m_changed.notify_all();
  }
}

void CPipelineThread::HandOver() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_full.push_back(m_filling);
  }
  m_filling = -1;
  m_changed.notify_all();
}

bool CPipelineThread::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (!m_thread.joinable()) return PassOn(buffer, offset, length);
  const uint8_t* from = buffer + offset;
  while (length > 0) {
    if (m_filling < 0) {
      std::unique_lock<std::mutex> hold(m_lock);
      // Waits for a free chunk, which holds the caller to the speed of the branch; a failed branch
      // also ends the wait.
      m_changed.wait(hold, [&] { return m_failed || !m_free.empty(); });
      if (m_failed) return false;
      m_filling = m_free.back();
      m_free.pop_back();
      m_chunks[static_cast<size_t>(m_filling)].size = 0;
    }
    Chunk& chunk = m_chunks[static_cast<size_t>(m_filling)];
    // A write of 600 KiB that starts on an empty chunk hands over two chunks of 256 KiB and leaves
    // 88 KiB in a third for the next Write or OnFinish.
    const size_t n = std::min(length, kChunkSize - chunk.size);
    std::memcpy(chunk.data.get() + chunk.size, from, n);
    chunk.size += n;
    from += n;
    length -= n;
    if (chunk.size == kChunkSize) HandOver();
  }
  std::lock_guard<std::mutex> hold(m_lock);
  return !m_failed;
}

bool CPipelineThread::OnFinish() {
  if (!m_thread.joinable()) return true;
  if (m_filling >= 0 && m_chunks[static_cast<size_t>(m_filling)].size > 0) HandOver();
  std::unique_lock<std::mutex> hold(m_lock);
  // An empty m_full is not enough: Run takes the index out before it writes, so m_busy covers the
  // chunk still being passed on.
  m_changed.wait(hold, [&] { return m_stop || (m_full.empty() && !m_busy); });
  return !m_failed;
}

}  // namespace QuilletBackup_Client

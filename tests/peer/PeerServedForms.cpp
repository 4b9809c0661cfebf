/*
 * Runs a single worker thread over a queue of file jobs and lets callers block on each result.
 * Make queues a job and hands back its Form. Run takes jobs in order, does the file work without
 * m_lock, then publishes crc, ok and made together under it, and Wait sleeps until made is set.
 * New work and finished forms share m_changed, so each wake-up goes to all waiters.
 */
#include "PeerServedForms.h"

#include "PeerFileStreams.h"
#include "platform/Thread.h"

namespace qb::peer {

PeerServedForms::~PeerServedForms() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    // Queued forms become made with ok still false, so a Wait on one returns false instead of
    // blocking.
    for (Work& work : m_queue) work.form->made = true;
    m_queue.clear();
  }
  m_changed.notify_all();
  // Joined without the lock, which Run needs to publish the form in hand.
  if (m_thread.joinable()) m_thread.join();
}

std::shared_ptr<PeerServedForms::Form> PeerServedForms::Make(const std::string& data, const std::string& out,
                                                             Step step) {
  auto form = std::make_shared<Form>();
  form->file = step == Step::kCrc ? data : out;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back(Work{form, data, step});
    // Tested under m_lock, so two first callers cannot both start a thread.
    if (!m_thread.joinable()) {
      m_thread = std::thread([this] {
        qb::platform::SetCurrentThreadName("peerforms");
        Run();
      });
    }
  }
  m_changed.notify_all();
  return form;
}

void PeerServedForms::Run() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_changed.wait(hold, [&] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    Work work = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    hold.unlock();
    uint32_t crc = 0;
    bool ok = false;
    switch (work.step) {
      case Step::kCrc:
        ok = CrcOfFile(work.data, crc);
        break;
      case Step::kDeflate:
        ok = DeflateFile(work.data, work.form->file, &crc);
        break;
      case Step::kInflate:
        ok = InflateFile(work.data, work.form->file);
        break;
    }
    hold.lock();
    work.form->crc = crc;
    work.form->ok = ok;
    work.form->made = true;
    m_busy = false;
    m_changed.notify_all();
  }
}

bool PeerServedForms::Wait(const std::shared_ptr<Form>& form, std::string& file, uint32_t& crc) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [&] { return form->made; });
  file = form->file;
  crc = form->crc;
  return form->ok;
}

size_t PeerServedForms::Pending() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_queue.size() + (m_busy ? 1 : 0);
}

}  // namespace qb::peer

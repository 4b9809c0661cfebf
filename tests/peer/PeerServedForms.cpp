#include "PeerServedForms.h"

#include "PeerFileStreams.h"
#include "platform/Thread.h"

namespace qb::peer {

PeerServedForms::~PeerServedForms() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    for (Work& work : m_queue) work.form->made = true;
    m_queue.clear();
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::shared_ptr<PeerServedForms::Form> PeerServedForms::Make(const std::string& data, const std::string& out,
                                                             bool deflate) {
  auto form = std::make_shared<Form>();
  form->file = deflate ? out : data;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back(Work{form, data, deflate});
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
    const bool ok = work.deflate ? DeflateFile(work.data, work.form->file, &crc) : CrcOfFile(work.data, crc);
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

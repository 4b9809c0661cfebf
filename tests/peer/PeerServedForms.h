// The forms in which the test peer's store serves the versions it rebuilt from deltas, made
// once, on a thread of its own, as each version is stored: the rebuilt file's CRC-32 and, for
// a compressed version, the file deflated again. A restore then streams a form that is ready
// and repeats none of that work; one that asks before its form is made waits for it. The same
// thread inflates a large compressed whole version into the file's own bytes, behind the
// answer that stored it. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qb::peer {

class PeerServedForms {
 public:
  // One form: the file a restore serves and the CRC-32 of its bytes.
  struct Form {
    std::string file;
    uint32_t crc = 0;
    bool made = false;  // guarded by the PeerServedForms' lock
    bool ok = false;    // guarded by the PeerServedForms' lock
  };

  PeerServedForms() = default;
  // Stops the thread after the form it is making; forms not made by then fail.
  ~PeerServedForms();
  PeerServedForms(const PeerServedForms&) = delete;
  PeerServedForms& operator=(const PeerServedForms&) = delete;

  // What is made of the file at data.
  enum class Step {
    kCrc,      // the form is data itself, its CRC taken
    kDeflate,  // data deflated into out as DeflateFile makes it, and its CRC
    kInflate,  // data (a zlib stream) inflated into out; no CRC
  };
  // Queues the form of the file at data, made by step.
  std::shared_ptr<Form> Make(const std::string& data, const std::string& out, Step step);
  // Waits until form is made; its file and CRC when it could be made, else false.
  bool Wait(const std::shared_ptr<Form>& form, std::string& file, uint32_t& crc);
  // Forms queued or being made.
  size_t Pending() const;

 private:
  struct Work {
    std::shared_ptr<Form> form;
    std::string data;
    Step step = Step::kCrc;
  };

  void Run();

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Work> m_queue;  // guarded by m_lock
  bool m_busy = false;       // guarded by m_lock: a form is being made
  bool m_stop = false;       // guarded by m_lock
  std::thread m_thread;      // started with the first form
};

}  // namespace qb::peer

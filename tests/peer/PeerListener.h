// A listening socket on 127.0.0.1 at a free port whose thread hands every accepted connection
// to a callback. Thread-safe; the callback runs on the accepting thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/File.h"

namespace qb::peer {

class PeerListener {
 public:
  using OnAccept = std::function<void(qb::platform::FileHandle socket)>;

  PeerListener() = default;
  ~PeerListener() { Stop(); }
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  // Listens and starts accepting; false on failure.
  bool Start(OnAccept onAccept);
  // Stops accepting and joins the thread; connections already handed out are left alone.
  void Stop();
  int Port() const { return m_port; }

 private:
  std::atomic<int> m_listenFd{-1};
  int m_port = 0;
  OnAccept m_onAccept;
  std::thread m_thread;
};

}  // namespace qb::peer

/*
 * Runs a blocking accept loop on its own thread, which ends once Stop shuts the socket down and
 * AcceptTcp returns no open handle.
 */
#include "PeerListener.h"

#include "platform/Process.h"
#include "platform/Socket.h"

namespace qb::peer {

bool PeerListener::Start(OnAccept onAccept) {
  qb::platform::IgnoreSigpipe();
  qb::platform::FileHandle listener = qb::platform::ListenTcp("127.0.0.1", 0, 16, m_port);
  if (!listener.IsOpen()) return false;
  m_onAccept = std::move(onAccept);
  m_listenFd = listener.Release();
  m_thread = std::thread([this] {
    for (;;) {
      qb::platform::FileHandle socket = qb::platform::AcceptTcp(m_listenFd.load());
      if (!socket.IsOpen()) break;
      qb::platform::SetNoDelay(socket.Get(), true);
      m_onAccept(std::move(socket));
    }
  });
  return true;
}

void PeerListener::Stop() {
  const int listenFd = m_listenFd.exchange(-1);
  qb::platform::ShutdownSocket(listenFd);
  if (m_thread.joinable()) m_thread.join();
  // Closed only after the join, so the descriptor's number cannot be reused while the thread may
  // still accept on it.
  qb::platform::FileHandle closeListener(listenFd);
}

}  // namespace qb::peer

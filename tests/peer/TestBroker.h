// The broker of the test peer: answers RequestAuth3 (1027) with AuthReply3 (1028) and
// GetTicket3 (1029) with GetTicketReply3 (1030) as the test scripts them, or with a reply of
// the wrong type, late, or not at all, or it drops the connection. Thread-safe; the scripts may change while clients connect.
#pragma once

#include <memory>
#include <mutex>

#include "PeerMessages.h"

namespace qb::peer {

class TestPeer;

class TestBroker {
 public:
  enum class Answer {
    Reply,      // the scripted reply under the request's id
    WrongType,  // a reply of the other broker pair's type under the request's id
    Silence,    // nothing
    Close,      // drops the connection at once
    Late,       // the scripted reply, one second late
  };

  // Installs the readers and responders of both requests on peer.
  explicit TestBroker(TestPeer& peer);

  void SetAuthReply(PeerAuthReply reply);
  void SetTicketReply(PeerTicketReply reply);
  void SetAnswer(Answer answer);

 private:
  struct State {
    std::mutex lock;  // guards the fields below
    PeerAuthReply auth;
    PeerTicketReply ticket;
    Answer answer = Answer::Reply;
  };
  std::shared_ptr<State> m_state;  // shared with the responders, which may outlive this object
};

}  // namespace qb::peer

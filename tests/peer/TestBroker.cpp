/*
 * Plays the broker's two replies from one State that the test changes and the responders read. The
 * constructor installs a reader and a responder for each request type. A responder locks the
 * State, looks at answer and encodes the reply as it stands then, so a change takes effect with
 * the next request. One answer value governs both request types, and Silence returns an empty
 * script.
 */
#include "TestBroker.h"

#include "TestPeer.h"

namespace qb::peer {

namespace {
constexpr int kLateMs = 1000;
}

TestBroker::TestBroker(TestPeer& peer) : m_state(std::make_shared<State>()) {
  for (int32_t type : {kRequestAuth, kGetTicket}) peer.SetBodyReader(type, RequestBodyReader(type));
  std::shared_ptr<State> state = m_state;
  peer.SetResponder(kRequestAuth, [state](const PeerMessage& request) {
    std::lock_guard<std::mutex> hold(state->lock);
    switch (state->answer) {
      case Answer::Reply: return PeerScript{PeerAction::Send(state->auth.Encode(request.id))};
      // Sends what state->ticket holds, so SetTicketReply shapes the wrong-type answer here, as
      // SetAuthReply does for kGetTicket.
      case Answer::WrongType: return PeerScript{PeerAction::Send(state->ticket.Encode(request.id))};
      case Answer::Silence: break;
      case Answer::Close: return PeerScript{PeerAction::Close()};
      case Answer::Late:
        // Encoded before the delay starts, so a SetAuthReply during that second does not alter
        // this reply.
        return PeerScript{PeerAction::Delay(kLateMs), PeerAction::Send(state->auth.Encode(request.id))};
    }
    return PeerScript{};
  });
  peer.SetResponder(kGetTicket, [state](const PeerMessage& request) {
    std::lock_guard<std::mutex> hold(state->lock);
    switch (state->answer) {
      case Answer::Reply: return PeerScript{PeerAction::Send(state->ticket.Encode(request.id))};
      case Answer::WrongType: return PeerScript{PeerAction::Send(state->auth.Encode(request.id))};
      case Answer::Silence: break;
      case Answer::Close: return PeerScript{PeerAction::Close()};
      case Answer::Late:
        return PeerScript{PeerAction::Delay(kLateMs), PeerAction::Send(state->ticket.Encode(request.id))};
    }
    return PeerScript{};
  });
}

void TestBroker::SetAuthReply(PeerAuthReply reply) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->auth = std::move(reply);
}

void TestBroker::SetTicketReply(PeerTicketReply reply) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->ticket = std::move(reply);
}

void TestBroker::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  m_state->answer = answer;
}

}  // namespace qb::peer

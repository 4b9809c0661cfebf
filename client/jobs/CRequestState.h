// One server request carried across the steps of a job, so that no step blocks the job thread
// for long: a step sends the request (refreshing its ticket each time) or waits one slice for
// its reply, and the last messaging result tells the owner whether to wait again, send again
// or give up. The state itself never retries and never gives up.
// A request sent over a connection that has been closed since is sent again at the next step:
// its reply can no longer come.
// Used on the job thread only; the messenger's read thread hands the reply over through the
// messenger's waiting handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/comm/CMessage.h"
#include "common/CBaseRefCountObj.h"

namespace Brellix_CppComm {
class CMessenger;
}

namespace QuilletBackup_Client {

// The owners send a request again once it has waited this many times for its reply in vain.
constexpr int kWaitsBeforeResend = 3;

class CRequestState {
 public:
  // Called before every send, with the request; the owners put the current ticket in.
  using FillCallback = std::function<void(Brellix_CppComm::CMessage* request)>;
  // Told after every successful send, with the text the step was given.
  using SendObserver = std::function<void(const std::string& text)>;

  static constexpr int kDefaultWaitMs = 60000;

  CRequestState() = default;
  explicit CRequestState(Brellix_CppComm::CMessenger* messenger) { Attach(messenger); }
  ~CRequestState() { Clear(); }
  CRequestState(const CRequestState&) = delete;
  CRequestState& operator=(const CRequestState&) = delete;

  // The messenger to send through (not owned); clears the state.
  void Attach(Brellix_CppComm::CMessenger* messenger);
  // How long one step waits for the reply.
  void SetWaitMs(int ms) { m_waitMs = ms; }

  // Holds a reference to request, which expects a reply of expectedReplyType.
  void Set(Brellix_CppComm::CMessage* request, int32_t expectedReplyType, FillCallback fill = nullptr);
  // Holds a reference to request, which expects no reply.
  void SetOneWay(Brellix_CppComm::CMessage* request, FillCallback fill = nullptr);
  // Releases request and reply and forgets everything.
  void Clear();
  // Keeps the request but forgets that it was sent, so the next Step sends it again.
  void Reset();

  // Sends when not yet sent, else waits one slice for the reply. True while the request is
  // still pending (not sent, or a reply expected and not held); false once it is done, or
  // without a messenger or a request.
  bool Step(const SendObserver& observer = nullptr, const std::string& text = std::string());

  // The messaging layer's result of the last send or wait.
  int GetResult() const { return m_lastResult; }
  bool IsSent() const { return m_sent; }
  int GetSendCount() const { return m_sendCount; }
  int GetWaitCount() const { return m_waitCount; }
  // Sends since the request was set whose reply can no longer come: their connection closed,
  // or they waited kWaitsBeforeResend times in vain.
  int GetLostCount() const { return m_lostCount; }
  // The reply once it came, still owned by the state; null before.
  Brellix_CppComm::CMessage* GetReply() const { return m_reply.get(); }
  // The reply when it is of the expected type; otherwise null, and the request is reset so
  // that it goes out again.
  Brellix_CppComm::CMessage* GetExpectedReply();
  Brellix_CppComm::CMessage* GetRequest() const { return m_request.get(); }
  // The code of a request still pending after a Step: TimedOut (30) while it waits for its
  // reply, fewer than kWaitsBeforeResend times; otherwise the request is reset, to go out
  // again at the next Step, and the code is StepCodeOfLostReply's: SendFailed (15) when its
  // connection ended, CantConnect (14) after a time-out or a failed write, NetworkError (16)
  // after any other failure.
  int32_t PendingCode();
  int32_t GetExpectedType() const { return m_expectedType; }
  bool IsEmpty() const { return !m_request; }

 private:
  Brellix_CppComm::CMessenger* m_messenger = nullptr;
  CRefPtr<Brellix_CppComm::CMessage> m_request;
  FillCallback m_fill;
  int m_sendCount = 0;
  bool m_sent = false;
  uint32_t m_sentConnection = 0;  // the messenger's connection number at the last send
  CRefPtr<Brellix_CppComm::CMessage> m_reply;
  int32_t m_expectedType = 0;
  bool m_expectsReply = true;
  int m_waitCount = 0;
  int m_lostCount = 0;
  int m_lastResult = 0;
  int m_waitMs = kDefaultWaitMs;
};

}  // namespace QuilletBackup_Client

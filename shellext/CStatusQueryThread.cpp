#include "shellext/CStatusQueryThread.h"

#include <memory>

#include "shellext/CShellRefresh.h"
#include "shellext/MainContext.h"
#include "trace/Trace.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"

namespace {

constexpr int kAskStatus = 1;
constexpr uint32_t kStopWaitMs = 5000;
// The path of the question that only tells whether the service answers.
constexpr char kWatchPath[] = "/";

// Owns one reference to its query; a query that was never asked is answered with nothing.
class CStatusQueryMessage : public CWorkerThreadMessage {
 public:
  explicit CStatusQueryMessage(CStatusQuery* query) : CWorkerThreadMessage(kAskStatus, 0, 0), m_query(query) {
    m_query->AddRef();
  }
  ~CStatusQueryMessage() override { m_query->Answer(0, 0, false); }

  CStatusQuery& Query() { return *m_query; }

 private:
  CRefPtr<CStatusQuery> m_query;
};

}  // namespace

void CStatusQuery::Answer(int32_t status, int32_t flags, bool answered) {
  if (m_answered.exchange(true)) return;
  AddRef();
  std::shared_ptr<CStatusQuery> self(this, [](CStatusQuery* query) { query->Release(); });
  PostToMainContext([self, status, flags, answered] { self->Deliver(status, flags, answered); });
}

void CStatusQuery::Cancel() {
  if (m_done) return;
  m_cancelled = true;
  m_done = true;
  OnDone();
}

void CStatusQuery::Deliver(int32_t status, int32_t flags, bool answered) {
  if (m_done) return;
  m_done = true;
  OnAnswer(status, flags, answered);
  OnDone();
}

CStatusQueryThread::CStatusQueryThread() : CBaseWorkerThread("ShellExtQuery", kWatchIntervalMs) {}

CStatusQueryThread::~CStatusQueryThread() { StopThread(false, kStopWaitMs); }

int CStatusQueryThread::Post(CStatusQuery* query) { return PostMessageToThread(new CStatusQueryMessage(query)); }

int CStatusQueryThread::DoWork() {
  // Emblems shown, or asked for while the service did not answer: whether it answers now is
  // what decides them. Its answer only counts as one; a time-out takes the emblems away and,
  // while it does not answer, asking again in time rebuilds the connection.
  if (!CShellRefresh::HasNotedPaths()) return 0;
  if (std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get()) {
    service->GetFileStatus(kWatchPath, nullptr, kFileStatusWaitMs);
  }
  return 0;
}

int CStatusQueryThread::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id != kAskStatus) return CBaseWorkerThread::OnMessage(message);
  std::unique_ptr<CStatusQueryMessage> ask(static_cast<CStatusQueryMessage*>(message));
  CStatusQuery& query = ask->Query();
  int32_t status = 0;
  int32_t flags = 0;
  bool answered = false;
  if (!query.IsCancelled()) {
    if (std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get()) {
      status = service->GetFileStatus(query.GetPath(), &flags, kFileStatusWaitMs, &answered);
    }
  }
  query.Answer(status, flags, answered);
  return 0;
}

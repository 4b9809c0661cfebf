// The service end of the pipe to the user programs (the tray program of each desktop, the
// file-manager extension): it owns the pipe server on $QB_ROOT/run/quilletbackup/
// QuilletBackupServicePipe, keeps the list of clients that said hello (newest first), answers
// their requests to the requester only, turns the requests that need the job source into its
// thread messages 333-352, and sends the service's notices (28, 31, 41) to every client that
// said hello, 34 to administrators only and 36 to the user whose restore it concerns. While the
// server runs it carries the shell notices (47) and the job source's notices.
//
// Every request is judged by the connection's kernel credentials (CPeerAccess): open to every
// client, checked as the peer, limited to the peer's home folder, or for administrators only.
// A refusal changes nothing and is answered to its asker alone: a request that expects an
// answer gets its failure form, any other notice 36 naming its path with the reason (not your
// file, a link in the path, a folder you may not write, not a regular file, ...); the WARN
// trace names the uid, the path and the reason. A request whose items are not of the message
// table's kinds is refused alike. Secrets (messages 35 and 44) never reach a trace.
//
// Thread-safe: OnMessage runs on the threads of the connections, the notices come from the job
// source's and the service's threads. m_lock guards the client list and is held across the
// sends of a broadcast (a client that stops reading is dropped by the server's send time-out).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/CTBCritSec.h"
#include "common/ipc/CCommListener.h"
#include "service/IJobNotices.h"

class CPeerAccess;
class CPipeServer;
class QBMMgr;

// What tests replace in the pipe front end; an empty member takes the service's own.
struct CUICommParts {
  std::string pipePath;               // the service pipe
  std::function<QBMMgr*()> monitor;   // the service's driver-event manager
  std::function<void()> stopService;  // the service's stop
  bool checkPeers = true;             // off only to measure what the checks cost
};

class CUIComm : public CCommListener, public IJobNotices {
 public:
  using Parts = CUICommParts;

  // The tray program's process id until message 27 names one.
  static constexpr int32_t kNoTrayPid = 99999999;
  // Statistics requests that refresh the failed-files flag: every third, the first included.
  static constexpr int kFailedFlagEvery = 3;

  explicit CUIComm(Parts parts = Parts());
  // The server is gone by then (Stop).
  ~CUIComm() override;
  CUIComm(const CUIComm&) = delete;
  CUIComm& operator=(const CUIComm&) = delete;

  // Starts the pipe server with this object as its listener and attaches the shell notice
  // sink and the job source's notices to it; the server's start result (1 started).
  int Start();
  // Detaches the notices, stops the server (closing every connection) and deletes it.
  void Stop();

  // Sends to the client of that id: 1 when written.
  int SendTo(const std::string& id, const CBusMsg* message);
  // Sends to every client of the list that the server still holds.
  void Broadcast(const CBusMsg* message);
  // As Broadcast, only to the clients whose peer mayHave (any, when it is empty); the clients
  // it was written to.
  int32_t BroadcastTo(const CBusMsg* message, const std::function<bool(CPeerAccess&)>& mayHave);

  // --- notices ---

  // The restore listing the job source wrote for the client clientId: remembered, and sent as
  // 14 to that client only, as a copy that holds what the client may see (an empty path when
  // the listing failed or no copy can be made).
  void SendFileListing(const std::string& clientId, const std::string& path) override;
  // A waiting update, to the administrators' clients only.
  void SendUpdateNotice(int32_t value) override;
  void SendServiceStopping();
  void SendAskAccountInfo() override;
  // A restore's failure, to the clients of the user requesterUid alone (when it is -1, to the
  // administrators' and those of the user whose home folder holds path); the clients it reached.
  int32_t SendJobNotice(const std::string& path, int32_t requesterUid, int32_t code, const std::string& text,
                        int32_t osError) override;
  // A restore cancelled for requesterUid, files of it not restored: to that user's clients.
  void SendRestoreCancelled(int32_t requesterUid, int32_t files) override;
  void SendBalloon(const std::string& text) override;

  // --- CCommListener ---

  void OnConnection(const std::string& id) override;
  void OnConnectionLost(const std::string& id) override;
  void OnConnectionClosed(const std::string& id) override;
  void OnMessage(const std::string& id, const qb::platform::PeerCredentials& peer,
                 CRefPtr<CBusMsg> message) override;

  // The ids of the client list, newest first.
  std::vector<std::string> GetClients();
  int32_t GetTrayPid() const { return m_trayPid.load(); }
  std::string GetRestoreListingPath();

 private:
  // Who may send a request type.
  enum class Rights { kAnyone, kPath, kLocalUser, kAdmin, kNone };
  static Rights RightsOf(int32_t type);
  // Why a request was refused; each has the text its asker is told.
  enum class Refusal {
    kNone,
    kBadItems,
    kAdminOnly,
    kNotYourProcess,
    kBadValue,
    kBadPath,
    kLinkInPath,
    kNotYours,
    kNotInHome,
    kNoHome,
    kFolderNotWritable,
    kNotRegular,
    kNotFoundOrNotYours,
    kNotAFolder,
  };
  struct Verdict {
    Refusal reason = Refusal::kNone;
    std::string path;  // the path the refusal names ("" for none)
  };
  static const char* RefusalText(Refusal reason);
  // Whether every item after item 0 has the kind the message table gives it (items may be
  // missing at the end, none may be added).
  static bool HasTableKinds(const CBusMsg& message);
  // Why the peer may not name path in a path request (8, 9, 10, 12, 40), or kNone: a plain
  // absolute path reached through no link a user owns, for 8 and 10 no object other than a
  // regular file (a folder for a folder path); for a local user one it may read, and to
  // include or exclude a folder one in its home folder, to exclude a file one it owns.
  static Refusal MayNamePath(CPeerAccess& access, int32_t type, const std::string& path);

  // The request's handler; a refusal when the peer may not have it (nothing changed then).
  Verdict Dispatch(const std::string& id, CPeerAccess& access, CBusMsg& message);
  // Traces the refusal and answers it: the failure form of a request that expects an answer,
  // else notice 36 with the verdict's path and reason, to the asker only.
  void Refuse(const std::string& id, const CPeerAccess& access, const CBusMsg& message, const Verdict& verdict);
  // Sends the failure form of a refused request that expects an answer; false when it has none.
  bool SendFailureForm(const std::string& id, const CBusMsg& message);

  // The welcome carries the account's name to administrators only.
  void OnHello(const std::string& id, bool admin);
  void OnGetFileStatus(const std::string& id, CPeerAccess& access, const CBusMsg& message);
  // False when a value is out of its range: nothing is stored then.
  bool OnSetBackupSettings(const CBusMsg& message);
  // The path as a statistics answer shows it to the peer: "" when it may not read it.
  std::string ShownPath(CPeerAccess& access, const std::string& path) const;
  void OnRequestBackupStats(const std::string& id, CPeerAccess& access);
  // viewerUid: a user who sees only a restore of that user's own files (-1: any restore).
  void OnRequestRestoreStats(const std::string& id, CPeerAccess& access, int32_t viewerUid);
  void OnRequestBackupSettings(const std::string& id);
  void OnClientPid(const CBusMsg& message);
  void OnDoTheUpgrade(const std::string& id);
  void OnSetAccountInfo(const CBusMsg& message);
  void OnRequestFileListCopy(const std::string& id, CPeerAccess& access);
  // A restore request (15 or 16) as it may go on for the peer: as it is for an administrator;
  // for a local user only paths in its home folder ("everything" becomes its home folder),
  // into folders it may write. nullptr when refused, with the reason in refusal.
  static CRefPtr<CBusMsg> RestoreRequestFor(CPeerAccess& access, CBusMsg& message, Refusal& refusal);
  // A reference of its own to a message the caller holds.
  static CRefPtr<CBusMsg> Adopt(CBusMsg& message);

  // Posts a job source message with a path or id item as its CRefStr (none when item < 0).
  void PostToJobSource(int id, int32_t wParam, const CBusMsg* message, int item);
  // A new message from the service: type with "Service" as item 0.
  static CRefPtr<CBusMsg> NewMessage(int32_t type);
  void SendPathAnswer(const std::string& id, int32_t type, const std::string& path);
  // A copy of a catalogue (the service's, or the listing file at path) for the peer: the
  // path of the copy, "" on failure.
  std::string MakePeerCopy(CPeerAccess& access, const std::string& prefix, const std::string& listingPath);

  const Parts m_parts;
  const uint32_t m_serviceUid;
  std::unique_ptr<CPipeServer> m_server;  // between Start and Stop; service main thread
  std::atomic<CPipeServer*> m_live{nullptr};  // the server while it serves; any thread

  CCriticalSection m_lock;
  std::vector<std::string> m_clients;        // guarded by m_lock; newest first
  std::string m_restoreListingPath;          // guarded by m_lock
  std::atomic<int32_t> m_trayPid{kNoTrayPid};
  std::atomic<int32_t> m_failedFlag{0};
  std::atomic<int32_t> m_statsRequests{0};
};

// The user-interface end of the service pipe, shared by the tray program and the file-manager
// extension. It owns a pipe client, says hello when the pipe connects and goodbye when it
// goes, offers one method per request, and turns what the service sends into messages posted
// to the program's windows through an IUiSink, keeping the data that came with them until
// the window asks for it. The extension's additions are the synchronous status query, the
// rebuilding of a stuck connection and the network-drive test.
//
// Thread-safe: requests, accessors and status queries may come from any thread; callbacks run
// on the pipe client's thread. Stored replies are written and read under one lock. The sink
// must outlive the interface.
//
// A request returns 0 once it was handed to the pipe, and its failure code (-1 unless the
// method says otherwise) when the service has not welcomed this program or the send failed;
// then no reply will come.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "common/ipc/CCommListener.h"
#include "common/ipc/CSyncBusMsg.h"
#include "tray/uiclient/CClient.h"
#include "tray/uiclient/CPipeClient.h"
#include "tray/uiclient/CRestoreErrorInfo.h"
#include "tray/uiclient/IUiSink.h"
#include "tray/uiclient/ServiceStats.h"
#include "tray/uiclient/UserSettings.h"

// How long a status query waits for its answer.
constexpr uint32_t kFileStatusWaitMs = 3000;
// A status query this long after the last time-out or rebuild rebuilds the pipe client.
constexpr uint64_t kResetConnectionAfterMs = 30000;

constexpr int kRestoreListNotConnected = -211;
// What the restore listing's reply left (the wParam of its posted message): a listing, none
// (no path, or one refused), or one that came but could not be read.
constexpr int kRestoreListLoaded = 0;
constexpr int kRestoreListNone = 1;
constexpr int kRestoreListUnreadable = 2;
constexpr int kBackupStatsNotConnected = -1277;
constexpr int kRestoreStatsNotConnected = -1278;
constexpr int kBackupSettingsNotConnected = -1279;

struct CServiceInterfaceOptions {
  // The service pipe when empty.
  std::string pipeName;
  CPipeClientOptions client;
  // The full wait of a status query; a shorter wait is a caller's on a user-interface thread.
  uint32_t statusWaitMs = kFileStatusWaitMs;
  // Milliseconds of a clock that never goes back (the system's when empty); for tests.
  std::function<uint64_t()> tickMs;
};

class CQBServiceInterface : public CCommListener {
 public:
  // Creates the pipe client (not started) and the settings record with its defaults.
  explicit CQBServiceInterface(IUiSink* sink = nullptr, CServiceInterfaceOptions options = {});
  // Goodbye, stop, and everything owned freed.
  ~CQBServiceInterface() override;
  CQBServiceInterface(const CQBServiceInterface&) = delete;
  CQBServiceInterface& operator=(const CQBServiceInterface&) = delete;

  // Stores the window for connection notices and service notices (0: none) and starts the
  // pipe client: 1 started or already running, 0 on failure.
  int SetNotifyWindow(UiTarget window);
  // Called on the pipe client's thread with the path of every shell notice (47).
  void SetShellNoticeCallback(std::function<void(const std::string& path)> callback);
  // Called with true at each welcome of the service, and when a service that let a status
  // query time out sends anything on the same connection again; with false when the
  // connection ends or a status query times out. On the pipe client's or the querying thread.
  void SetConnectionCallback(std::function<void(bool connected)> callback);
  // Only while the pipe client runs: goodbye, stop (5000 ms), not connected.
  void SendGoodbye();
  // 1 from the service's welcome until the connection ends or a status query times out, and
  // again once the service sends anything after such a time-out.
  int IsConnected() const { return m_connected.load(); }
  std::string GetClientId() const;

  void OnConnection(const std::string& id) override;
  void OnConnectionLost(const std::string& id) override;
  void OnConnectionClosed(const std::string& id) override;
  void OnMessage(const std::string& id, const qb::platform::PeerCredentials& peer, CRefPtr<CBusMsg> message) override;

  // --- what the replies left, for the window they were posted to ---
  int GetBackupStats(BackupStats& out);
  int GetRestoreStats(RestoreStats& out);
  void GetSettings(UserSettings& out);
  // Hands over the restore list of the last reply once (nullptr when none); what that reply
  // left (kRestoreListLoaded, kRestoreListNone, kRestoreListUnreadable).
  int TakeRestoreFileList(std::unique_ptr<CFileList>& out);
  // -1 when not connected, else 0.
  int GetAccountName(std::string& out);
  int GetServiceGuid(std::string& out);
  int GetAccountProvisioned();
  int GetInstallMode();
  std::string GetUpdaterPath();
  std::string GetFileListCopyPath();

  // --- requests of the tray program; a window given gets the reply's message ---
  int NotifyClientPID();
  // -211 on failure.
  int RequestRestoreFileList(UiTarget window, int32_t includeDeleted);
  // lastWriteTime names the version asked for; 0 the newest.
  int RestoreSingleFile(const std::string& source, const std::string& target, const std::string& exceptions,
                        int64_t lastWriteTime);
  int RestorePath(const std::string& source, const std::string& target, const std::string& exceptions);
  // Forgets the failure notices (36) kept so far: called before a request whose refusal is
  // then asked for with TakeRefusal or TakeKeptRefusal.
  void ForgetRefusals();
  // Asks the service to say when it has handled the requests made so far: a status query of
  // path goes out after them from the pipe client's thread, and the service answers it only
  // after it has answered them (refusals included). window then gets WM_REQUEST_HANDLED with
  // the ticket returned (above 0), or with the ticket negated when the connection ends first.
  // Returns at once; -1 when not connected or not queued.
  int AskWhenHandled(UiTarget window, const std::string& path);
  // Takes the refusal (36) naming path that came since ForgetRefusals; false when none came.
  bool TakeKeptRefusal(const std::string& path, CRestoreErrorInfo& out);
  // As AskWhenHandled, but waits on the calling thread, up to waitMs, for the service to have
  // handled the requests made so far, then takes the refusal naming path. False when none came
  // (also when the service did not answer in time).
  bool TakeRefusal(const std::string& path, CRestoreErrorInfo& out, uint32_t waitMs = kFileStatusWaitMs);
  // Settings answers to the requests made before it (still on their way) are dropped: they
  // hold values older than these, which GetSettings gives until the service answers again.
  int SendBackupSettings(const UserSettings& settings);
  // -1277, -1278 and -1279 on failure, without a trace.
  int RequestBackupStats(UiTarget window);
  int RequestRestoreStats(UiTarget window);
  int RequestBackupSettings(UiTarget window);
  int CancelRestoreOperations();
  int DoTheUpgrade();
  int NotifyClientRecdUpgradeReady();
  int ShutdownServiceForUpgrade();
  // Remembers the install mode and the e-mail as the account name once sent.
  int SendClientAccountInfo(const std::string& email, const std::string& password, int32_t installMode,
                            int32_t scanEverything);
  int SendRetryBackupErrors();
  int SendRetryFile(const std::string& path);
  int ForceReauthCycle();
  // Install mode 1 once sent.
  int SendDoneRestoring();
  int SendClientAccountInfo(const std::string& password);
  int RequestFilelistCopy(UiTarget window);
  int DontBackThisUp(const std::string& path);
  int DontBackupAllOfType(const std::string& path);
  int BackupAsap(const std::string& path);

  // --- the file-manager extension's ---
  int BackThisUp(const std::string& path);
  int BackupAllOfType(const std::string& path);
  // The service's status of path (0 not backed up, 1 waiting, 2 backed up, 3 failed) and its
  // flags (may be nullptr); 0 and flags 0 without an answer. Waits up to waitMs while
  // connected. A full wait that lapses marks the interface not connected; while not
  // connected the query answers at once and rebuilds the pipe client at most every 30
  // seconds. A shorter wait (a caller on a user-interface thread) never does either.
  // answered (may be nullptr) tells whether the service answered at all.
  int32_t GetFileStatus(const std::string& path, int32_t* flags, uint32_t waitMs = kFileStatusWaitMs,
                        bool* answered = nullptr);
  // Sends a request and waits up to waitMs for the reply matched by its cookie: the reply
  // (one reference for the caller) or nullptr. A full wait that lapses is a time-out.
  CRefPtr<CBusMsg> SendSyncMessage(CSyncBusMsg* message, uint32_t waitMs = kFileStatusWaitMs);
  // Replaces the pipe client by a new one, after a goodbye; one reset at a time.
  void ResetServiceConnection();
  // 1 when path lies on a file system of another machine, else 0.
  static int IsNetworkDrive(const std::string& path);

 private:
  enum class NotConnectedTrace { kPlain, kBlank, kNone };

  // A status query of path; the reply is matched to it by its cookie.
  CRefPtr<CSyncBusMsg> NewStatusQuery(const std::string& path) const;
  // Hands message to the pipe client's thread, behind the requests queued before it.
  bool Queue(const CBusMsg& message);
  // Tells every window still waiting for its requests to be handled that no answer will come.
  void EndHandledWaits();
  std::shared_ptr<CClient> MakeClient() const;
  std::shared_ptr<CClient> GetClient() const;
  uint64_t NowTick() const;
  // Sends type with the client id and what fill adds, when connected.
  int Request(int32_t type, const char* method, NotConnectedTrace trace, int failure,
              const std::function<void(CBusMsg&)>& fill = nullptr);
  // As Request, with window remembered as the one the reply goes to.
  int RequestWithReply(int32_t type, const char* method, NotConnectedTrace trace, int failure,
                       UiTarget CQBServiceInterface::*slot, UiTarget window,
                       const std::function<void(CBusMsg&)>& fill = nullptr);
  void Post(UiTarget target, const char* name, intptr_t wParam = 0, std::unique_ptr<UiPayload> payload = nullptr);
  UiTarget NotifyWindow();
  // Clears the connected flag and tells the connection callback, once per connection.
  void MarkNotConnected();
  void TellConnection(bool connected);
  void Dispatch(CBusMsg& message);
  void OnWelcome(const CBusMsg& message);
  void OnRestoreList(const CBusMsg& message);
  void OnBackupStatsResponse(const CBusMsg& message);
  void OnRestoreStatsResponse(const CBusMsg& message);
  void OnUserSettings(const CBusMsg& message);
  void OnClientDoUpgrade(const CBusMsg& message);
  void OnRestoreFileError(const CBusMsg& message);
  static constexpr size_t kKeptRestoreErrors = 16;
  void OnServerMessage(const CBusMsg& message);
  void OnDeliverFilelistCopy(const CBusMsg& message);
  void OnShellNotice(const CBusMsg& message);
  void OnSyncReply(CBusMsg& message);

  IUiSink* const m_sink;
  const CServiceInterfaceOptions m_options;
  mutable std::mutex m_clientLock;
  std::shared_ptr<CClient> m_client;  // guarded by m_clientLock
  const std::string m_clientId;       // the pipe client's name
  std::mutex m_resetLock;             // held by the one reset under way

  std::atomic<int> m_connected{0};
  std::atomic<uint64_t> m_lastResetTick{0};
  // A status query timed out on the pipe client in use, which still holds its connection.
  std::atomic<bool> m_timedOut{false};

  std::mutex m_lock;  // guards everything below
  UiTarget m_notifyWindow = 0;
  UiTarget m_restoreListWindow = 0;
  UiTarget m_backupStatsWindow = 0;
  UiTarget m_restoreStatsWindow = 0;
  UiTarget m_settingsWindow = 0;
  UiTarget m_fileListCopyWindow = 0;
  std::unique_ptr<CFileList> m_restoreList;
  int m_restoreListResult = kRestoreListNone;
  BackupStats m_backupStats;
  RestoreStats m_restoreStats;
  UserSettings m_settings;
  // Settings requests of this connection, their answers, and the requests made before the
  // last settings were sent; answers come in the order of the requests.
  uint64_t m_settingsAsked = 0;
  uint64_t m_settingsAnswered = 0;
  uint64_t m_settingsAskedAtSend = 0;
  std::string m_fileListCopyPath;
  std::string m_serviceGuid;
  int32_t m_provisioned = 1;
  std::string m_accountName;
  int32_t m_installMode = 0;
  std::string m_updaterPath;
  std::function<void(const std::string&)> m_shellNotice;
  std::function<void(bool)> m_connectionCallback;
  // The failure notices (36) since ForgetRefusals, oldest first, at most a few.
  std::vector<CRestoreErrorInfo> m_restoreErrors;
  // The status queries of AskWhenHandled still unanswered, oldest first, at most a few: the
  // ticket (the query's cookie id), the window to tell, the query (which keeps its id taken).
  struct HandledWait {
    int32_t ticket;
    UiTarget window;
    CRefPtr<CSyncBusMsg> query;
  };
  static constexpr size_t kKeptHandledWaits = 16;
  std::vector<HandledWait> m_handledWaits;
};

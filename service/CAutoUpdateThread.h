// "UpdateDownloadThread": downloads the updater program that the servers announce into the
// update folder, for the tray program to start later. Each request makes two attempts at
// most, kRetryDelayMs apart; the outcome (state 2 success, 3 failure) fires the completion
// event on this thread. Only an HTTPS download whose detached signature (URL + ".sig")
// verifies against the public key file of the setting UpdatePublicKey is written, by a
// temporary file moved into place, so the target is never a partial or unchecked file.
// DownloadUpdateFile and the getters may be called from any thread; the rest runs on the
// update thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/CBaseWorkerThread.h"
#include "common/CEventSourceBase.h"

class CAutoUpdateThread : public CBaseWorkerThread {
 public:
  static constexpr int MSG_DOWNLOAD = 123;
  static constexpr int kRetryDelayMs = 5000;
  static constexpr int kAttempts = 2;

  // Result states.
  static constexpr int kIdle = 0;
  static constexpr int kDownloading = 1;
  static constexpr int kSucceeded = 2;
  static constexpr int kFailed = 3;

  // Results of one attempt.
  static constexpr int kRequestFailed = -25;   // no answer, a status other than 200, no body, not HTTPS
  static constexpr int kFolderFailed = -17;    // the update folder could not be made or is not safe
  static constexpr int kFileFailed = -16;      // the file could not be written
  static constexpr int kUpdateRefused = -26;   // no trusted key, or the signature does not verify

  // interval 0: messages only until a retry is due. retryDelayMs is the pause between attempts.
  CAutoUpdateThread(const std::string& name, int intervalMs, int retryDelayMs = kRetryDelayMs);

  // Downloads url into target (started on this thread, which starts when needed); ignored
  // while a download runs. Always 0.
  int DownloadUpdateFile(const std::string& url, const std::string& target, int version);
  CEventSourceBase* GetCompleteEvents() { return &m_completeEvents; }
  int GetResultState() const { return m_resultState.load(); }
  int GetVersion() const;
  // Ends a download under way within a second and makes no further attempt; for the stop,
  // from any thread.
  void Cancel();

  // One attempt: 0, or one of the results above.
  int DoGetFile();

 protected:
  int DoWork() override;
  int OnMessage(CWorkerThreadMessage* message) override;

 private:
  void DoCompleted(int ok);
  // The signature of body, fetched from url + ".sig", checked against the setting's key.
  int CheckSignature(const std::string& url, const std::string& body);

  const int m_retryDelayMs;
  mutable std::mutex m_lock;  // guards the request below and the start of a download
  std::string m_url;
  std::string m_target;
  int m_version = 0;
  CEventSourceBase m_completeEvents;
  int m_attempts = 0;  // update thread
  std::atomic<int> m_resultState{kIdle};
  std::atomic<bool> m_cancelled{false};
};

// What the job source tells the user programs through the pipe front end: the request for
// account data (pipe message 34), the error of a restore given up, refused or dropped (36,
// its text the code's name or the reason; to the user who asked for the restore alone, to the
// administrators and the user whose home folder holds the path when that user is unknown,
// -1; the clients it reached), a restore cancelled by someone else (36 with the code
// rcTransferCancelled, ECANCELED and the number of its files not restored after the usual
// items; to the user who asked for it), the restore listing's path for the client that asked (14;
// "" when the listing failed), the server's balloon text (41) and the update notice (28; the
// job source sets LastUpgradeNoticeToClient). The front end implements it and attaches itself
// to the job source while its server runs (CJobSourceThread::SetNotices); without one the
// notices are skipped. Called on the job source's and the backup client's threads.
#pragma once

#include <cstdint>
#include <string>

class IJobNotices {
 public:
  virtual ~IJobNotices() = default;
  virtual void SendAskAccountInfo() = 0;
  virtual int32_t SendJobNotice(const std::string& path, int32_t requesterUid, int32_t code,
                                const std::string& text, int32_t osError) = 0;
  virtual void SendRestoreCancelled(int32_t requesterUid, int32_t files) = 0;
  virtual void SendFileListing(const std::string& clientId, const std::string& path) = 0;
  virtual void SendBalloon(const std::string& text) = 0;
  virtual void SendUpdateNotice(int32_t value) = 0;
};

// The update download through the job source against an HTTPS web peer: two attempts a
// retry delay apart, a signed updater written and announced (and announced again until a
// tray program confirms it), and what is refused: a bad signature, no key, a cut body.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JobSourceFixture.h"
#include "TestCerts.h"
#include "TestWebPeer.h"
#include "common/FileHelpers.h"
#include "common/WebRequests.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "service/CAutoUpdateThread.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace qb::test {
namespace {

using qb::peer::TestWebPeer;
using qb::peer::WebReply;
using qb::peer::WebRequest;

// Runs the update download end to end inside the test process, against a local HTTPS peer whose
// certificate comes from a CA made for the test. SetUp() puts the CA, the public key file, the
// data folder and a short retry delay in place and then starts the job source. Serve() scripts the
// updater and its ".sig", Download() starts a download and polls for its outcome, and the tests
// then compare settings, notices and the file on disk. Requests without a scripted reply get a 404
// and leave their arrival time in m_times, which is how attempts are counted.
constexpr int kRetryMs = 300;

// An Ed25519 key pair: signs in the test, its public half in a PEM file.
class SigningKey {
 public:
  SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(m_key); }
  bool WritePublic(const std::string& path) const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, m_key);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied into a string before
    // BIO_free() below.
    const long size = BIO_get_mem_data(bio, &data);
    const bool ok = qb::platform::WriteFileAtomic(path, std::string(data, static_cast<size_t>(size)), 0644);
    BIO_free(bio);
    return ok;
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = 0;
    std::string signature;
    // Ed25519 takes no separate digest, hence the null digest, and signs in one call. The first
    // EVP_DigestSign() has no output buffer and just reports the size, 64 bytes; the second fills
    // the resized string. If the set-up fails, the signature comes back empty.
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      signature.resize(size);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
    EVP_MD_CTX_free(ctx);
    return signature;
  }

 private:
  EVP_PKEY* m_key;
};

class UpdateDownload : public JobSourceFixture {
 protected:
  void SetUp() override {
    JobSourceFixture::SetUp();
    ASSERT_TRUE(m_ca.IsValid());
    ASSERT_TRUE(m_ca.WriteCertFile(m_caFile));
    SetWebCaFile(m_caFile);
    m_peer = std::make_unique<TestWebPeer>(m_ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(m_peer->Start());
    // Answers paths that Serve() has not scripted. The time is noted under the lock because
    // Times() reads the same vector from the test's thread.
    m_peer->SetHandler([this](const WebRequest&) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_times.push_back(qb::platform::MonotonicMs());
      }
      return WebReply::Text(404, "not here");
    });
    ASSERT_TRUE(qb::platform::MakeDirs(qb::platform::UnderRoot("/etc/quilletbackup"), 0755));
    ASSERT_TRUE(m_key.WritePublic(m_keyFile));
    Settings().m_UpdatePublicKey.SetValue(m_keyFile);
    // The trailing slash matters: Updater() appends the file name directly.
    m_updates = qb::platform::UnderRoot("/var/lib/quilletbackup/Updates/");
    Settings().m_UpdateDataDir.SetValue(m_updates);
    m_updateRetryDelayMs = kRetryMs;
    RunningJobSource();
  }
  void TearDown() override {
    JobSourceFixture::TearDown();
    // The peer's handler uses m_lock and m_times, which are declared after m_peer and so would be
    // destroyed before it. Resetting the peer here ends the handler while both still exist.
    m_peer.reset();
    SetWebCaFile("");
  }

  std::string Url() const { return m_peer->BaseUrl("localhost") + "/updates/QBUpdater.exe"; }
  // The cut applies to the updater's body alone; the signature is scripted whole. The default of
  // -1 is what the uncut cases use.
  void Serve(const std::string& body, const std::string& signature, int64_t sendBodyBytes = -1) {
    WebReply reply = WebReply::Text(200, body);
    reply.sendBodyBytes = sendBodyBytes;
    m_peer->SetReply("/updates/QBUpdater.exe", reply);
    m_peer->SetReply("/updates/QBUpdater.exe.sig", WebReply::Text(200, signature));
  }
  // Starts a download and waits for its outcome; the result state.
  int Download(int value = 5, int version = 10000080) {
    // The value comes back in the notice and the version in m_UpdateVersionDownloaded. A second
    // call in one test relies on StartUpdateDownload() replacing the earlier kFailed, as the wait
    // would otherwise end at once on the old state.
    m_jobSource->StartUpdateDownload(Url(), value, version);
    auto done = [&] {
      const int state = m_jobSource->GetUpdateResultState();
      // A success is complete once its handler has recorded it.
      return (state == CAutoUpdateThread::kSucceeded && !m_notices.UpdateNotices().empty()) ||
             state == CAutoUpdateThread::kFailed;
    };
    EXPECT_TRUE(WaitUntil(done, 20000));
    return m_jobSource->GetUpdateResultState();
  }
  std::vector<uint64_t> Times() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_times;
  }
  std::string Updater() const { return m_updates + "QBUpdater.exe"; }

  // Members are initialised in declaration order and m_caFile is built from m_dir, so m_dir has to
  // stay above it.
  TempDir m_dir;
  qb::peer::TestCa m_ca{"QuilletBackup Test CA"};
  const std::string m_caFile = m_dir.File("ca.pem");
  const std::string m_keyFile = qb::platform::UnderRoot("/etc/quilletbackup/update.pem");
  SigningKey m_key;
  std::unique_ptr<TestWebPeer> m_peer;
  std::string m_updates;
  std::mutex m_lock;
  std::vector<uint64_t> m_times;  // guarded by m_lock: when each unscripted request came
};

TEST_F(UpdateDownload, AMissingUpdaterIsTriedTwiceARetryDelayApartAndReportedAsFailed) {
  EXPECT_EQ(Download(), CAutoUpdateThread::kFailed);
  const std::vector<uint64_t> times = Times();
  // Two requests for two attempts: an attempt ends at its first 404 and does not go on to ask for
  // the other file.
  ASSERT_EQ(times.size(), 2u);
  // The times are taken as requests reach the peer, so 10 ms of slack is allowed: at least 290 ms
  // for a delay of 300. There is no upper limit, so a slow machine does not fail the test.
  EXPECT_GE(times[1] - times[0], static_cast<uint64_t>(kRetryMs) - 10);
  EXPECT_EQ(Settings().m_UpdateDownloaded.GetValue(), 0);
  EXPECT_TRUE(m_notices.UpdateNotices().empty());
  EXPECT_FALSE(IsPlainFile(Updater()));
  // A later request gets its two attempts again.
  EXPECT_EQ(Download(), CAutoUpdateThread::kFailed);
  EXPECT_EQ(Times().size(), 4u);
}

// Whether a library whose file name starts with name is mapped into this process.
bool Mapped(const std::string& name) {
  std::string maps;
  EXPECT_TRUE(qb::platform::ReadFileToString("/proc/self/maps", maps));
  // The slash ties the match to the start of a file name, while the end stays open: "libcurl.so"
  // finds "/usr/lib/libcurl.so.4" but not "/usr/lib/mylibcurl.so".
  return maps.find("/" + name) != std::string::npos;
}

TEST_F(UpdateDownload, ASignedUpdaterIsWrittenAndAnnouncedUntilConfirmed) {
  const std::string body = "#!/bin/sh\necho updating\n";
  Serve(body, m_key.Sign(body));
  // The web library and what it pulls in are mapped only once a request runs.
  EXPECT_FALSE(Mapped("libcurl.so"));
  ASSERT_EQ(Download(5, 10000080), CAutoUpdateThread::kSucceeded);
  EXPECT_TRUE(Mapped("libcurl.so"));
  std::string written;
  ASSERT_TRUE(qb::platform::ReadFileToString(Updater(), written));
  EXPECT_EQ(written, body);
  struct stat st {};
  ASSERT_EQ(stat(m_updates.c_str(), &st), 0);
  // The mask drops the file type and keeps the special bits, so a sticky or setgid folder would
  // fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Settings().m_UpdateDownloaded.GetValue(), 1);
  EXPECT_EQ(Settings().m_UpdateNotifiedClient.GetValue(), 0);
  EXPECT_EQ(Settings().m_UpdateVersionDownloaded.GetValue(), 10000080);
  EXPECT_EQ(m_notices.UpdateNotices(), std::vector<int32_t>{5});

  // Announced again once more than ten whole minutes have passed, until a tray confirms.
  m_clock.m_now += 10 * 60 + 59;
  m_jobSource->CheckUpdateNotice();
  EXPECT_EQ(m_notices.UpdateNotices().size(), 1u);
  m_clock.m_now += 1;
  m_jobSource->CheckUpdateNotice();
  EXPECT_EQ(m_notices.UpdateNotices().size(), 2u);
  // No time has passed since the repeat, so this shows that the interval is counted anew from the
  // latest notice.
  m_jobSource->CheckUpdateNotice();
  EXPECT_EQ(m_notices.UpdateNotices().size(), 2u);
  Settings().m_UpdateNotifiedClient.SetValue(1);
  // An hour is far beyond the interval, so the confirmation alone keeps the count at two.
  m_clock.m_now += 3600;
  m_jobSource->CheckUpdateNotice();
  EXPECT_EQ(m_notices.UpdateNotices().size(), 2u);
}

TEST_F(UpdateDownload, UncheckedOrIncompleteUpdatersAreRefusedAndNothingIsWritten) {
  const std::string body = "#!/bin/sh\necho updating\n";
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    int64_t sendBodyBytes;
  };
  // Each case spoils one thing. The bad signature is a genuine one from the right key over other
  // data, so its form is right and just the match fails; the cut body sends 5 of 24 bytes with a
  // signature that fits the whole.
  const std::vector<Case> cases = {
      {"bad signature", m_key.Sign("something else"), m_keyFile, -1},
      {"no key", m_key.Sign(body), "", -1},
      {"key file missing", m_key.Sign(body), m_keyFile + ".missing", -1},
      {"body cut short", m_key.Sign(body), m_keyFile, 5},
  };
  for (const Case& c : cases) {
    Serve(body, c.signature, c.sendBodyBytes);
    Settings().m_UpdatePublicKey.SetValue(c.key);
    EXPECT_EQ(Download(), CAutoUpdateThread::kFailed) << c.what;
    EXPECT_FALSE(IsPlainFile(Updater())) << c.what;
    EXPECT_EQ(Settings().m_UpdateDownloaded.GetValue(), 0) << c.what;
  }
  // Notices add up over the loop, so one look at the end covers the four cases.
  EXPECT_TRUE(m_notices.UpdateNotices().empty());
}

TEST_F(UpdateDownload, OnlyHttpsIsFetched) {
  TestWebPeer plain;
  ASSERT_TRUE(plain.Start());
  m_jobSource->StartUpdateDownload(plain.BaseUrl() + "/updates/QBUpdater.exe", 1, 2);
  ASSERT_TRUE(WaitUntil([&] { return m_jobSource->GetUpdateResultState() == CAutoUpdateThread::kFailed; }, 20000));
  // An empty request list shows that the address is turned down before anything is sent, not after
  // a reply.
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace qb::test

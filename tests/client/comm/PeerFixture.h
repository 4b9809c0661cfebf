// A test CA, a TLS peer on loopback that trusts nothing but speaks the wire layouts, and the
// client streams that reach it through the CA-file setting.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestCerts.h"
#include "TestPeer.h"
#include "client/comm/CSSlStream.h"
#include "platform/Clock.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "trace/Trace.h"

namespace qb::test {

// A count that tests wait for.
class Latch {
 public:
  void Signal() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_count;
    m_changed.notify_all();
  }
  bool WaitFor(int count, int timeoutMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_count >= count; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_count = 0;
};

class PeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_ca.IsValid());
    m_caFile = m_dir.File("ca.pem");
    ASSERT_TRUE(m_ca.WriteCertFile(m_caFile));
    m_peer = StartPeer(m_ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(m_peer);
  }

  static std::unique_ptr<qb::peer::TestPeer> StartPeer(const qb::peer::CertAndKey& cert) {
    auto peer = std::make_unique<qb::peer::TestPeer>(cert);
    return peer->Start() ? std::move(peer) : nullptr;
  }

  // A stream to peer (default: the fixture's) that trusts the test CA; stalls end after 5 s.
  std::unique_ptr<Brellix_CppComm::CSSlStream> NewStream(const std::string& host = "127.0.0.1",
                                                         int timeoutMs = 5000,
                                                         qb::peer::TestPeer* peer = nullptr) {
    auto stream = std::make_unique<Brellix_CppComm::CSSlStream>((peer ? peer : m_peer.get())->Port(), host,
                                                                timeoutMs, true, false, true, 0);
    stream->SetCaFile(m_caFile);
    stream->SetStallTimeout(5000);
    return stream;
  }

  qb::test::TempDir m_dir;
  qb::peer::TestCa m_ca{"QuilletBackup Test CA"};
  std::string m_caFile;
  std::unique_ptr<qb::peer::TestPeer> m_peer;
};

}  // namespace qb::test

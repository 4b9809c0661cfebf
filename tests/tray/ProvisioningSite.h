// The product site as the tray tests see it: the local web peer over HTTPS (or plain HTTP) on
// 127.0.0.1, made the web base, its CA trusted through the tray's own setting
// "Connection\CaFile"; the provisioning page answers scripted replies in turn. Also the
// setup-information file of the tests. Lives on the test's thread; the peer is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestCerts.h"
#include "TestWebPeer.h"
#include "support/TempDir.h"

namespace qb::test {

// One provisioning request's query, decoded, in the order sent.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class ProvisioningSite {
 public:
  enum class Kind { kHttps, kHttpsForAnotherHost, kPlainHttp };

  explicit ProvisioningSite(Kind kind = Kind::kHttps);
  ~ProvisioningSite();
  ProvisioningSite(const ProvisioningSite&) = delete;
  ProvisioningSite& operator=(const ProvisioningSite&) = delete;

  bool Started() const { return m_started; }
  qb::peer::TestWebPeer& Peer() { return *m_peer; }
  // The provisioning page answers these in turn, then the last one again.
  void Answer(std::vector<qb::peer::WebReply> replies);
  void Answer(const std::string& body) { Answer({qb::peer::WebReply::Text(200, body)}); }
  // The provisioning requests so far.
  std::vector<qb::peer::WebRequest> Requests() const;
  // The query of a request, decoded.
  static QueryPairs Query(const qb::peer::WebRequest& request);
  // The value of key, or "(none)".
  static std::string Value(const QueryPairs& query, const std::string& key);

  // Writes the setup-information file and has the process read it again; an empty text
  // removes the file.
  static void WriteSetupInfo(const std::string& text);

 private:
  TempDir m_dir;
  std::unique_ptr<qb::peer::TestWebPeer> m_peer;
  bool m_started = false;
};

}  // namespace qb::test

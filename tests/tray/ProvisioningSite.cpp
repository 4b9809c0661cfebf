/*
 * Building a site clears the proxy variables, writes the CA certificate, starts a web peer of the
 * chosen kind and points the process-wide base URL and CA setting at it; destruction stops the
 * peer and resets both. Because that state is shared by the process, only one site should live at
 * a time. Tests script replies with Answer, then read what arrived through Requests, Query and
 * Value.
 */
#include "ProvisioningSite.h"

#include <stdlib.h>

#include <QByteArray>
#include <memory>
#include <mutex>

#include "common/CRegItemBase.h"
#include "common/CRegStrItem.h"
#include "common/WebRequests.h"
#include "platform/File.h"
#include "tray/CSetupInfo.h"
#include "tray/WebPages.h"

namespace qb::test {

namespace {

// One CA for the test program.
const qb::peer::TestCa& Ca() {
  static const qb::peer::TestCa ca("QB Provisioning Test CA");
  return ca;
}

void SetCaSetting(const std::string& path) {
  CRegStrItem setting(kWebCaFileSubkey, kWebCaFileValue, "", 0, CRegItemBase::Hive::CurrentUser);
  setting.SetValue(path);
}

std::string Decode(const std::string& text) {
  return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

}  // namespace

ProvisioningSite::ProvisioningSite(Kind kind) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  const std::string caFile = m_dir.File("ca.pem");
  Ca().WriteCertFile(caFile);
  switch (kind) {
    case Kind::kHttps:
      m_peer = std::make_unique<qb::peer::TestWebPeer>(Ca().IssueServer("localhost", {"localhost"}, {"127.0.0.1"}));
      break;
    case Kind::kHttpsForAnotherHost:
      // The chain leads to the trusted CA, but the certificate names another host, so only the
      // host name check can fail.
      m_peer = std::make_unique<qb::peer::TestWebPeer>(Ca().IssueServer("www.example.org", {"www.example.org"}, {}));
      break;
    case Kind::kPlainHttp:
      m_peer = std::make_unique<qb::peer::TestWebPeer>();
      break;
  }
  m_started = m_peer->Start();
  SetServerBaseUrlForTest(m_peer->BaseUrl());
  SetCaSetting(caFile);
}

ProvisioningSite::~ProvisioningSite() {
  m_peer->Stop();
  SetServerBaseUrlForTest("");
  SetCaSetting("");
  SetWebCaFile("");
}

void ProvisioningSite::Answer(std::vector<qb::peer::WebReply> replies) {
  // The counter and the mutex sit behind shared pointers, so every copy of the handler advances
  // the same sequence.
  auto next = std::make_shared<size_t>(0);
  auto lock = std::make_shared<std::mutex>();
  m_peer->SetHandler([replies = std::move(replies), next, lock](const qb::peer::WebRequest&) {
    std::lock_guard<std::mutex> hold(*lock);
    // With two replies, requests one, two and three get index 0, 1 and 1. The list must hold at
    // least one reply.
    const qb::peer::WebReply reply = replies[std::min(*next, replies.size() - 1)];
    ++*next;
    return reply;
  });
}

std::vector<qb::peer::WebRequest> ProvisioningSite::Requests() const {
  std::vector<qb::peer::WebRequest> out;
  for (const qb::peer::WebRequest& request : m_peer->Requests()) {
    if (request.Path() == "/urls/provision.aspx") out.push_back(request);
  }
  return out;
}

QueryPairs ProvisioningSite::Query(const qb::peer::WebRequest& request) {
  QueryPairs pairs;
  const size_t mark = request.target.find('?');
  if (mark == std::string::npos) return pairs;
  const std::string query = request.target.substr(mark + 1);
  size_t at = 0;
  // The bound includes size(), so "a=1&" yields a second, empty pair.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t equals = pair.find('=');
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value.
    pairs.emplace_back(Decode(pair.substr(0, equals)), equals == std::string::npos ? "" : Decode(pair.substr(equals + 1)));
    at = end + 1;
  }
  return pairs;
}

std::string ProvisioningSite::Value(const QueryPairs& query, const std::string& key) {
  for (const auto& [name, value] : query) {
    if (name == key) return value;
  }
  return "(none)";
}

void ProvisioningSite::WriteSetupInfo(const std::string& text) {
  const std::string path = CSetupInfo::DefaultPath();
  if (text.empty()) {
    qb::platform::RemoveFile(path);
  } else {
    qb::platform::MakeDirs(path.substr(0, path.rfind('/')), 0755);
    WriteTextFile(path, text);
  }
  // Reloading follows removal too, so no earlier contents linger.
  LoadSetupInfo();
}

}  // namespace qb::test

// DoGet and the multipart post against the local web peer over plain HTTP and verified HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TestCerts.h"
#include "TestWebPeer.h"
#include "common/CRegIntItem.h"
#include "common/CRegStrItem.h"
#include "common/CWebPost.h"
#include "common/WebRequests.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

namespace {

using qb::peer::TestWebPeer;
using qb::peer::WebReply;
using Framing = qb::peer::WebReply::Framing;

// One certificate authority and its file serve the whole suite, as making them once is enough. The
// CA path that the requests use is set before each test and cleared after it, so a test may change
// it without affecting the next.
class WebRequests : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy from the environment could take the requests away from the local peers.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    s_ca = std::make_unique<qb::peer::TestCa>("QB Web Test CA");
    s_caFile = new qb::test::TempDir();
    ASSERT_TRUE(s_ca->WriteCertFile(s_caFile->File("ca.pem")));
  }
  static void TearDownTestSuite() {
    s_ca.reset();
    delete s_caFile;
  }
  void SetUp() override { SetWebCaFile(s_caFile->File("ca.pem")); }
  void TearDown() override { SetWebCaFile(""); }

  static qb::peer::CertAndKey LocalCert(long validSeconds = 24 * 3600) {
    return s_ca->IssueServer("localhost", {"localhost"}, {"127.0.0.1"}, validSeconds);
  }

  struct Got {
    int result;
    int status;
    std::string block;
    int length;
  };
  static Got Get(const std::string& url, int64_t maxBytes = kDoGetMaxBytes) {
    // Zeroed before the call, so a status of -1 in a test has to come from DoGet.
    Got got{};
    got.result = DoGet(url.c_str(), got.status, got.block, got.length, maxBytes);
    return got;
  }

  static std::unique_ptr<qb::peer::TestCa> s_ca;
  static qb::test::TempDir* s_caFile;
};

std::unique_ptr<qb::peer::TestCa> WebRequests::s_ca;
qb::test::TempDir* WebRequests::s_caFile = nullptr;

// Steps through the alphabet by seven, so the text begins a, h, o, v, c. The same size gives the
// same text, which lets a test build the reply and the expected body separately.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

WebReply Body(std::string body, Framing framing) {
  WebReply reply = WebReply::Text(200, std::move(body));
  reply.framing = framing;
  return reply;
}

TEST_F(WebRequests, DoGetReadsWholeBodiesAndFailsCutEmptyOrOversizedOnes) {
  const std::string big = Pattern(30000);  // more than 10000 + 100 bytes
  WebReply cutLength = Body(Pattern(1000), Framing::Length);
  // The reply announces its 1000 bytes but ends after half of them.
  cutLength.sendBodyBytes = 500;
  WebReply cutChunks = Body(big, Framing::Chunked);
  cutChunks.sendBodyBytes = 12000;
  WebReply lyingLength = Body(Pattern(500), Framing::Length);
  // Here the whole body of 500 bytes is sent, but the header promises 300 more.
  lyingLength.announcedLength = 800;
  struct Case {
    const char* name;
    WebReply reply;
    int64_t maxBytes;
    int result;
    int status;
    std::string body;
  };
  // A result of -10 with status 200 means that the answer began but its body could not be used; a
  // status of -1 means that no answer came. A failed body is given back empty, not in part. A 404
  // with a whole body still counts as a success, so callers have to look at the status as well.
  const std::vector<Case> cases = {
      {"with a length", Body("hello", Framing::Length), kDoGetMaxBytes, 0, 200, "hello"},
      {"chunked and long", Body(big, Framing::Chunked), kDoGetMaxBytes, 0, 200, big},
      {"ended by the close", Body(big, Framing::Close), kDoGetMaxBytes, 0, 200, big},
      {"another status", WebReply::Text(404, "gone"), kDoGetMaxBytes, 0, 404, "gone"},
      {"cut short of its length", cutLength, kDoGetMaxBytes, -10, 200, ""},
      {"fewer bytes than announced", lyingLength, kDoGetMaxBytes, -10, 200, ""},
      {"chunks cut short", cutChunks, kDoGetMaxBytes, -10, 200, ""},
      {"empty", Body("", Framing::Length), kDoGetMaxBytes, -10, 200, ""},
      {"over the size limit", Body(big, Framing::Chunked), 20000, -10, 200, ""},
      {"no answer at all", WebReply::Drop(), kDoGetMaxBytes, -10, -1, ""},
  };
  // The whole table runs over both transports, because a cut body has to be noticed with TLS and
  // without it.
  for (const bool https : {false, true}) {
    std::unique_ptr<TestWebPeer> peer = https ? std::make_unique<TestWebPeer>(LocalCert()) : std::make_unique<TestWebPeer>();
    ASSERT_TRUE(peer->Start());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (https ? " (https)" : " (http)"));
      peer->SetReply("/file", c.reply);
      const Got got = Get(peer->BaseUrl() + "/file?x=1", c.maxBytes);
      EXPECT_EQ(got.result, c.result);
      EXPECT_EQ(got.status, c.status);
      // Compared as a bool, so a failure prints the size and not 30000 characters.
      EXPECT_TRUE(got.block == c.body) << got.block.size() << " bytes";
      EXPECT_EQ(got.length, static_cast<int>(c.body.size()));
    }
    const qb::peer::WebRequest request = peer->Requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/file?x=1");
    EXPECT_EQ(request.Header("User-Agent"), "User-Agent: QuilletBackup Service");
  }
}

TEST_F(WebRequests, DoGetFollowsRedirectsButNeverFromHttpsToHttp) {
  TestWebPeer plain;
  TestWebPeer secure(LocalCert());
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(secure.Start());
  plain.SetReply("/final", Body("plain end", Framing::Length));
  secure.SetReply("/final", Body("secure end", Framing::Length));
  // A relative location stays on the same peer, while the next one is absolute and moves from HTTP
  // to HTTPS, which is allowed.
  plain.SetReply("/moved", WebReply::Redirect(302, "/final"));
  plain.SetReply("/up", WebReply::Redirect(301, secure.BaseUrl() + "/final"));
  secure.SetReply("/down", WebReply::Redirect(302, plain.BaseUrl() + "/final"));

  Got got = Get(plain.BaseUrl() + "/moved");
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.block, "plain end");
  got = Get(plain.BaseUrl() + "/up");
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.block, "secure end");

  // The plain peer has already served requests, so its count is taken first and compared after the
  // refused redirect.
  const size_t plainRequests = plain.Requests().size();
  qb::test::TraceCapture trace;
  got = Get(secure.BaseUrl() + "/down");
  EXPECT_EQ(got.result, -10);
  EXPECT_TRUE(got.block.empty());
  EXPECT_EQ(plain.Requests().size(), plainRequests) << "the plain address was never asked";
  EXPECT_TRUE(trace.Contains("CInternetException"));
}

TEST_F(WebRequests, DoGetRefusesCertificatesItCannotTrust) {
  qb::peer::TestCa stranger("Stranger CA");
  struct Case {
    const char* name;
    qb::peer::CertAndKey cert;
    bool trustCa;
  };
  // The cases differ from a good setup in one point each: the name, the dates, the issuer or the
  // CA file. The last uses a valid certificate and shows that an empty CA path does not switch the
  // check off.
  const std::vector<Case> cases = {
      {"another host name", s_ca->IssueServer("elsewhere", {"elsewhere.example"}, {}), true},
      {"expired", LocalCert(-60), true},
      {"unknown issuer", stranger.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}), true},
      {"no CA file set", LocalCert(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWebPeer peer(c.cert);
    ASSERT_TRUE(peer.Start());
    peer.SetReply("/file", Body("secret", Framing::Length));
    // Set again for each case, as the one before may have left another path.
    SetWebCaFile(c.trustCa ? s_caFile->File("ca.pem") : "");
    qb::test::TraceCapture trace;
    const Got got = Get(peer.BaseUrl() + "/file");
    EXPECT_EQ(got.result, -10);
    EXPECT_EQ(got.status, -1);
    EXPECT_TRUE(got.block.empty());
    // The handshake fails before the request is sent, so the peer never sees the URL or its query.
    EXPECT_TRUE(peer.Requests().empty());
    EXPECT_TRUE(trace.Contains("   send request excepted, error="));
  }
}

TEST_F(WebRequests, DoGetWithoutAnHttpUrlOrAServerReturnsMinusOne) {
  qb::test::TraceCapture trace;
  // The start values are deliberately not the expected ones, which shows that even a null URL
  // resets all three outputs.
  int status = 5;
  std::string block = "old";
  int length = 9;
  EXPECT_EQ(DoGet(nullptr, status, block, length), -1);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(trace.Contains("DoGet: url=null"));
  EXPECT_EQ(Get("ftp://127.0.0.1/file").result, -1);
  EXPECT_EQ(Get("not a url").result, -1);

  // Port 0 lets the system pick a free port, and the listener is gone again at the end of its
  // block.
  int port = 0;
  { qb::platform::ListenTcp("127.0.0.1", 0, 1, port); }  // a port nobody listens on any more
  const Got got = Get("http://127.0.0.1:" + std::to_string(port) + "/file");
  // No connection gives -1, the same as an unusable URL; a failure after connecting gives -10, as
  // in the tests above.
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.status, -1);
}

TEST_F(WebRequests, TracedUrlsNeverShowPasswordsOrCookies) {
  struct Case {
    const char* url;
    const char* masked;
  };
  // Names match without regard to case and also as the end of a longer name, so oldpasswd is
  // masked as well. The masked value ends at the next & or #, and the rest of the URL stays
  // readable.
  const Case cases[] = {
      {"https://h/p?user=a&passwd=s3cret&x=1", "https://h/p?user=a&passwd=***&x=1"},
      {"https://h/p?AccountCookie=c00kie", "https://h/p?AccountCookie=***"},
      {"https://h/p?PASSWD=s3cret#top", "https://h/p?PASSWD=***#top"},
      {"https://h/p?passwd=a&oldpasswd=b&accountcookie=c", "https://h/p?passwd=***&oldpasswd=***&accountcookie=***"},
      {"https://h/p?user=a", "https://h/p?user=a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrlSecrets(c.url), c.masked);

  TestWebPeer peer;
  ASSERT_TRUE(peer.Start());
  peer.SetReply("/urls/provision.aspx", Body("0", Framing::Length));
  qb::test::TraceCapture trace;
  const std::string url = peer.BaseUrl() + "/urls/provision.aspx?user=me&passwd=s3cret&AccountCookie=c00kie";
  EXPECT_EQ(Get(url).result, 0);
  ASSERT_EQ(peer.Requests().size(), 1u);
  // Masking applies to the traced copy; the server has to get the real values.
  EXPECT_NE(peer.Requests()[0].target.find("passwd=s3cret"), std::string::npos) << "the request itself is whole";
  EXPECT_TRUE(trace.Contains("passwd=***&AccountCookie=***"));
  EXPECT_EQ(trace.Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(trace.Text().find("c00kie"), std::string::npos);
}

TEST_F(WebRequests, TheMultipartPostIsExactToTheByte) {
  TestWebPeer peer;
  ASSERT_TRUE(peer.Start());
  peer.SetReply("/urls/minidump.aspx", Body("received", Framing::Length));
  qb::test::TempDir dir;
  const std::string file = Pattern(50000);  // three whole pieces and a part
  ASSERT_TRUE(qb::test::WriteTextFile(dir.File("crash.dmp"), file));

  CWebPost post;
  std::vector<int> statuses;
  post.SetStatusWindow([&](unsigned message, unsigned wParam, int status) {
    EXPECT_EQ(message, 0x8123u);
    EXPECT_EQ(wParam, 0u);
    statuses.push_back(status);
  }, 0x8123u);
  ASSERT_TRUE(post.SetURL(peer.BaseUrl() + "/urls/minidump.aspx"));
  // The second AddField with this name replaces the first, so old.dmp must not appear in the body.
  post.AddField("filename", "old.dmp");
  post.AddField("filename", "crash.dmp");
  post.AddField("cmdSend", "Send");
  std::string error;
  ASSERT_EQ(post.PostFile("filMyFile", "application/octet-stream", dir.File("crash.dmp"), error), 0) << error;
  EXPECT_EQ(post.GetResponse(), "received");
  EXPECT_EQ(post.GetStatusCode(), 200);
  EXPECT_EQ(statuses, (std::vector<int>{20, 31, 41, 51}));

  // The boundary itself begins with dashes. Each separator line puts two more in front, and the
  // last one also has two behind it.
  const std::string b = "---------------------------7d41e01b21063e";
  // cmdSend goes out before filename although it was added later, and the file part comes last.
  // The file part carries the bare name crash.dmp, without the directory that PostFile was given.
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"cmdSend\"\r\n\r\nSend\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\ncrash.dmp\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"filMyFile\"; filename=\"crash.dmp\"\r\n" +
      "Content-type: application/octet-stream;\r\n\r\n" + file + "\r\n--" + b + "--\r\n";
  ASSERT_EQ(peer.Requests().size(), 1u);
  const qb::peer::WebRequest request = peer.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/urls/minidump.aspx");
  EXPECT_EQ(request.Header("Content-type"), "multipart/form-data; boundary=" + b);
  // Covers the fields, the file and the closing boundary together. The length is announced up
  // front, so the body is not sent in chunks.
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(request.Header("User-Agent"), qb::platform::ProgramName());
  EXPECT_EQ(request.Header("Pragma"), "no-cache");
  // With an Expect header the client could hold the body back until the server agrees to take it.
  EXPECT_FALSE(request.HasHeader("Expect"));
  EXPECT_FALSE(request.chunked);
  // A failure prints the first 600 bytes, enough for the part headers without the whole file.
  EXPECT_TRUE(request.body == expected) << request.body.substr(0, 600);
}

TEST_F(WebRequests, APostFailsOnAMissingFileARefusedConnectionOrABadStatus) {
  TestWebPeer peer(LocalCert());
  ASSERT_TRUE(peer.Start());
  qb::test::TempDir dir;
  ASSERT_TRUE(qb::test::WriteTextFile(dir.File("a.dmp"), "dump"));
  std::string error;

  CWebPost post;
  ASSERT_TRUE(post.SetURL(peer.BaseUrl() + "/urls/minidump.aspx"));
  // The file is found missing before anything is sent, so the peer has no request to show.
  EXPECT_EQ(post.PostFile("filMyFile", "application/octet-stream", dir.File("missing.dmp"), error), 1);
  EXPECT_NE(error.find("missing.dmp"), std::string::npos);
  EXPECT_TRUE(peer.Requests().empty());

  peer.SetReply("/urls/minidump.aspx", WebReply::Text(503, "later"));
  // A bad HTTP status is itself the result, while 1 stands for a failure without an answer. The
  // same object is used again below, so a failed post must not spoil the next one.
  EXPECT_EQ(post.PostFile("filMyFile", "application/octet-stream", dir.File("a.dmp"), error), 503);
  EXPECT_NE(error.find("503"), std::string::npos);
  peer.SetReply("/urls/minidump.aspx", WebReply::Text(200, "ok"));
  EXPECT_EQ(post.PostFile("filMyFile", "application/octet-stream", dir.File("a.dmp"), error), 0) << error;
  EXPECT_EQ(peer.Requests().size(), 2u);

  SetWebCaFile("");
  EXPECT_NE(post.PostFile("filMyFile", "application/octet-stream", dir.File("a.dmp"), error), 0)
      << "an untrusted certificate";
  // Still two: the post without a CA file ended before its request reached the peer.
  EXPECT_EQ(peer.Requests().size(), 2u);

  int port = 0;
  { qb::platform::ListenTcp("127.0.0.1", 0, 1, port); }
  CWebPost nowhere;
  // An unsupported scheme is refused as the URL is set, before any post.
  EXPECT_FALSE(nowhere.SetURL("ftp://127.0.0.1/x"));
  ASSERT_TRUE(nowhere.SetURL("http://127.0.0.1:" + std::to_string(port) + "/x"));
  EXPECT_EQ(nowhere.PostFile("filMyFile", "application/octet-stream", dir.File("a.dmp"), error), 1);
}

TEST_F(WebRequests, TheWebBaseSettingNamesALocalOrStagingSite) {
  // Read before the loop stores a setting, as the reference for the cases that must fall back to
  // the normal site.
  const std::string site = GetServerBaseUrl();
  struct Case {
    const char* setting;
    std::string base;
  } cases[] = {
      {"https://staging.example.test", "https://staging.example.test"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://example.test/qb//", "https://example.test/qb"},
      {"", site},
      {"ftp://example.test", site},
      {"example.test", site},
      {"https://", site},
      {"https://exa mple.test", site},
      {"https://example.test/?x=1", site},
  };
  for (const Case& c : cases) {
    // The temporary item writes the value at once and is gone at the end of the statement, so
    // GetServerBaseUrl has to find the setting in the store.
    CRegStrItem("State", kWebBaseSetting, "", 0, qb::platform::RegistryHive::CurrentUser).SetValue(c.setting);
    EXPECT_EQ(GetServerBaseUrl(), c.base) << c.setting;
  }
  // Emptied again, so the setting does not decide the site for a later test.
  CRegStrItem("State", kWebBaseSetting, "", 0, qb::platform::RegistryHive::CurrentUser).SetValue("");
}

TEST_F(WebRequests, TheStagingSettingSelectsTheStagingSite) {
  {
    // The item's scope ends before the base URL is asked for, so the choice comes from the stored
    // value.
    CRegIntItem staging("State", "Staging", 0, 0, qb::platform::RegistryHive::CurrentUser);
    staging.SetValue(kStagingSiteValue);
  }
  const std::string base = GetServerBaseUrl();
  EXPECT_EQ(base, QB_TEST_STAGING_URL);
  // Page addresses are built on the chosen base, so the staging setting moves them along with the
  // site.
  EXPECT_EQ(GetMinidumpUrl(), base + "/urls/minidump.aspx");
}

}  // namespace

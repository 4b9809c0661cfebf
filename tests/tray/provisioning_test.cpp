// The set-up thread against the local web peer over verified HTTPS, with the scripted
// service giving the install GUID; the reply parser, the result names, the MD5 cookie and the
// setup-information file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProvisioningSite.h"
#include "UiClientFixture.h"
#include "common/WebRequests.h"
#include "platform/SystemInfo.h"
#include "support/TraceCapture.h"
#include "tray/CClientStartupThread.h"
#include "tray/CMD5.h"
#include "tray/CSetupInfo.h"
#include "tray/ClientVersion.h"
#include "tray/ProvisionResult.h"
#include "tray/WebPages.h"

using namespace qb::test;
using qb::peer::WebReply;

namespace {

// The fake service hands this out in its welcome, and it returns both as the guid query value and
// inside the account cookie's text.
constexpr char kGuid[] = "6F1C2A3B-0D4E-4F5A-8B6C-7D8E9F0A1B2C";
// Sixteen characters long, because a salt of the wrong length reads back as empty and no cookie
// would be made.
constexpr char kSalt[] = "T3st-Salt_16chrs";

class Provisioning : public UiClientTest {
 protected:
  // The set-up file is cleared first so that defaults apply unless a test writes its own. The
  // welcome has to be scripted before Connect, since the GUID reaches the client with it.
  void SetUp() override {
    UiClientTest::SetUp();
    ProvisioningSite::WriteSetupInfo("");
    fake.SetWelcome(kGuid, 0, 0, "");
    service = Connect();
  }
  // The thread goes first because it holds a raw pointer to service and posts into sink.
  void TearDown() override {
    thread.reset();
    ProvisioningSite::WriteSetupInfo("");
  }

  // The set-up thread, started at once.
  CClientStartupThread& Start() {
    thread = std::make_unique<CClientStartupThread>(&sink, service.get(), 0);
    // The window is set before the thread starts, so even its first post has a target.
    thread->SetNotifyWindow(kNotify);
    // EXPECT rather than ASSERT, as ASSERT needs a function that returns void.
    EXPECT_EQ(thread->StartThread(0), 0);
    return *thread;
  }
  // Counts the account prompts by wParam: 0 marks the first prompt, 1 a prompt repeated after a
  // refused login.
  size_t Asks(intptr_t wParam) {
    size_t count = 0;
    for (const auto& post : sink.To(kNotify, WM_ASK_USERPASS)) count += post.wParam == wParam;
    return count;
  }
  // Completion, then the result.
  int Completed() {
    // The result is read after the completion post, when the thread has settled it.
    EXPECT_TRUE(sink.WaitFor(kNotify, WM_THREAD_COMPLETE));
    return thread->GetResult();
  }

  // Declared before thread, so that it is also destroyed after it if TearDown does not run.
  std::unique_ptr<CQBServiceInterface> service;
  std::unique_ptr<CClientStartupThread> thread;
};

TEST_F(Provisioning, AFreshInstallationIsAskedAboutOnceThenTheUserIsAskedForTheAccount) {
  ProvisioningSite site;
  ASSERT_TRUE(site.Started());
  site.Answer("RECORD_NOT_FOUND");
  Start();
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_USERPASS));
  EXPECT_EQ(Asks(0), 1u);
  ASSERT_EQ(sink.Count(kNotify, WM_NEXT_STEP), 1u);
  EXPECT_EQ(sink.To(kNotify, WM_NEXT_STEP)[0].wParam, 1);
  const auto requests = site.Requests();
  // One request means that the lookup by GUID was not repeated while the thread waits for
  // SetAccountInfo.
  ASSERT_EQ(requests.size(), 1u) << "the thread now waits for the user";
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Path(), "/urls/provision.aspx");
  EXPECT_EQ(GetProvisionUrl(), site.Peer().BaseUrl() + "/urls/provision.aspx");
  // No uname or passwd is sent yet, and programid is the default because the set-up file is empty.
  const QueryPairs expected = {{"guid", kGuid},
                               {"cname", qb::platform::ComputerName()},
                               {"version", kClientVersion},
                               {"programid", "QuilletBackupWalkin"}};
  EXPECT_EQ(ProvisioningSite::Query(requests[0]), expected);
  EXPECT_EQ(sink.Count(kNotify, WM_THREAD_COMPLETE), 0u);
}

TEST_F(Provisioning, AKnownInstallationTakesItsAccountFromTheReplyAndAsksOnlyWhatToBackUp) {
  ProvisioningSite site;
  // A complete reply: name, password and mode are all there, so neither the account nor the
  // install type has to be asked for.
  site.Answer("OK|NAME=a@b.c|PASSWORD=pw1234|MODE=MOVING\r\n");
  CClientStartupThread& setup = Start();
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_WHATTOBACKUP));
  EXPECT_EQ(setup.GetUserName(), "a@b.c");
  EXPECT_EQ(setup.GetPassword(), "pw1234");
  EXPECT_EQ(setup.GetInstallMode(), kInstallMoving);
  EXPECT_EQ(sink.Count(kNotify, WM_THREAD_COMPLETE), 0u) << "completion waits for the answer";
  // This answer releases the thread; without it Completed would time out.
  setup.SetScanEverything(0);
  EXPECT_EQ(Completed(), kProvisionNone);
  EXPECT_EQ(setup.GetScanEverything(), 0);
  EXPECT_EQ(sink.Count(kNotify, WM_ASK_USERPASS), 0u);
  EXPECT_EQ(site.Requests().size(), 1u);
}

TEST_F(Provisioning, AReplyWithoutInstallTypeAsksForItThenOnceWhatToBackUp) {
  ProvisioningSite site;
  // Without MODE the parser returns 12 but has already filled in name and password. The thread
  // therefore treats that code as a question for the user, not as a failure.
  site.Answer("OK|NAME=a@b.c|PASSWORD=pw1234");
  CClientStartupThread& setup = Start();
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_INSTALL_TYPE));
  // The two questions come one after the other: what to back up is asked once the install type is
  // known.
  EXPECT_EQ(sink.Count(kNotify, WM_ASK_WHATTOBACKUP), 0u);
  setup.SetInstallMode(kInstallRestoring);
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_WHATTOBACKUP));
  EXPECT_EQ(sink.Count(kNotify, WM_THREAD_COMPLETE), 0u);
  setup.SetScanEverything(1);
  EXPECT_EQ(Completed(), kProvisionNone);
  EXPECT_EQ(sink.Count(kNotify, WM_ASK_WHATTOBACKUP), 1u);
  EXPECT_EQ(setup.GetInstallMode(), kInstallRestoring);
}

TEST_F(Provisioning, FourFailedLoginsAskThreeTimesMoreThenEndWithExceedMaxRetries) {
  ProvisioningSite site;
  // A single text answers every request, so the lookup and all four logins get the same refusal.
  site.Answer("INVALID_PASSWORD");
  CClientStartupThread& setup = Start();
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_USERPASS));
  for (int attempt = 1; attempt <= 4; ++attempt) {
    setup.SetAccountInfo("a@b.c", "wrong" + std::to_string(attempt), "", 0);
    if (attempt < 4) {
      // WaitFor counts all prompts so far: after attempt 1 there are two, the first prompt plus
      // one repeat. The fourth refusal brings no prompt but completion, hence the check on
      // attempt.
      ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_USERPASS, 1 + attempt)) << attempt;
    }
  }
  EXPECT_EQ(Completed(), kProvisionExceedMaxRetries);
  EXPECT_EQ(Asks(0), 1u);
  EXPECT_EQ(Asks(1), 3u);
  // One lookup by GUID plus four logins.
  EXPECT_EQ(site.Requests().size(), 5u);
  EXPECT_EQ(sink.To(kNotify, WM_NEXT_STEP).back().wParam, 2);
  EXPECT_STREQ(GetProvisionResultName(setup.GetResult()), "err: ExceedMaxRetries");
}

TEST_F(Provisioning, AnErrorWordOfTheSecondRequestEndsTheSetUp) {
  ProvisioningSite site;
  // A list answers the requests in order, one reply each. Unlike INVALID_PASSWORD,
  // ACCOUNT_DISABLED is not retried, so no prompt with wParam 1 follows.
  site.Answer({WebReply::Text(200, "RECORD_NOT_FOUND"), WebReply::Text(200, "ACCOUNT_DISABLED")});
  CClientStartupThread& setup = Start();
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_USERPASS));
  setup.SetAccountInfo("a@b.c", "pw1234", "", 0);
  EXPECT_EQ(Completed(), kProvisionAccountDisabled);
  EXPECT_EQ(Asks(1), 0u);
}

// One way for the first request to fail. Each case has to end in kProvisionConnection with no
// prompt, since asking for an account cannot mend a connection.
struct FailureCase {
  const char* name;
  ProvisioningSite::Kind kind;
  WebReply reply;
  // False where the client has to give up before sending, so that the peer records no request and
  // the GUID never leaves the machine.
  bool requestArrives;
};

class ProvisioningFailure : public Provisioning, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProvisioningFailure, EndsWithConnection) {
  const FailureCase& c = GetParam();
  // Capturing starts before the thread does, so its error line cannot be missed.
  TraceCapture traces;
  ProvisioningSite site(c.kind);
  ASSERT_TRUE(site.Started());
  site.Answer({c.reply});
  Start();
  EXPECT_EQ(Completed(), kProvisionConnection);
  EXPECT_EQ(site.Requests().size(), c.requestArrives ? 1u : 0u);
  EXPECT_EQ(sink.Count(kNotify, WM_ASK_USERPASS), 0u);
  EXPECT_TRUE(traces.Contains("ERROR")) << traces.Text();
}

// Sends just the first ten bytes, "OK|NAME=a@", of a reply that would otherwise be complete. The
// cut text starts like a success, so the client has to notice the short body before it trusts any
// value in it.
WebReply CutShort() {
  WebReply reply = WebReply::Text(200, "OK|NAME=a@b.c|PASSWORD=pw1234|MODE=MOVING");
  reply.sendBodyBytes = 10;
  return reply;
}

// The last two cases hold a full OK reply on purpose: a client that accepted the wrong certificate
// or plain HTTP would finish with an account, not with kProvisionConnection. The first three reach
// the peer and fail on the status, the connection or the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisioningFailure,
    ::testing::Values(FailureCase{"Status500", ProvisioningSite::Kind::kHttps, WebReply::Text(500, "later"), true},
                      FailureCase{"DroppedConnection", ProvisioningSite::Kind::kHttps, WebReply::Drop(), true},
                      FailureCase{"BodyCutShort", ProvisioningSite::Kind::kHttps, CutShort(), true},
                      FailureCase{"CertificateForAnotherHost", ProvisioningSite::Kind::kHttpsForAnotherHost,
                                  WebReply::Text(200, "OK|NAME=a@b.c|PASSWORD=pw1234|MODE=MOVING"), false},
                      FailureCase{"PlainHttpBase", ProvisioningSite::Kind::kPlainHttp,
                                  WebReply::Text(200, "OK|NAME=a@b.c|PASSWORD=pw1234|MODE=MOVING"), false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Walks through three requests: the lookup by GUID, a new account refused for its federation key,
// and a login to an existing account. The prompts in between show that a refused key lets the user
// try again.
TEST_F(Provisioning, ANewAccountSendsItsCookieAndEveryValueArrivesAsTyped) {
  // The spaces, & and # in the program ID would split or cut the query if they were sent
  // unencoded.
  ProvisioningSite::WriteSetupInfo(std::string("[SetupInfo]\r\nBIProgID=Corp & Co #1\r\nProvisioningSalt=") + kSalt +
                                   "\r\n");
  ProvisioningSite site;
  site.Answer({WebReply::Text(200, "RECORD_NOT_FOUND"), WebReply::Text(200, "INVALID_FEDERATION_KEY"),
               WebReply::Text(200, "OK|NAME=server@b.c|PASSWORD=FromTheServer|MODE=INSTALLING\r\n")});
  TraceCapture traces;
  CClientStartupThread& setup = Start();
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_USERPASS));
  // Both values hold characters that mean something in a URL, and the password ends in a two-byte
  // UTF-8 letter. Comparing the decoded query shows that each arrives unchanged.
  const std::string email = "new user+1@b.c";
  const std::string password = "a&b+c #%\xC3\xA9";
  setup.SetAccountInfo(email, password, "K", 1);
  // The count is cumulative: the second prompt is the one that follows INVALID_FEDERATION_KEY.
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_USERPASS, 2));
  setup.SetAccountInfo(email, password, "KY", 0);
  ASSERT_TRUE(sink.WaitFor(kNotify, WM_ASK_WHATTOBACKUP));

  const auto requests = site.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The cookie covers email, password, GUID and salt in this order with nothing between them. A
  // change in the order or an added separator gives another digest.
  const std::string cookie = CMD5(std::string_view(email + password + kGuid + kSalt)).GetHexDigest();
  const QueryPairs created = {{"guid", kGuid},
                              {"cname", qb::platform::ComputerName()},
                              {"uname", email},
                              {"passwd", password},
                              {"version", kClientVersion},
                              {"programid", "Corp & Co #1"},
                              {"CreateAccount", "TRUE"},
                              {"AccountCookie", cookie}};
  EXPECT_EQ(ProvisioningSite::Query(requests[1]), created) << "a key of one character is not sent";
  // The last argument of SetAccountInfo was 0 this time, so neither CreateAccount nor its cookie
  // may be sent.
  const QueryPairs existing = ProvisioningSite::Query(requests[2]);
  EXPECT_EQ(ProvisioningSite::Value(existing, "FederationKey"), "KY") << "a key of two characters is";
  EXPECT_EQ(ProvisioningSite::Value(existing, "CreateAccount"), "(none)");
  EXPECT_EQ(ProvisioningSite::Value(existing, "AccountCookie"), "(none)");
  EXPECT_EQ(setup.GetUserName(), email) << "the user's entries stay after the second request";
  EXPECT_EQ(setup.GetPassword(), password);
  EXPECT_EQ(setup.GetInstallMode(), kInstallNew);

  const std::string text = traces.Text();
  EXPECT_NE(text.find("hitting URL:"), std::string::npos);
  EXPECT_NE(text.find("passwd=***"), std::string::npos);
  // The password is searched for in its encoded form, because that is how it would stand in a
  // traced URL. FromTheServer stands for secrets that come back in a reply body.
  for (const std::string& secret : {EncodeQueryValue(password), cookie, std::string("FromTheServer")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Provisioning, DestroyingTheThreadEndsARequestUnderWay) {
  ProvisioningSite site;
  WebReply slow = WebReply::Text(200, "RECORD_NOT_FOUND");
  // A delay far longer than the test should take, so the reply cannot arrive and end the request
  // by itself.
  slow.delayMs = 60000;
  site.Answer({slow});
  TraceCapture traces;
  Start();
  // Waiting until the peer has the request makes sure the thread is destroyed in the middle of it,
  // not before it was sent.
  ASSERT_TRUE(site.Peer().WaitForRequests(1, 10000));
  thread.reset();
  // This trace would mean that the destructor gave up on the thread and left it running.
  EXPECT_FALSE(traces.Contains("left detached"));
  EXPECT_EQ(sink.Count(kNotify, WM_THREAD_COMPLETE), 0u) << "nothing is posted for a window that has gone";
}

// A reply body with the code and outputs expected from it. The outputs start with recognisable
// values, so a case can tell "left alone" from "set to empty" or "set to 0".
struct ParseCase {
  const char* body;
  int code;
  const char* name;  // the outputs after the call; they start as "n0", "p0" and 7
  const char* password;
  int mode;
};

class ParseResponse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseResponse, GivesTheCodeAndTheValues) {
  const ParseCase& c = GetParam();
  std::string name = "n0";
  std::string password = "p0";
  int mode = 7;
  EXPECT_EQ(CClientStartupThread::ParseResponse(c.body, static_cast<int64_t>(std::string(c.body).size()), name,
                                                password, mode),
            c.code);
  EXPECT_EQ(name, c.name);
  EXPECT_EQ(password, c.password);
  EXPECT_EQ(mode, c.mode);
}

// Keys are read on after one is missing, so MODE=MOVING still gives 2 when the password is absent.
// An error word anywhere beats the OK marker and leaves the outputs untouched. MODE=UNKNOWN
// returns 12 and sets 0, while MODE=X returns 12 and keeps 7. Text that is not valid UTF-8 gives
// 13 before any value is read: \xFF never occurs in it, and a final \xC3 lacks its second byte.
// Decomposed letters are joined, so e plus the combining accent comes back as \xC3\xA9.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseResponse,
    ::testing::Values(
        ParseCase{"OK|NAME=a@b.c|PASSWORD=pw1234|MODE=MOVING", 0, "a@b.c", "pw1234", 2},
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=INSTALLING\r\n", 0, "a", "p", 1},
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=RESTORING", 0, "a", "p", 3},
        ParseCase{"OK|NAME=a|MODE=MOVING|PASSWORD=pw1234\r\n", 0, "a", "pw1234", 2},  // CR before LF stripped
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=RESTORINGMOVING", 0, "a", "p", 2},      // the last match wins
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=ELSEWHERE", 0, "a", "p", 7},             // no match: mode kept
        ParseCase{"OK|NAME=a|PASSWORD=p", 12, "a", "p", 7},
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=X", 12, "a", "p", 7},
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=UNKNOWN", 12, "a", "p", 0},
        ParseCase{"OK|NAME=a|MODE=MOVING", 6, "a", "p0", 2},
        ParseCase{"OK|NAMES|PASSWORD=p|MODE=MOVING", 11, "n0", "p", 2},
        ParseCase{"OK|NAMES|MODE=MOVING", 6, "n0", "p0", 2},  // a later missing key overwrites
        ParseCase{"OK|NAME=e\xCC\x81@b.c|PASSWORD=p|MODE=MOVING", 0, "\xC3\xA9@b.c", "p", 2},  // precomposed
        ParseCase{"RECORD_NOT_FOUND and ACCOUNT_DISABLED", 18, "n0", "p0", 7},
        ParseCase{"ACCOUNT_DISABLED, TOKEN_NOT_FOUND", 18, "n0", "p0", 7},  // the word list's order decides
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=MOVING INVALID_PASSWORD", 3, "n0", "p0", 7},
        ParseCase{"no marker at all", 14, "n0", "p0", 7},
        ParseCase{"ok|name=a|password=p|mode=moving", 14, "n0", "p0", 7},  // case-sensitive
        ParseCase{"abcd", 13, "n0", "p0", 7},
        ParseCase{"", 13, "n0", "p0", 7},
        ParseCase{"OK|NAME=a\xFF|PASSWORD=p|MODE=MOVING", 13, "n0", "p0", 7},
        ParseCase{"OK|NAME=a|PASSWORD=p|MODE=MOVING\xC3", 13, "n0", "p0", 7}));

TEST(ProvisionResultNames, EveryCodeHasItsNameAndOthersAreUnknown) {
  // The position in this list is the code, so a new result has to be added at the same place here
  // and in the numbering.
  const char* names[] = {"err: None",           "err: MissingGuid",          "err: MissingCName",
                         "err: InvalidPassword", "err: InvalidAcctCookie",    "err: MissingAcctCookie",
                         "err: MissingPassword", "err: ProvisionFailed",      "err: TokenNotFound",
                         "err: MultipleEntriesFound", "err: Connection",      "err: MissingUname",
                         "err: NoInstallType",  "err: BadParseInput",         "err: RecordNotFound",
                         "err: ExceedMaxRetries", "err: CreateAccountFailed", "err: InvalidFederationKey",
                         "err: AccountDisabled"};
  for (int code = 0; code <= 18; ++code) EXPECT_STREQ(GetProvisionResultName(code), names[code]) << code;
  // The values just outside the range on both sides must not index past the names.
  EXPECT_STREQ(GetProvisionResultName(19), "Unknown");
  EXPECT_STREQ(GetProvisionResultName(-1), "Unknown");
}

TEST(AccountCookie, IsTheMd5OfTheWholeText) {
  EXPECT_STREQ(CMD5("").GetHexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_STREQ(CMD5("abc").GetHexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(CMD5("message digest").GetHexDigest(), "f96b697d7cb7938d525a2f31aaf161d0");
  // The cast picks the const char* constructor, where a null pointer is allowed and gives no
  // digest.
  EXPECT_EQ(CMD5(static_cast<const char*>(nullptr)).GetHexDigest(), nullptr);

  ProvisioningSite::WriteSetupInfo(std::string("[SetupInfo]\nProvisioningSalt=") + kSalt + "\n");
  const std::string longName(300, 'x');
  // Never started and without a service, this thread has no GUID, so the expected text goes
  // straight from the password to the salt.
  CClientStartupThread setup(nullptr, nullptr, 0);
  setup.SetAccountInfo(longName, "pw", "", 1);
  EXPECT_EQ(setup.MakeAccountCookie(), CMD5(std::string_view(longName + "pw" + kSalt)).GetHexDigest());
  // The whole text is 300 + 2 + 16 = 318 bytes. Its first 259 are all x, so a digest of a
  // shortened text would depend on neither password nor salt.
  EXPECT_NE(setup.MakeAccountCookie(), CMD5(std::string_view((longName + "pw" + kSalt).substr(0, 259))).GetHexDigest())
      << "a text over 259 bytes counts whole";
  // The same object now gives no cookie, so the salt comes from the file as it is at the call, not
  // from an earlier read.
  ProvisioningSite::WriteSetupInfo("");
  EXPECT_EQ(setup.MakeAccountCookie(), "") << "no salt, no cookie";
}

// Encoding works byte by byte with upper-case hex digits: the two bytes of the accented letter
// become %C3%A9. A space becomes %20 and not +, and a typed + becomes %2B, so the two stay
// distinct.
TEST(QueryValues, KeepOnlyTheUnreservedCharacters) {
  EXPECT_EQ(EncodeQueryValue("a&b+c #%\xC3\xA9"), "a%26b%2Bc%20%23%25%C3%A9");
  EXPECT_EQ(EncodeQueryValue("Az09-._~"), "Az09-._~");
  EXPECT_EQ(EncodeQueryValue("="), "%3D");
}

struct SetupInfoCase {
  const char* name;
  const char* text;  // nullptr: no file
  int federationKey;
  // A std::string because one case builds its expected value of 259 characters.
  std::string programId;
  const char* salt;
};

class SetupInfoFile : public ::testing::TestWithParam<SetupInfoCase> {
 protected:
  // Clears the file so that its values do not leak into tests that count on the defaults.
  void TearDown() override { ProvisioningSite::WriteSetupInfo(""); }
};

TEST_P(SetupInfoFile, GivesItsValuesOrTheDefaults) {
  const SetupInfoCase& c = GetParam();
  // Empty text is how the helper is told that there is no file.
  ProvisioningSite::WriteSetupInfo(c.text ? c.text : "");
  const CSetupInfo info = GetSetupInfo();
  EXPECT_EQ(info.IsFederationKeyRequired(), c.federationKey);
  EXPECT_EQ(info.GetProgramId(), c.programId);
  EXPECT_EQ(info.GetProvisioningSalt(), c.salt);
}

// Bad values fall back one by one and never fail the read: FKReq=yes and FKReq=-3 give 0, an empty
// BIProgID gives the default ID, and a five-character salt gives none. A byte order mark, either
// line ending, spaces around = and quotes are accepted, and none of them ends up in a value.
// FKReq=2 stays 2 instead of becoming 1, and a long program ID is cut to 259 characters.
INSTANTIATE_TEST_SUITE_P(
    Files, SetupInfoFile,
    ::testing::Values(
        SetupInfoCase{"NoFile", nullptr, 0, "QuilletBackupWalkin", ""},
        SetupInfoCase{"AllKeys", "\xEF\xBB\xBF[SetupInfo]\r\nFKReq=1\r\nBIProgID=CorpAcme\r\nProvisioningSalt=0123456789abcdef\r\n",
                      1, "CorpAcme", "0123456789abcdef"},
        SetupInfoCase{"NamesWithoutCase", "[setupinfo]\nfkreq = 2\nbiprogid = \"Quoted Id\"\n", 2, "Quoted Id", ""},
        SetupInfoCase{"NotANumberAndEmpty", "[SetupInfo]\nFKReq=yes\nBIProgID=\n", 0, "QuilletBackupWalkin", ""},
        SetupInfoCase{"Negative", "[SetupInfo]\nFKReq=-3\n", 0, "QuilletBackupWalkin", ""},
        SetupInfoCase{"OtherSection", "[Other]\nFKReq=1\nBIProgID=X\n", 0, "QuilletBackupWalkin", ""},
        SetupInfoCase{"SaltOfWrongLength", "[SetupInfo]\nProvisioningSalt=short\n", 0, "QuilletBackupWalkin", ""},
        SetupInfoCase{"LongProgramId", "[SetupInfo]\nBIProgID=" "pppppppppppppppppppppppppppppppppppppppppppppppppp"
                      "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
                      "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
                      "pppppppppppppppppppppppppppppppppp\n",
                      0, std::string(259, 'p'), ""}),
    [](const ::testing::TestParamInfo<SetupInfoCase>& info) { return std::string(info.param.name); });

}  // namespace

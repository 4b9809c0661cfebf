// The crash handler in a child process that dies of a signal, and the post of its report at
// the next start against the local web peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TestWebPeer.h"
#include "common/CCrashDump.h"
#include "common/CWebPost.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using qb::peer::TestWebPeer;
using qb::peer::WebReply;

// One run of the crash child: started with fork and exec, its standard output on a pipe.
class CrashChild {
 public:
  // Both pipe ends are close-on-exec, but the copy that dup2 puts on standard output is not, so
  // after exec the child holds just that one write end. The parent closes its own write end, and a
  // read then reports end of file once the child is gone.
  CrashChild(const std::string& dumpFile, const std::string& postUrl, const std::string& how) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    m_pid = ::fork();
    // An empty post URL travels as "-", which keeps the argument's place in the child's list. A
    // failed exec leaves through _exit(127), so the forked copy runs none of the test program's
    // exit handlers and WaitForEnd gives 0.
    if (m_pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(QB_CRASH_CHILD, "crash_child", dumpFile.c_str(), postUrl.empty() ? "-" : postUrl.c_str(),
              how.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    m_out = fds[0];
  }
  ~CrashChild() {
    // Once waitpid has collected the child, its pid may belong to another process, so the kill is
    // made only for a child not yet reaped.
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
  }
  pid_t Pid() const { return m_pid; }

  // True once the child printed "ready", within 20 s.
  bool WaitReady() {
    std::string got;
    // A read may bring only a piece of the line, such as "rea" and then "dy\n", so the pieces are
    // gathered before the search.
    while (got.find("ready\n") == std::string::npos) {
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return false;
      char buffer[64];
      const ssize_t n = ::read(m_out, buffer, sizeof buffer);
      if (n <= 0) return false;
      got.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The signal that ended the child, 0 when it ended otherwise, -1 when it did not end in 30 s.
  int WaitForEnd() {
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, so the
    // condition holds exactly when status has been filled in.
    const bool ended = qb::test::WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30000);
    if (!ended) return -1;
    m_reaped = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_reaped = false;
};

void ExpectReport(const std::string& dumpFile, const std::string& signalLine) {
  const std::string report = qb::test::ReadTextFile(dumpFile);
  EXPECT_EQ(report.rfind("crash report\n", 0), 0u) << report.substr(0, 200);
  EXPECT_NE(report.find(signalLine), std::string::npos) << signalLine;
  for (const char* part : {"\npid: ", "\naddress: 0x", "\nbacktrace:\n", "\nmemory map:\n", "crash_child"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part;
  }
  EXPECT_GE(report.size(), 4u);
  EXPECT_EQ(report.substr(report.size() - 4), "end\n");
  struct stat st {};
  // lstat does not follow a link, so a link left at the dump's name would fail the regular-file
  // check below.
  ASSERT_EQ(::lstat(dumpFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(CrashDump, KillSegvLeavesAPrivateReportAndNoPostMarkWithoutAPostUrl) {
  qb::test::TempDir dir;
  const std::string dumpFile = dir.File("service.dmp");
  // A link planted at the dump's name is replaced, never followed.
  const std::string victim = dir.File("victim");
  ASSERT_TRUE(qb::test::WriteTextFile(victim, "keep"));
  ASSERT_EQ(::symlink(victim.c_str(), dumpFile.c_str()), 0);

  CrashChild child(dumpFile, "", "wait");
  // A SIGSEGV that came before the handler was installed would end the child with the same signal
  // but leave no report, hence the wait.
  ASSERT_TRUE(child.WaitReady());
  ASSERT_EQ(::kill(child.Pid(), SIGSEGV), 0);
  EXPECT_EQ(child.WaitForEnd(), SIGSEGV);
  ExpectReport(dumpFile, "signal: 11 SIGSEGV");
  // The test itself sends the signal, so the report must name this process as the sender.
  EXPECT_NE(qb::test::ReadTextFile(dumpFile).find("sender pid: " + std::to_string(::getpid()) + "\n"),
            std::string::npos);
  EXPECT_EQ(qb::test::ReadTextFile(victim), "keep");
  EXPECT_FALSE(Exists(dumpFile + ".pending"));
}

TEST(CrashDump, FaultsOverflowsAndAbortsEachLeaveAReportAndEndTheProcessWithTheirSignal) {
  struct Case {
    const char* how;
    int signal;
    const char* line;
  };
  const Case cases[] = {
      {"fault", SIGSEGV, "signal: 11 SIGSEGV"},
      {"overflow", SIGSEGV, "signal: 11 SIGSEGV"},
      {"worker-overflow", SIGSEGV, "signal: 11 SIGSEGV"},
      {"abort", SIGABRT, "signal: 6 SIGABRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    qb::test::TempDir dir;
    const std::string dumpFile = dir.File("crash.dmp");
    // The child brings on these ends by itself, so nothing waits for "ready". The URL matters only
    // by being set: the test looks for the mark and receives no post.
    CrashChild child(dumpFile, "http://127.0.0.1:9/urls/minidump.aspx", c.how);
    EXPECT_EQ(child.WaitForEnd(), c.signal);
    ExpectReport(dumpFile, c.line);
    EXPECT_TRUE(Exists(dumpFile + ".pending")) << "a post URL was set";
  }
}

TEST(CrashDump, TheNextStartPostsAWaitingReportOnceAndKeepsItWhenThePostFails) {
  TestWebPeer peer;
  ASSERT_TRUE(peer.Start());
  const std::string url = peer.BaseUrl() + "/urls/minidump.aspx";
  qb::test::TempDir dir;
  const std::string dumpFile = dir.File("0F1E2D3C.dmp");
  {
    CrashChild child(dumpFile, url, "wait");
    ASSERT_TRUE(child.WaitReady());
    ASSERT_EQ(::kill(child.Pid(), SIGSEGV), 0);
    ASSERT_EQ(child.WaitForEnd(), SIGSEGV);
  }
  ASSERT_TRUE(Exists(dumpFile + ".pending"));
  const std::string report = qb::test::ReadTextFile(dumpFile);

  CCrashDump crashDump;
  crashDump.SetDumpFile(dumpFile);
  crashDump.SetPostUrl(url);
  EXPECT_EQ(crashDump.GetPendingFile(), dumpFile + ".pending");
  peer.SetReply("/urls/minidump.aspx", WebReply::Text(500, "busy"));
  // A refused post hands back the HTTP status, here 500, while a successful post and an empty
  // queue both give 0.
  EXPECT_EQ(crashDump.PostPendingDump(), 500);
  EXPECT_TRUE(Exists(dumpFile + ".pending")) << "a failed post is tried again at the next start";

  peer.SetReply("/urls/minidump.aspx", WebReply::Text(200, "thanks"));
  EXPECT_EQ(crashDump.PostPendingDump(), 0);
  EXPECT_FALSE(Exists(dumpFile + ".pending"));
  EXPECT_TRUE(Exists(dumpFile));
  EXPECT_EQ(crashDump.PostPendingDump(), 0);
  // The last two calls both returned 0, so the request count tells them apart: one for the 500,
  // one for the 200 and none for the third call.
  ASSERT_EQ(peer.Requests().size(), 2u) << "nothing more waits";

  const qb::peer::WebRequest request = peer.Requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/urls/minidump.aspx");
  const std::string boundary = CWebPost::kBoundary;
  EXPECT_NE(request.body.find("name=\"filename\"\r\n\r\n0F1E2D3C.dmp\r\n"), std::string::npos);
  EXPECT_NE(request.body.find("name=\"cmdSend\"\r\n\r\nSend\r\n"), std::string::npos);
  // The match runs from the part's header through the whole report to the closing boundary, so a
  // missing, added or changed byte fails it.
  EXPECT_NE(request.body.find("name=\"filMyFile\"; filename=\"0F1E2D3C.dmp\"\r\n"
                              "Content-type: application/octet-stream;\r\n\r\n" +
                              report + "\r\n--" + boundary + "--\r\n"),
            std::string::npos);
}

TEST(CrashDump, NoPostUrlAtTheCrashMeansNothingIsPostedLater) {
  TestWebPeer peer;
  ASSERT_TRUE(peer.Start());
  qb::test::TempDir dir;
  const std::string dumpFile = dir.File("quiet.dmp");
  {
    CrashChild child(dumpFile, "", "abort");
    ASSERT_EQ(child.WaitForEnd(), SIGABRT);
  }
  CCrashDump crashDump;
  // The default name can be read only before SetDumpFile replaces it: the temp folder, the
  // program's name and ".dmp".
  EXPECT_EQ(crashDump.GetDumpFile(), qb::platform::TempFolder() + qb::platform::ProgramName() + ".dmp");
  crashDump.SetDumpFile(dumpFile);
  // The URL given now comes too late: the crash ran without one and left no mark to post from.
  crashDump.SetPostUrl(peer.BaseUrl() + "/urls/minidump.aspx");
  EXPECT_EQ(crashDump.PostPendingDump(), 0);
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_TRUE(Exists(dumpFile));
}

}  // namespace

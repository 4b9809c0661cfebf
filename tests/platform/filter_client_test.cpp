// The port client of a filter program: its status mapping, loading (a port already served, a
// program started and waited for, one that ends at once, one others could change), the
// unload that ends and reaps the program, and the wake-up of a round trip in flight.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FilterClient.h"
#include "platform/FilterPort.h"
#include "platform/Sync.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace qb::platform;

namespace {

// Each test gets its own folder and port path, so no two tests meet on one port. The path goes
// into the environment as well as into the options, so that a started program and the client can
// name the same port.
class FilterClientTest : public ::testing::Test {
 protected:
  // QB_TEST_PORT_EXIT is cleared here because the test that sets it does not unset it: without
  // this, a later test in the same process would start with it still set.
  void SetUp() override {
    m_portPath = m_dir.File("port/QBTestPort");
    ::setenv("QB_TEST_PORT_PATH", m_portPath.c_str(), 1);
    ::unsetenv("QB_TEST_PORT_EXIT");
  }

  // The expected server is this process's own user, which fits both a port served here and one
  // served by a child started under the same user. A test that wants a mismatch changes serverUid
  // afterwards.
  FilterClientOptions Options(const std::string& program = QB_PORT_PROGRAM) {
    FilterClientOptions options;
    options.portPath = m_portPath;
    options.programPath = program;
    options.serverUid = ::getuid();
    return options;
  }

  // A port served by this process; message runs each request.
  std::unique_ptr<FilterPort> ServeHere(std::function<int32_t()> message = [] { return kStatusSuccess; }) {
    FilterPortCallbacks callbacks;
    // The buffers and the returned length are left alone; only the status that message returns
    // goes back to the client.
    callbacks.message = [message](std::string_view, uint8_t*, uint32_t, uint32_t, uint32_t&) { return message(); };
    callbacks.attach = [](const std::string&) { return kStatusAlreadyAttached; };
    callbacks.list = [] { return std::vector<std::string>{"/a/", "/b"}; };
    auto port = std::make_unique<FilterPort>(m_portPath, ::getuid(), callbacks);
    // An EXPECT, since gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns the port.
    EXPECT_EQ(port->Open(), 0);
    return port;
  }

  // With WNOHANG, waitpid gives 0 while a child still runs and the child's id when it has ended
  // but was not reaped. Only -1 with ECHILD means that there is no child of either kind, so a
  // program that was ended but not waited for fails this check too.
  static bool NoChildLeft() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  }

  qb::test::TempDir m_dir;
  std::string m_portPath;
};

TEST(FilterClientStatus, PortStatusesBecomeTheHresultsTheCallersKnow) {
  struct Case {
    int32_t status;
    uint32_t hresult;
  };
  // The last row has no Win32 code of its own: the status is kept and 0x10000000 is added, so
  // 0xC0000005 becomes 0xD0000005. The rows above it become 0x8007 or 0x801F codes, and success
  // stays 0.
  const Case cases[] = {
      {kStatusSuccess, 0},
      {kStatusNoMoreEntries, 0x80070103},
      {kStatusBufferTooSmall, 0x8007007A},
      {kStatusInvalidParameter, 0x80070057},
      {kStatusDatatypeMisalignment, 0x800703E6},
      {kStatusAlreadyAttached, 0x801F0012},
      {kStatusAccessDenied, 0x80070005},
      {static_cast<int32_t>(0xC0000005u), 0xD0000005},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(FilterClient::HresultFromStatus(c.status)), c.hresult) << std::hex << c.status;
  }
  // The errors of a connection whose other end is gone all become the invalid-handle code, the
  // same result a round trip gives after an unload.
  for (int error : {ECONNRESET, EPIPE, ENOTCONN}) {
    EXPECT_EQ(static_cast<uint32_t>(FilterClient::HresultFromErrno(error)), 0x80070006u) << error;
  }
}

TEST_F(FilterClientTest, LoadStartsTheProgramAndWaitsForItsPortAndUnloadEndsAndReapsIt) {
  FilterClient client(Options());
  ASSERT_EQ(client.Load(), kHrOk);
  EXPECT_EQ(client.Connect(), kHrOk);
  const uint8_t block[48] = {};
  // Starts at 7 so that the 0 expected below shows that the call wrote the length, even though no
  // output buffer was given.
  uint32_t bytes = 7;
  EXPECT_EQ(client.SendMessage(block, sizeof block, nullptr, 0, bytes), kHrOk);
  EXPECT_EQ(bytes, 0u);
  std::vector<std::string> volumes;
  EXPECT_EQ(client.ListVolumes(volumes), kHrOk);
  EXPECT_EQ(volumes, std::vector<std::string>{"/"});
  EXPECT_EQ(client.Unload(), kHrOk);
  EXPECT_TRUE(NoChildLeft());
  EXPECT_FALSE(client.IsConnected());
  // A round trip after the unload finds the filter gone.
  EXPECT_EQ(client.SendMessage(block, sizeof block, nullptr, 0, bytes), kHrInvalidHandle);
}

TEST_F(FilterClientTest, APortAlreadyServedIsRunningAndAnUnloadNeverSignalsThisProcess) {
  auto port = ServeHere();
  // With a program path that does not exist, Load can succeed only by finding the port already
  // served; an attempt to start the program would fail.
  FilterClient client(Options("/nonexistent/program"));
  ASSERT_EQ(client.Load(), kHrAlreadyRunning);
  EXPECT_EQ(client.Attach("/a/"), kHrAlreadyAttached);
  std::vector<std::string> volumes;
  EXPECT_EQ(client.ListVolumes(volumes), kHrOk);
  EXPECT_EQ(volumes, (std::vector<std::string>{"/a/", "/b"}));
  // The server behind this port is the test process itself, so an unload that signalled the port's
  // peer would end the test run here.
  EXPECT_EQ(client.Unload(), kHrOk);
  // Still here, and the port serves the next client.
  FilterClient next(Options("/nonexistent/program"));
  EXPECT_EQ(next.Load(), kHrAlreadyRunning);
}

TEST_F(FilterClientTest, AProgramThatEndsAtOnceFailsTheLoadWithoutWaitingOut) {
  ::setenv("QB_TEST_PORT_EXIT", "1", 1);
  FilterClient client(Options());
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(client.Load(), kHrProcessAborted);
  // The bound shows that Load noticed the end of its child instead of waiting for a port that
  // would not come.
  EXPECT_LT(MonotonicMs() - start, 4000u);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(FilterClientTest, AProgramOthersCouldChangeIsNeverStarted) {
  std::string copy;
  ASSERT_TRUE(ReadFileToString(QB_PORT_PROGRAM, copy));
  const std::string program = m_dir.File("open/port_program");
  ASSERT_TRUE(MakeDirs(m_dir.File("open"), 0755));
  ASSERT_TRUE(qb::test::WriteTextFile(program, copy));
  // The copy's content equals the program that the other tests start, and its folder is 0755. What
  // differs is the write permission for group and others, so the refusal comes from the mode.
  ASSERT_EQ(::chmod(program.c_str(), 0777), 0);
  FilterClient client(Options(program));
  EXPECT_EQ(client.Load(), kHrAccessDenied);
  EXPECT_TRUE(NoChildLeft());
  FilterClient missing(Options(m_dir.File("missing")));
  EXPECT_EQ(missing.Load(), kHrFileNotFound);
}

TEST_F(FilterClientTest, APortServedByAnotherUserIsRefusedAndNothingIsStarted) {
  auto port = ServeHere();
  FilterClientOptions options = Options();
  // One more than the real user id, so the server that answers cannot match. The options still
  // name a program that could be started, and the check for children shows that Load did not turn
  // to it.
  options.serverUid = ::getuid() + 1;
  FilterClient client(options);
  EXPECT_EQ(client.Load(), kHrAccessDenied);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(FilterClientTest, ShutdownWakesARoundTripThatWaits) {
  // Both events are declared before the port: locals are destroyed in reverse order, so the port,
  // whose handler refers to them, goes first.
  Event arrived(true);
  Event release(true);
  auto port = ServeHere([&] {
    arrived.Set();
    release.Wait(10000);
    return kStatusSuccess;
  });
  FilterClient client(Options("/nonexistent/program"));
  ASSERT_EQ(client.Load(), kHrAlreadyRunning);
  // 1 means that the call has not returned yet; the wait below ends when the value changes.
  std::atomic<int32_t> result{1};
  std::thread caller([&] {
    const uint8_t block[48] = {};
    uint32_t bytes = 0;
    result = client.SendMessage(block, sizeof block, nullptr, 0, bytes);
  });
  // The request is with the server, which does not answer.
  ASSERT_TRUE(arrived.Wait(10000));
  client.Shutdown();
  // The handler holds its answer for up to 10000 ms, so a return within 3000 ms comes from
  // Shutdown and not from the server.
  EXPECT_TRUE(qb::test::WaitUntil([&] { return result.load() != 1; }, 3000));
  // Lets the handler finish now, rather than after the rest of its 10 seconds.
  release.Set();
  caller.join();
  EXPECT_EQ(result.load(), kHrInvalidHandle);
}

}  // namespace

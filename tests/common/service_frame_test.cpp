// The service frame: its modes and exit codes against the systemd manager under $QB_ROOT
// (where no systemd is asked) and against a fake manager; the run under the manager with its
// controls and status reports; the console run with keys, end of input and a stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CNTService.h"
#include "platform/Process.h"
#include "platform/SystemdServiceManager.h"
#include "support/FakeServiceManager.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

namespace {

using qb::platform::ServiceStatus;
using qb::test::FakeServiceManager;
using Outcome = qb::platform::ServiceCallResult::Outcome;

// Stands in for a real service: the test sets the result fields before Main runs, and the hooks
// record what the frame calls. The frame may run on another thread than the test, so the recorded
// lists are guarded by the lock and the stop count is atomic. The result fields have no such guard
// and must not change during a run.
class TestService : public CNTService {
 public:
  using CNTService::CNTService;

  // 0 refuses the arguments, and Main then returns 2 without a call to OnStop.
  int OnArgsProcessed(int, char**) override { return argsAccepted; }
  // 0 reports a failed start: Main returns 3, and OnStop is still called once.
  int OnInitialize() override { return initResult; }
  // Records the key in an inner scope, so the lock is free again before the base handler runs. The
  // mutex is not recursive, and a hook reached from there that takes it would otherwise hang.
  int OnConsoleKey(int key) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      keys.push_back(key);
    }
    if (!ownKeys) return CNTService::OnConsoleKey(key);
    // 0 ends the console run and 1 asks for the next key.
    return key == 'x' ? 0 : 1;
  }
  void OnUserControl(uint32_t code) override {
    std::lock_guard<std::mutex> hold(lock);
    userCodes.push_back(code);
  }
  void OnStop() override { ++stops; }
  // Returns a copy made under the lock, so the caller can compare it while the service thread goes
  // on adding keys.
  std::vector<int> Keys() {
    std::lock_guard<std::mutex> hold(lock);
    return keys;
  }
  std::vector<uint32_t> UserCodes() {
    std::lock_guard<std::mutex> hold(lock);
    return userCodes;
  }
  using CNTService::GetServiceArguments;

  int argsAccepted = 1;
  int initResult = 1;
  bool ownKeys = false;
  std::atomic<int> stops{0};

 private:
  std::mutex lock;
  std::vector<int> keys;
  std::vector<uint32_t> userCodes;
};

// Builds the arguments as a program's main gets them: the name first and a null pointer after the
// last, which the count leaves out. {"-install", "a"} gives a count of 3. The pointers lead into
// args, so the name has to be inserted before they are taken, and args has to live until Main
// returns.
int RunMain(CNTService& service, std::vector<std::string> args) {
  args.insert(args.begin(), "QBFrameTest");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return service.Main(static_cast<int>(args.size()), argv.data());
}

std::string ProgramPath() { return qb::platform::ProgramDir() + qb::platform::ProgramName(); }

// The fake and the shared state the test keeps once the frame owns the fake.
struct Fake {
  Fake() : manager(std::make_unique<FakeServiceManager>()), state(manager->Shared()) {}
  // Must stay declared before state: members are initialised in this order, and state is fetched
  // through the manager.
  std::unique_ptr<FakeServiceManager> manager;
  std::shared_ptr<FakeServiceManager::State> state;
};

TEST(ServiceFrame, InstallWritesTheUnitWithEachArgumentQuotedForSystemd) {
  qb::test::TraceCapture trace;
  const std::string unit = qb::platform::SystemdServiceManager::UnitPath("QBFrameTest");
  TestService service("QBFrameTest", "Frame Test Service", "Keeps 100% of the frame tested");
  ASSERT_EQ(RunMain(service, {"-install", "a b", "say \"hi\" 50% $HOME\\x", "line\nbreak"}), 0);

  const std::string text = qb::test::ReadTextFile(unit);
  // The space needs nothing beyond the quotes, while quotes and backslashes get a backslash.
  // Percent and dollar signs are doubled because systemd would expand them as specifiers and
  // variables. The line break becomes \x0a, since a real one would end the unit's line.
  const std::string execStart = "ExecStart=\"" + ProgramPath() +
                                "\" \"a b\" \"say \\\"hi\\\" 50%% $$HOME\\\\x\" \"line\\x0abreak\"\n";
  EXPECT_NE(text.find(execStart), std::string::npos) << text;
  // These agree with the definition checked in InstallHandsTheManagerTheDefinition: 60000 ms is
  // RestartSec=60, the reset time is the 240-second interval, and a burst of 3 allows the first
  // start and two restarts.
  for (const char* line : {"Description=Keeps 100%% of the frame tested\n", "Type=notify\n",
                           "Restart=on-failure\n", "RestartSec=60\n", "StartLimitIntervalSec=240\n",
                           "StartLimitBurst=3\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // The wider mask takes in the setuid, setgid and sticky bits, so they have to be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(trace.Contains("CNTService.Install: Service installed."));

  TestService again("QBFrameTest", "Frame Test Service", "");
  EXPECT_EQ(RunMain(again, {"-install"}), 1);
  EXPECT_TRUE(trace.Contains("Already installed!"));
  // The refused second install has an empty description, so a rewrite would show up as a changed
  // text.
  EXPECT_EQ(qb::test::ReadTextFile(unit), text);

  TestService remover("QBFrameTest", "", "");
  EXPECT_EQ(RunMain(remover, {"-uninstall"}), 0);
  EXPECT_TRUE(trace.Contains("CNTService::UnInstall ok."));
  EXPECT_NE(::access(unit.c_str(), F_OK), 0);
  EXPECT_EQ(RunMain(remover, {"-uninstall"}), 0) << "an absent service is no failure";
}

TEST(ServiceFrame, WithoutAServiceManagerStartStopAndTheServiceRunExitMinusOne) {
  // Under a moved root the machine's systemd is never asked.
  for (const char* mode : {"-start", "-stop"}) {
    TestService service("QBFrameAbsent", "", "");
    EXPECT_EQ(RunMain(service, {mode}), -1) << mode;
  }
  TestService service("QBFrameAbsent", "", "");
  // No arguments at all selects the service run.
  EXPECT_EQ(RunMain(service, {}), -1) << "a service run not started by the manager";
  EXPECT_EQ(service.stops.load(), 0);
}

TEST(ServiceFrame, ManagerAnswersBecomeExitCodes) {
  struct Case {
    const char* mode;
    bool installed;
    bool available;
    Outcome outcome;
    int exitCode;
  };
  // An unavailable manager gives -1 even for an installed service, an absent service gives -3, and
  // a failed call gives -2. The absent service with -uninstall gets -1 here because of the
  // manager; with one that answers, the install test above gets 0.
  const Case cases[] = {
      {"-start", true, true, Outcome::Ok, 0},      {"-start", false, true, Outcome::Ok, -3},
      {"-start", true, true, Outcome::Failed, -2}, {"-start", true, false, Outcome::Ok, -1},
      {"-stop", true, true, Outcome::Ok, 0},       {"-stop", false, true, Outcome::Ok, -3},
      {"-stop", true, true, Outcome::Failed, -2},  {"-stop", true, false, Outcome::Ok, -1},
      {"-install", false, false, Outcome::Ok, -1}, {"-uninstall", false, false, Outcome::Ok, -1},
  };
  for (const Case& c : cases) {
    Fake fake;
    // An empty definition is enough, since the entry itself makes the service count as installed.
    if (c.installed) fake.state->installed["QBFrameFake"] = {};
    fake.state->available = c.available;
    fake.state->startOutcome = fake.state->stopOutcome = c.outcome;
    TestService service("QBFrameFake", "", "", std::move(fake.manager));
    EXPECT_EQ(RunMain(service, {c.mode}), c.exitCode)
        << c.mode << " installed=" << c.installed << " available=" << c.available;
  }
}

TEST(ServiceFrame, InstallHandsTheManagerTheDefinition) {
  Fake fake;
  TestService service("QBFrameFake", "Display", "Description", std::move(fake.manager));
  ASSERT_EQ(RunMain(service, {"-install", "a", "b"}), 0);
  const qb::platform::ServiceDefinition& definition = fake.state->installed.at("QBFrameFake");
  // The mode is left out of the stored command line; only what follows -install is kept for later
  // runs.
  EXPECT_EQ(definition.commandLine, "\"" + ProgramPath() + "\" \"a\" \"b\"");
  EXPECT_EQ(definition.displayName, "Display");
  EXPECT_EQ(definition.description, "Description");
  EXPECT_EQ(definition.startType, 2u);
  ASSERT_EQ(definition.failureActions.size(), 3u);
  // The first two failures restart the service and the third leaves it stopped.
  EXPECT_TRUE(definition.failureActions[0].restart);
  EXPECT_TRUE(definition.failureActions[1].restart);
  EXPECT_FALSE(definition.failureActions[2].restart);
  EXPECT_EQ(definition.failureActions[0].delayMs, 60000u);
  EXPECT_EQ(definition.failureResetSeconds, 240u);
}

TEST(ServiceFrame, RefusedArgumentsEndMainWith2) {
  Fake fake;
  TestService service("QBFrameFake", "", "", std::move(fake.manager));
  service.argsAccepted = 0;
  EXPECT_EQ(RunMain(service, {"-d"}), 2);
  EXPECT_EQ(service.stops.load(), 0);
}

TEST(ServiceFrame, UnderTheManagerControlsReachTheServiceAndEveryReportCarriesTheNextCheckPoint) {
  qb::test::TraceCapture trace;
  Fake fake;
  TestService service("QBFrameFake", "", "", std::move(fake.manager));
  // A start value that Main does not return here, so the later check for 0 proves that the thread
  // stored its result.
  std::atomic<int> exitCode{99};
  // Main blocks until the service stops, so it needs a thread of its own while the test sends
  // controls.
  std::thread main([&] { exitCode = RunMain(service, {}); });
  ASSERT_TRUE(fake.state->WaitForState(qb::platform::kServiceRunning, 10000));
  // Each argument is added with a space before it and quotes around it. The one here is the
  // service's name from the manager, not the QBFrameTest that RunMain passes as the program name.
  EXPECT_EQ(service.GetServiceArguments(), " \"QBFrameFake\"");

  const size_t before = fake.state->Reports().size();
  fake.state->SendControl(200);
  ASSERT_TRUE(fake.state->WaitForDelivery(10000));
  EXPECT_EQ(service.UserCodes(), std::vector<uint32_t>{200});
  EXPECT_EQ(fake.state->Reports().size(), before) << "a user code changes no status";
  EXPECT_TRUE(trace.Contains("CNTService::Service_Ctrl User code 200"));

  fake.state->SendControl(qb::platform::kControlInterrogate);
  ASSERT_TRUE(fake.state->WaitForDelivery(10000));
  EXPECT_EQ(fake.state->Reports().back().state, qb::platform::kServiceRunning);

  fake.state->SendControl(qb::platform::kControlStop);
  main.join();
  EXPECT_EQ(exitCode.load(), 0);
  EXPECT_EQ(service.stops.load(), 1);

  const std::vector<ServiceStatus> reports = fake.state->Reports();
  // Start pending, running, the answer to the interrogation, stop pending and stopped make five.
  ASSERT_GE(reports.size(), 5u);
  EXPECT_EQ(reports[0].state, qb::platform::kServiceStartPending);
  EXPECT_FALSE(reports[0].acceptsStop);
  EXPECT_EQ(reports[1].state, qb::platform::kServiceRunning);
  EXPECT_TRUE(reports[1].acceptsStop);
  bool stopPending = false;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (i > 0) {
      // The numbers rise by exactly one from report to report, across state changes too; where
      // they begin is left open.
      EXPECT_EQ(reports[i].checkPoint, reports[i - 1].checkPoint + 1);
    }
    if (reports[i].state == qb::platform::kServiceStopPending) {
      stopPending = true;
      EXPECT_EQ(reports[i].waitHintMs, 10000);
    }
  }
  // Without this, a run that never reported stop pending would skip the wait hint check and pass.
  EXPECT_TRUE(stopPending);
  EXPECT_EQ(reports.back().state, qb::platform::kServiceStopped);
  EXPECT_TRUE(trace.Contains("CNTService::SetTheServiceStatus: SERVICE_RUNNING"));
}

TEST(ServiceFrame, AFailedInitialisationEndsTheServiceWithANonZeroCode) {
  Fake fake;
  TestService service("QBFrameFake", "", "", std::move(fake.manager));
  service.initResult = 0;
  EXPECT_EQ(RunMain(service, {}), 3);
  EXPECT_EQ(service.stops.load(), 1);
  const std::vector<ServiceStatus> reports = fake.state->Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, qb::platform::kServiceStopped);
  // The manager gets the same code that Main returns. It has to differ from zero because the unit
  // restarts on failure only, and systemd takes a zero exit for a success.
  EXPECT_EQ(reports.back().exitCode, 3);
}

// Standard input from a pipe that holds input; closeAfter ends it.
class ConsoleInput {
 public:
  ConsoleInput(const std::string& input, bool closeAfter) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The duplicate keeps the real standard input open, so the destructor can put it back.
    m_saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    // Written before anything reads the pipe, which works as long as the input fits the pipe's
    // buffer; a larger one would block here.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    m_writer = fds[1];
    // With the writer open, a reader that has used up the input waits; once it is closed, the
    // reader gets the end of input instead.
    if (closeAfter) CloseWriter();
  }
  ~ConsoleInput() {
    CloseWriter();
    ::dup2(m_saved, STDIN_FILENO);
    ::close(m_saved);
  }
  void CloseWriter() {
    if (m_writer >= 0) ::close(m_writer);
    // Marks the writer as closed, so the destructor's second call does not close a descriptor
    // number that may since belong to something else.
    m_writer = -1;
  }

 private:
  int m_saved = -1;
  int m_writer = -1;
};

TEST(ServiceFrame, ConsoleRunHandsEachKeyOnUntilAStopOrTheEndOfInput) {
  struct Case {
    const char* name;
    bool ownKeys;
    std::string input;
    bool closeInput;
    std::vector<int> keys;
    int prompts;
  };
  // The leading 'h' is not in the input: the frame hands it on itself before it reads. Each key
  // that does not stop the run is followed by a prompt. For "abxz" that makes three, after h, a
  // and b; x stops the run, and z is not handed on.
  const Case cases[] = {
      {"any key stops the frame's own handler", false, "qz", false, {'h', 'q'}, 1},
      {"the service's handler stops on x", true, "abxz", false, {'h', 'a', 'b', 'x'}, 3},
      {"end of input stops", true, "ab", true, {'h', 'a', 'b'}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    TestService service("QBFrameFake", "", "", std::move(fake.manager));
    service.ownKeys = c.ownKeys;
    ConsoleInput input(c.input, c.closeInput);
    testing::internal::CaptureStdout();
    const int exitCode = RunMain(service, {"-d"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(service.Keys(), c.keys);
    EXPECT_EQ(service.stops.load(), 1);
    EXPECT_EQ(out.rfind("Service is running, hit Enter to stop.\n", 0), 0u) << out;
    size_t prompts = 0;
    // Each search begins one past the last hit, so a prompt counts once and the loop still moves
    // on.
    for (size_t at = 0; (at = out.find("> ", at)) != std::string::npos; ++at) ++prompts;
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << out;
    EXPECT_TRUE(fake.state->Reports().empty()) << "nothing is reported in the console";
  }
}

TEST(ServiceFrame, ConsoleRunEndsOnAStopFromAnotherThreadAndOnAFailedStart) {
  {
    Fake fake;
    TestService service("QBFrameFake", "", "", std::move(fake.manager));
    service.ownKeys = true;
    // Empty but not closed, so the console gets neither a key nor an end of input, and only Stop
    // can end the run.
    ConsoleInput input("", false);
    testing::internal::CaptureStdout();
    std::atomic<int> exitCode{99};
    std::thread main([&] { exitCode = RunMain(service, {"-d"}); });
    // The frame's own first key shows that the console run has begun, so Stop meets a running
    // service.
    ASSERT_TRUE(qb::test::WaitUntil([&] { return !service.Keys().empty(); }));
    service.Stop();
    main.join();
    // The text is not needed, but the capture has to end before the next one starts, as gtest
    // allows one at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(exitCode.load(), 0);
    EXPECT_EQ(service.Keys(), std::vector<int>{'h'});
  }
  Fake fake;
  TestService service("QBFrameFake", "", "", std::move(fake.manager));
  service.initResult = 0;
  ConsoleInput input("x", false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunMain(service, {"-d"}), 3);
  // A failed start ends before the banner and the first prompt, although a key is waiting.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(service.stops.load(), 1);
}

}  // namespace

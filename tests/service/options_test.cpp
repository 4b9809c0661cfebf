/*
 * Checks the service's command-line options, its test options, the event log texts, the console
 * test keys and the mapping of privilege names to capabilities. The tests that look at trace
 * output share one path: they empty g_lines, install Collect with tbdSetOutputCallback, run the
 * code, take the callback away and then search the lines with Traced. The option tests go through
 * Walk, which feeds an argument list to CServiceOptions::Process and keeps what came of it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/assembly/CBackupClient.h"
#include "client/protocol/ResultCodes.h"
#include "platform/Capabilities.h"
#include "platform/Roots.h"
#include "service/CEvtLogHelper.h"
#include "service/CServiceOptions.h"
#include "service/CTestOptions.h"
#include "service/ConsoleTestKeys.h"
#include "service/SetPrivilege.h"
#include "trace/Trace.h"

namespace {

// Guards g_lines. Collect takes it for each trace line and the mutex is not recursive, so a test
// must not hold it while it runs code that may trace.
std::mutex g_lock;
std::vector<std::string> g_lines;
// The number passed with the line is ignored; Traced looks for the level's name in the text
// instead.
void Collect(int, const char* line) {
  std::lock_guard lock(g_lock);
  g_lines.emplace_back(line);
}

// The options and the viewers carry over from one Run to the next on the same Walk, while debugOut
// is overwritten by each.
struct Walk {
  CServiceOptions options;
  std::vector<std::string> viewers;
  bool debugOut = false;

  void Run(std::vector<const char*> args) {
    // The program name takes the place of argv[0]. args is a copy, so the caller's table stays as
    // it was; no null pointer ends the array, so the count is its only bound.
    args.insert(args.begin(), "QBService");
    debugOut = options.Process(static_cast<int>(args.size()), args.data(),
                               [this](const std::string& c) { viewers.push_back(c); });
  }
};

// Whether a line of the level holds text.
bool Traced(const char* level, const std::string& text) {
  std::lock_guard lock(g_lock);
  for (const std::string& line : g_lines) {
    // Both texts must be in the same line: an error line and a separate line holding the text do
    // not match.
    if (line.find(text) != std::string::npos && line.find(level) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(ServiceOptions, EachOptionSetsItsFieldAndTheLastOneWins) {
  struct Case {
    std::vector<const char*> args;
    int logOff;
    std::string logFile;
    int limit;
    int level;
    // logLevel keeps the number as given, while the effective level falls back to 1 when that is
    // out of range: 7 and -1 both give 1, but 0 and 3 stay.
    int effectiveLevel;
    bool debugOut;
  };
  // A number is read from its leading digits, so "5MB" gives 5 and "two" gives 0, not the default.
  // Giving a log file turns logging on again after -nolog, and a later -nolog keeps the path.
  // Unknown or upper-case options change nothing, nor does the value after them.
  const Case kCases[] = {
      {{}, 0, "", 20, 1, 1, false},
      {{"-loglevel", "7"}, 0, "", 20, 7, 1, false},
      {{"-loglevel", "-1"}, 0, "", 20, -1, 1, false},
      {{"-loglevel", "0"}, 0, "", 20, 0, 0, false},
      {{"-loglevel", "3"}, 0, "", 20, 3, 3, false},
      {{"-loglevel", "two"}, 0, "", 20, 0, 0, false},
      {{"-loglevel"}, 0, "", 20, 1, 1, false},
      {{"-nolog"}, 1, "", 20, 1, 1, false},
      {{"-nolog", "-log"}, 0, "", 20, 1, 1, false},
      {{"-nolog", "-logfile", "/x/a.log"}, 0, "/x/a.log", 20, 1, 1, false},
      {{"-logfile", "/x/a.log", "-nolog"}, 1, "/x/a.log", 20, 1, 1, false},
      {{"-logfile"}, 0, "", 20, 1, 1, false},
      {{"-loglimit", "5"}, 0, "", 5, 1, 1, false},
      {{"-loglimit", "5MB"}, 0, "", 5, 1, 1, false},
      {{"-loglimit"}, 0, "", 20, 1, 1, false},
      {{"-debugout"}, 0, "", 20, 1, 1, true},
      {{"-debugout", "-nodebugout"}, 0, "", 20, 1, 1, false},
      {{"-nodebugout", "-debugout"}, 0, "", 20, 1, 1, true},
      {{"-d", "-install", "-LOGLEVEL", "2", "-stop"}, 0, "", 20, 1, 1, false},
  };
  for (const Case& c : kCases) {
    std::string name;
    for (const char* a : c.args) name += std::string(a) + " ";
    SCOPED_TRACE(name);
    Walk walk;
    walk.Run(c.args);
    EXPECT_EQ(walk.options.logOff, c.logOff);
    EXPECT_EQ(walk.options.logFile, c.logFile);
    EXPECT_EQ(walk.options.logLimitMB, c.limit);
    EXPECT_EQ(walk.options.logLevel, c.level);
    EXPECT_EQ(walk.options.EffectiveLogLevel(), c.effectiveLevel);
    EXPECT_EQ(walk.debugOut, c.debugOut);
  }
}

TEST(ServiceOptions, AMissingValueIsTracedAsAnErrorAndTheWalkGoesOn) {
  const std::pair<const char*, const char*> kCases[] = {
      {"-logfile", "-logfile requires <path> arg"},
      {"-loglimit", "-loglimit requires numeric arg (MB)"},
      {"-loglevel", "-loglevel requires numeric arg"},
      {"-dbgview", "-dbgview requires arg:"},
  };
  for (const auto& [option, message] : kCases) {
    SCOPED_TRACE(option);
    {
      // The lock ends with this block, before the walk, because Collect needs it for the error
      // line.
      std::lock_guard lock(g_lock);
      g_lines.clear();
    }
    tbdSetOutputCallback(Collect);
    Walk walk;
    // The option comes last, so no value follows it. With -nolog before it, logOff staying 1 also
    // shows that a -logfile without a path does not turn logging on.
    walk.Run({"-nolog", option});
    tbdSetOutputCallback(nullptr);
    EXPECT_TRUE(Traced("ERROR", message));
    EXPECT_EQ(walk.options.logOff, 1);
    EXPECT_TRUE(walk.viewers.empty());
  }
}

TEST(ServiceOptions, ASecondWalkKeepsWhatItDoesNotSetButDecidesTheDebuggerOutput) {
  Walk walk;
  walk.Run({"-debugout", "-loglevel", "2", "-dbgview", "viewer --quiet"});
  EXPECT_TRUE(walk.debugOut);
  // An empty walk answers false for the debugger output although the first walk turned it on; the
  // level 2 stays.
  walk.Run({});
  EXPECT_FALSE(walk.debugOut);
  EXPECT_EQ(walk.options.logLevel, 2);
  walk.Run({"-dbgview", "viewer --quiet"});
  // One entry from the first walk and one from the third: the viewer is called for each time it is
  // asked for.
  EXPECT_EQ(walk.viewers, (std::vector<std::string>{"viewer --quiet", "viewer --quiet"}));
}

TEST(ServiceTestOptions, ValuesAreDecimalTextAndTheNoTraceFlagFollowsItsSwitch) {
  // The instance is shared by the whole process, so values set here outlast this test.
  CTestOptions& options = CTestOptions::Instance();
  EXPECT_EQ(options.Get("test.unset", 42), 42);
  options.Set("test.other", -7);
  EXPECT_EQ(options.Get("test.other", 0), -7);
  options.Set(kTestNoTrace, 1);
  EXPECT_EQ(CTestOptions::NoTrace(), 1);
  options.Set(kTestNoTrace, 0);
  EXPECT_EQ(CTestOptions::NoTrace(), 0);
  // A stored 0 counts as set: the default 5 is not used.
  EXPECT_EQ(options.Get(kTestNoTrace, 5), 0);
}

TEST(ServiceEvents, TheTextNamesTheEventIdAndItsInsertionStrings) {
  EXPECT_EQ(CEvtLogHelper::EventText(kEventServiceStarted, nullptr, nullptr, nullptr),
            "event 0x42010001: service started");
  EXPECT_EQ(CEvtLogHelper::EventText(kEventServiceStopped, nullptr, nullptr, nullptr),
            "event 0x42010002: service stopped");
  // The strings end at the first null, so "c" is dropped.
  EXPECT_EQ(CEvtLogHelper::EventText(0x42010003, "a", nullptr, "c"), "event 0x42010003: a");
  EXPECT_EQ(CEvtLogHelper::EventText(kEventServiceStarted, "a", "b", nullptr),
            "event 0x42010001: service started; a; b");
}

TEST(ConsoleTestKeys, EachClientCommandTracesTheClientsAnswerByName) {
  QuilletBackup_Client::CBackupClient client(nullptr);  // no connection: fixed answers
  const std::string dataDir = qb::platform::ProductDataDir();
  const ConsoleTestFiles files = ConsoleTestFiles::In(dataDir);
  EXPECT_EQ(files.listing, dataDir + "ConsoleTest/listing.dat");
  struct Case {
    int key;
    const char* answer;  // nullptr: no answer comes
    std::vector<std::string> lines;
  };
  const std::string noStorage = QuilletBackup_Client::GetResultCodeName(7);
  const Case kCases[] = {
      {'c', nullptr, {"Cancelling current job", "response: "}},
      {'d', nullptr, {"response: " + noStorage}},
      {'s', nullptr, {"failed getting stat: "}},
      {'l', "d", {"failed getting listing: "}},
      {'l', nullptr, {}},
      {'r', nullptr, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.key)));
    EXPECT_TRUE(IsClientTestKey(c.key));
    {
      std::lock_guard lock(g_lock);
      g_lines.clear();
    }
    std::vector<std::string> questions;
    tbdSetOutputCallback(Collect);
    // Returning false stands for no answer: 'l' and 'r' then stop after their first question and
    // trace nothing.
    RunClientTestKey(client, c.key, files, [&](const char* question, std::string& answer) {
      questions.emplace_back(question);
      if (!c.answer) return false;
      answer = c.answer;
      return true;
    });
    tbdSetOutputCallback(nullptr);
    for (const std::string& text : c.lines) EXPECT_TRUE(Traced("INFO", text)) << text;
    // Held to the end of the turn, so it must come after the Traced calls, which take the same
    // lock.
    std::lock_guard lock(g_lock);
    // The exact count shows that no further line was traced.
    EXPECT_EQ(g_lines.size(), c.lines.size());
    std::vector<std::string> asked;
    if (c.key == 'l') asked = {"type? "};
    if (c.key == 'r') asked = {"version (0 == latest)? "};
    EXPECT_EQ(questions, asked);
  }
  for (int key : {'x', 'e', 't', 'h', 'A', '1'}) EXPECT_FALSE(IsClientTestKey(key));
}

TEST(ServicePrivileges, KnownNamesMapToCapabilitiesAndOthersAreRefusedWithTheirTrace) {
  std::thread([] {  // capabilities belong to a thread: this one's go with it
    {
      std::lock_guard lock(g_lock);
      g_lines.clear();
    }
    tbdSetOutputCallback(Collect);
    EXPECT_FALSE(SetPrivilege("SeShutdownPrivilege", true));
    // SysAdmin stands for both capabilities in the checks below, so the test expects a process
    // that may raise both or neither.
    const bool held = qb::platform::HasEffectiveCapability(qb::platform::Capability::SysAdmin);
    EXPECT_EQ(SetPrivilege(kSeLoadDriverPrivilege, true), held);
    // Giving a privilege up succeeds whether or not it was held.
    EXPECT_TRUE(SetPrivilege(kSeBackupPrivilege, false));
    EXPECT_FALSE(qb::platform::HasEffectiveCapability(qb::platform::Capability::DacReadSearch));
    EXPECT_EQ(SetPrivilege(kSeBackupPrivilege, true), held);
    tbdSetOutputCallback(nullptr);
    EXPECT_TRUE(Traced("ERROR", "SetPrivilege:LookupPrivilegeValue error: 22"));
    if (!held) {
      EXPECT_TRUE(Traced("ERROR", "The token does not have the specified privilege."));
    }
  })
      .join();
}

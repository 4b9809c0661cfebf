/*
 * Drives the trace through tbdprintf and checks what reaches the log file, the callback and
 * stderr. The trace settings belong to the whole process and outlive a test, so the fixture gives
 * each test a new log and resets the outputs before and after it. Callback lines gather in one
 * shared list under a lock, while file lines are read back from disk. Tests that change line
 * budgets or the detail category put them back themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "trace/Trace.h"
#include "trace/TraceRefusals.h"

namespace {

// Guards g_cbLines. A test must not hold it while it traces with Collect installed: Collect takes
// the same lock, which is not recursive.
std::mutex g_cbLock;
std::vector<std::string> g_cbLines;

void Collect(int, const char* line) {
  std::lock_guard<std::mutex> hold(g_cbLock);
  g_cbLines.emplace_back(line);
}

// Text after the last CR LF is dropped: "a\r\nb" gives only "a".
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    lines.push_back(text.substr(start, pos - start));
  }
  return lines;
}

class TraceTest : public ::testing::Test {
 protected:
  // The marker line traced here is the first in the new log, after the three-byte BOM, so tests
  // skip three bytes and find their own first line at index 1. The callback is off by then and
  // does not see the marker.
  void SetUp() override {
    m_dir = std::make_unique<qb::test::TempDir>();
    m_log = m_dir->File("QBTest.log");
    tbdSetOutputFile(m_log.c_str(), 0, 0);
    tbdSetOutputCallback(nullptr);
    tbdSetOutputDebugStringLevel(0);
    tbdSetDebugLevel(1);
    // Break any repeat run left by an earlier test.
    tbdprintf(TB_INFO, "---- %s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::lock_guard<std::mutex> hold(g_cbLock);
    g_cbLines.clear();
  }
  // Runs before m_dir is destroyed, so the trace lets go of the log before its folder is removed.
  void TearDown() override {
    tbdSetBuffering(0);
    tbdSetOutputCallback(nullptr);
    tbdSetOutputFile(nullptr, 0, 0);
  }
  std::string LogText() { return qb::test::ReadTextFile(m_log); }

  std::unique_ptr<qb::test::TempDir> m_dir;
  std::string m_log;
};

TEST_F(TraceTest, FileLinesCarryThePrefixBomAndCrLf) {
  int rc = tbdprintf(TB_WARN, "CTest::Run value=%d\n", 42);
  std::string text = LogText();
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  auto lines = SplitCrLf(text.substr(3));
  // The marker from SetUp and the line under test.
  ASSERT_EQ(lines.size(), 2u);
  // The level is padded to five characters, hence the blank after WARN, and the CPU percentage may
  // be negative.
  std::regex prefix(
      R"(^[ 1]\d-[ 1-3]\d-\d{4} [ 12]\d:\d\d:\d\d\.\d{3} WARN \([0-9a-f]{4,}\)\(\d{4,}ms \d{6,}ms -?\d+%\) - CTest::Run value=42$)");
  EXPECT_TRUE(std::regex_match(lines[1], prefix)) << lines[1];
  // The whole line counts the log name and the blank before the date.
  EXPECT_EQ(rc, static_cast<int>(lines[1].size() + std::string("QBTest ").size() + 2));
}

TEST_F(TraceTest, RepeatsCollapseIntoANotice) {
  tbdSetOutputCallback(Collect);
  // The first line is written and the other four are only counted; the different line that follows
  // brings out the notice.
  for (int i = 0; i < 5; ++i) tbdprintf(TB_INFO, "same line\n");
  tbdprintf(TB_INFO, "other line\n");
  auto lines = SplitCrLf(LogText().substr(3));
  // Marker, first line, notice and other line. The callback was installed after the marker and so
  // gets three.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("same line"), std::string::npos);
  EXPECT_EQ(lines[2], "last line repeated 4 times");
  EXPECT_NE(lines[3].find("other line"), std::string::npos);
  std::lock_guard<std::mutex> hold(g_cbLock);
  ASSERT_EQ(g_cbLines.size(), 3u);
  EXPECT_EQ(g_cbLines[0].rfind("QBTest ", 0), 0u) << "callback lines begin with the log name";
  EXPECT_EQ(g_cbLines[1], "last line repeated 4 times\r\n");
}

// Traces once from inside the callback, as a callback that logs what it forwards would.
std::atomic<int> g_nested{0};
// fetch_add returns the old count, so only the first call traces. Without that bound, each nested
// line could call back and trace again without end.
void TraceFromCallback(int level, const char* line) {
  Collect(level, line);
  if (g_nested.fetch_add(1) == 0) tbdprintf(TB_INFO, "nested line from the callback\n");
}

TEST_F(TraceTest, ACallbackThatTracesLeavesTheOuterLineWhole) {
  // Leaves two repeats pending, so the outer line has to bring out a notice as well as itself
  // while the callback traces in between.
  for (int i = 0; i < 3; ++i) tbdprintf(TB_INFO, "same line\n");
  g_nested = 0;
  tbdSetOutputCallback(TraceFromCallback);
  tbdprintf(TB_INFO, "outer line\n");
  tbdSetOutputCallback(nullptr);

  auto lines = SplitCrLf(LogText().substr(3));
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("outer line"), 1);
  EXPECT_EQ(count("nested line from the callback"), 1);
  EXPECT_EQ(count("last line repeated 2 times"), 1);
  std::lock_guard<std::mutex> hold(g_cbLock);
  ASSERT_FALSE(g_cbLines.empty());
  // The match includes the separator and the line end, so an outer line overwritten by the nested
  // one would not count.
  EXPECT_EQ(std::count_if(g_cbLines.begin(), g_cbLines.end(),
                          [](const std::string& l) { return l.find(" - outer line\r\n") != std::string::npos; }),
            1);
}

TEST_F(TraceTest, CategoriesFilterAndName) {
  int cat = tbdRegisterCategory("TestCat");
  // Registering a name again gives the same number, and names are case-sensitive.
  EXPECT_EQ(tbdRegisterCategory("TestCat"), cat);
  EXPECT_NE(tbdRegisterCategory("testcat"), cat);
  EXPECT_STREQ(tbdGetCategoryName(cat), "TestCat");
  EXPECT_STREQ(tbdGetCategoryName(999), "unknown");
  // An unregistered category counts as state 1, which is why the INFO line of category 998 passes
  // below.
  EXPECT_EQ(tbdGetCategoryState(999), 1);

  // State 0 drops even errors, and a dropped line returns 0.
  tbdSetCategoryState(cat, 0);
  EXPECT_EQ(tbdprintf(TbCode(TB_ERROR, cat), "dropped\n"), 0);
  // State 2 drops INFO and lets WARN through.
  tbdSetCategoryState(cat, 2);
  EXPECT_EQ(tbdprintf(TbCode(TB_INFO, cat), "below state\n"), 0);
  EXPECT_GT(tbdprintf(TbCode(TB_WARN, cat), "passes\n"), 0);
  EXPECT_GT(tbdprintf(TbCode(TB_INFO, 998), "unregistered passes\n"), 0);
  std::string text = LogText();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("below state"), std::string::npos);
  EXPECT_NE(text.find("passes"), std::string::npos);
}

TEST_F(TraceTest, DetailLinesAreOffUntilTheirCategoryIsSwitchedOn) {
  const int verbose = tbdVerboseCategory();
  EXPECT_EQ(tbdVerboseCategory(), verbose);
  EXPECT_STREQ(tbdGetCategoryName(verbose), "Verbose");
  EXPECT_EQ(tbdRegisterCategory("Verbose"), verbose);
  // Holds only while tests that switch the category on switch it off again.
  EXPECT_EQ(tbdGetCategoryState(verbose), TB_DISABLED);
  EXPECT_EQ(tbdprintf(TbVerbose(), "detail while off\n"), 0);

  tbdSetCategoryState(verbose, TB_INFO);
  EXPECT_GT(tbdprintf(TbVerbose(), "detail while on\n"), 0);
  tbdSetCategoryState(verbose, TB_DISABLED);
  EXPECT_GT(tbdprintf(TB_INFO, "plain info still passes\n"), 0);
  const std::string text = LogText();
  EXPECT_EQ(text.find("detail while off"), std::string::npos);
  EXPECT_NE(text.find("plain info still passes"), std::string::npos);
  const size_t on = text.find("detail while on");
  ASSERT_NE(on, std::string::npos);
  // Steps back to the start of the line, so that the level is looked for in this line's prefix
  // alone.
  const size_t lineStart = text.rfind('\n', on) + 1;
  EXPECT_NE(text.substr(lineStart, on - lineStart).find(" INFO "), std::string::npos) << "a detail line is INFO";
}

TEST_F(TraceTest, SkipCategoryReachesFileAndCallbackButNotDebugger) {
  tbdSetOutputCallback(Collect);
  tbdSetOutputDebugStringLevel(1);
  ::testing::internal::CaptureStderr();
  tbdprintf(0x10003, "skip line\n");
  tbdprintf(TB_ERROR, "generic line\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("skip line"), std::string::npos);
  // Shows that output to stderr was on, without which the missing skip line would prove nothing.
  EXPECT_NE(err.find("generic line\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("skip line"), std::string::npos);
  std::lock_guard<std::mutex> hold(g_cbLock);
  EXPECT_EQ(g_cbLines.size(), 2u);
}

TEST_F(TraceTest, LongTextAndLineEnds) {
  // With the prefix added, 1990 characters are too many for one line; the text is then replaced by
  // the error notice, not cut.
  std::string big(1990, 'x');
  tbdprintf(TB_INFO, "%s", big.c_str());
  tbdprintf(TB_INFO, "no line end");
  std::string text = LogText();
  EXPECT_NE(text.find("*** varargs print error ***\r\n"), std::string::npos);
  EXPECT_EQ(text.find(big), std::string::npos);
  // The 11 characters are the text itself: no line end is added when the caller gives none.
  EXPECT_EQ(text.substr(text.size() - 11), "no line end");
}

TEST_F(TraceTest, ControlCharactersOfTheTextAreEscapedButItsLineEnd) {
  tbdSetOutputCallback(Collect);
  // Only a line end at the very end of the text stays one, as CR LF; earlier ones become visible
  // escapes, so text cannot forge a second log line. C2 followed by 80 to 9F encodes a control
  // character and has both bytes escaped, while a lone C2 or 85 and ordinary UTF-8 such as C3 A9
  // pass unchanged. The literal before "2J" is split because the hex escape would otherwise take
  // in the digit 2.
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"nl\nERROR fake log line.txt\n", "nl\\nERROR fake log line.txt\r\n"},
      {"esc \x1b[31mred\x1b[0m\n", "esc \\x1b[31mred\\x1b[0m\r\n"},
      {"cr\rtab\tbell\a\x7f\n", "cr\\rtab\\x09bell\\x07\\x7f\r\n"},
      {"c1 \xc2\x9b" "2J\n", "c1 \\xc2\\x9b2J\r\n"},
      {"c2s \xc2\xc2\x85 \x85 \xc2\xa9\xc2\n", "c2s \xc2\\xc2\\x85 \x85 \xc2\xa9\xc2\r\n"},
      {"ends crlf\r\n", "ends crlf\r\n"},
      {"kept \xc3\xa9 \xe2\x82\xac\n", "kept \xc3\xa9 \xe2\x82\xac\r\n"},
      {"no end\r", "no end\\r"},
  };
  for (const auto& c : cases) {
    // The log grows through all cases, so only the bytes past the old size belong to this one.
    const size_t before = LogText().size();
    tbdprintf(TB_INFO, "%s", c.text);
    const std::string added = LogText().substr(before);
    // The first " - " ends the prefix; the text starts three characters on.
    const size_t dash = added.find(" - ");
    ASSERT_NE(dash, std::string::npos) << c.text;
    EXPECT_EQ(added.substr(dash + 3), c.written) << c.text;
    std::lock_guard<std::mutex> hold(g_cbLock);
    EXPECT_TRUE(g_cbLines.back().ends_with(std::string(" - ") + c.written)) << c.text;
  }
  // The last case left its line open.
  tbdprintf(TB_INFO, "\n");
}

TEST_F(TraceTest, AnOwnersLinesPastItsBudgetAreLeftOutAndCountedOnceItsPeriodEnds) {
  // Three lines per period of 300 ms, short enough for the test to see the period end.
  tbdSetOwnerLineBudget(3, 300);
  tbdSetOwnerRefusalBudget(2);
  {
    // Lines traced while this object lives count for uid 4242, until a later owner in the same
    // scope takes over.
    CTbdLineOwner user(4242);
    for (int i = 0; i < 7; ++i) tbdprintf(TB_INFO, "churn %d\n", i);
    // Its refusals have a budget of their own, which the churn did not touch.
    for (int i = 0; i < 3; ++i) {
      // Lives for one pass of the loop and marks the line traced in it as a refusal.
      CTbdRefusalLine refusal;
      tbdprintf(TB_WARN, "refused %d\n", i);
    }
    CTbdLineOwner other(77);
    tbdprintf(TB_INFO, "another user's line\n");
    CTbdLineOwner service(-1);
    tbdprintf(TB_INFO, "the service's own line\n");
  }
  std::string text = LogText();
  EXPECT_NE(text.find("churn 2\r\n"), std::string::npos);
  EXPECT_EQ(text.find("churn 3"), std::string::npos);
  EXPECT_NE(text.find("refused 1\r\n"), std::string::npos);
  EXPECT_EQ(text.find("refused 2"), std::string::npos);
  EXPECT_NE(text.find("another user's line"), std::string::npos);
  EXPECT_NE(text.find("the service's own line"), std::string::npos);
  // The count comes with the first line after the period.
  EXPECT_TRUE(qb::test::WaitUntil([&] {
    // Each poll has to trace, because reading the log alone would never bring the notice out.
    tbdprintf(TB_INFO, "waiting\n");
    return LogText().find("tbdprintf: for uid 4242, 4 lines and 1 refusals were left out of one period\r\n") !=
           std::string::npos;
  }));
  text = LogText();
  // An owner that stayed within its budget gets no notice.
  EXPECT_EQ(text.find("for uid 77"), std::string::npos);
  // The budgets are shared by the whole process, so later tests need the defaults back.
  tbdSetOwnerLineBudget(kTbdDefaultOwnerLinesPerMinute);
  tbdSetOwnerRefusalBudget(kTbdDefaultOwnerRefusalsPerMinute);
}

// Refusals of one path over and over use the budget up, but the first refusal of another path
// in the period is still written; repeats of it are not.
TEST_F(TraceTest, AFloodOfRefusalsOfOnePathCannotKeepAnotherPathsRefusalOut) {
  tbdSetOwnerLineBudget(0, 300);
  tbdSetOwnerRefusalBudget(2);
  {
    CTbdLineOwner user(4343);
    // With a budget of 2, junk has 2 of 5 written and 3 left out. The first refusal of a.txt is
    // written although the budget is gone, its repeat is not, and b.txt has its only one written.
    // The notice therefore counts 3 + 1 = 4.
    struct Row {
      const char* path;
      int times;
      int written;
    } rows[] = {{"/home/u/junk", 5, 2}, {"/home/v/private/a.txt", 2, 1}, {"/home/v/private/b.txt", 1, 1}};
    for (const Row& row : rows) {
      for (int i = 0; i < row.times; ++i) {
        CTbdRefusalLine refusal(row.path);
        tbdprintf(TB_WARN, "refused %s (%d)\n", row.path, i);
      }
    }
    const std::string text = LogText();
    for (const Row& row : rows) {
      size_t count = 0;
      // The " (" closes the path, so a longer path with the same start would not match.
      const std::string line = std::string("refused ") + row.path + " (";
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, static_cast<size_t>(row.written)) << row.path;
    }
  }
  EXPECT_TRUE(qb::test::WaitUntil([&] {
    tbdprintf(TB_INFO, "waiting\n");
    return LogText().find("tbdprintf: for uid 4343, 0 lines and 4 refusals were left out of one period\r\n") !=
           std::string::npos;
  }));
  tbdSetOwnerLineBudget(kTbdDefaultOwnerLinesPerMinute);
  tbdSetOwnerRefusalBudget(kTbdDefaultOwnerRefusalsPerMinute);
}

TEST_F(TraceTest, MultiByteCharactersCountAsOneEach) {
  // 1800 characters of four bytes each: within the line limit though far over 2000 bytes.
  std::string wide;
  // 7200 bytes in all.
  for (int i = 0; i < 1800; ++i) wide += "\xF0\x9F\x98\x80";
  int rc = tbdprintf(TB_INFO, "%s\n", wide.c_str());
  std::string text = LogText();
  EXPECT_NE(text.find(wide + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find("*** varargs print error ***"), std::string::npos);
  // The result counts characters, prefix included; a count of bytes would be above 7200.
  EXPECT_LT(rc, 2000);
  EXPECT_GT(rc, 1800);
}

TEST_F(TraceTest, NoPathClosesTheOpenFileAndStopsFileOutput) {
  tbdSetBuffering(1);
  tbdprintf(TB_INFO, "kept open\n");
  // The links under /proc/self/fd show resolved paths, so the log's path must be resolved before
  // it is compared.
  char* resolved = ::realpath(m_log.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string real = resolved;
  std::free(resolved);
  auto openCount = [&] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      char link[4096];
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      // readlink adds no closing null, so the string is built from len; for a number that is not
      // open it returns -1.
      ssize_t len = ::readlink(self.c_str(), link, sizeof link - 1);
      if (len > 0 && std::string(link, static_cast<size_t>(len)) == real) ++n;
    }
    return n;
  };
  // The flush thread's first close comes 5 s after its start.
  EXPECT_EQ(openCount(), 1) << "the flush thread keeps the log open between lines";
  // The file must be closed when this returns, not at the flush thread's next pass.
  tbdSetOutputFile(nullptr, 0, 0);
  EXPECT_EQ(openCount(), 0);
  // Having no file is not a failure: the line still returns a positive count.
  EXPECT_GT(tbdprintf(TB_INFO, "after the file was switched off\n"), 0);
  EXPECT_EQ(LogText().find("after the file"), std::string::npos);
  EXPECT_NE(LogText().find("kept open"), std::string::npos);
}

TEST_F(TraceTest, RollsAtTheLimitKeepingOneOlderFile) {
  tbdSetOutputFile(m_log.c_str(), 0, 100);
  std::string roll = m_dir->File("QBTest2.log");
  // An older rolled file must be replaced, not appended to or left to block the roll.
  qb::test::WriteTextFile(roll, "stale");
  tbdprintf(TB_INFO, "first line that takes the file past one hundred bytes at once\n");
  EXPECT_NE(qb::test::ReadTextFile(roll).find("first line"), std::string::npos);
  // The roll comes right after the line that passes the limit, and ReadTextFile gives "" for a
  // missing file too.
  EXPECT_EQ(LogText(), "");
  tbdprintf(TB_INFO, "second\n");
  EXPECT_EQ(LogText().substr(0, 3), "\xEF\xBB\xBF");
  // The second line alone stays below 100 bytes, so no further roll replaces the older file.
  EXPECT_NE(qb::test::ReadTextFile(roll).find("first line"), std::string::npos);
}

TEST_F(TraceTest, CloseWithCopyToCopiesTheOpenLog) {
  tbdSetBuffering(1);
  tbdprintf(TB_INFO, "buffered line\n");
  std::string copy = m_dir->File("copy.log");
  // The line may still be in the buffer, so closing has to write it out for the copy to hold it.
  tbdCloseOutputFile(copy.c_str());
  EXPECT_NE(qb::test::ReadTextFile(copy).find("buffered line"), std::string::npos);
  tbdprintf(TB_INFO, "after close\n");
  // Ends buffering so that the line is on disk before the log is read. The line before it had to
  // open the closed log again.
  tbdSetBuffering(0);
  EXPECT_NE(LogText().find("after close"), std::string::npos);
}

TEST_F(TraceTest, CloseWithCopyToCopiesALogThatIsClosedAlready) {
  // Without the flush thread each line closes the file, as the thread's pass does.
  tbdprintf(TB_INFO, "closed line\n");
  std::string copy = m_dir->File("copy.log");
  tbdCloseOutputFile(copy.c_str());
  EXPECT_NE(qb::test::ReadTextFile(copy).find("closed line"), std::string::npos);
}

TEST_F(TraceTest, UnopenableFileReturnsMinusOneAndStillCallsBack) {
  tbdSetOutputCallback(Collect);
  // The folders do not exist and the trace is expected not to make them.
  std::string bad = m_dir->File("missing/dir/x.log");
  tbdSetOutputFile(bad.c_str(), 0, 0);
  EXPECT_EQ(tbdprintf(TB_INFO, "cannot open\n"), -1);
  EXPECT_EQ(tbdGetLastRetval(), -1);
  std::lock_guard<std::mutex> hold(g_cbLock);
  // The callback gets the line once, although the file could not take it.
  EXPECT_EQ(g_cbLines.size(), 1u);
}

TEST_F(TraceTest, ConcurrentWritersNeverTearLines) {
  tbdSetBuffering(1);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The numbers make each text unique, so no lines collapse into a repeat notice and the count
      // can be exact.
      for (int i = 0; i < kLines; ++i) tbdprintf(TB_INFO, "writer %d line %d end\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Buffered lines must reach the disk before the log is read.
  tbdSetBuffering(0);
  auto lines = SplitCrLf(LogText().substr(3));
  // The leading ".*" would also accept two lines run together; the final count of 8 * 300 = 2400
  // catches that.
  std::regex shape(R"(^.* - writer \d+ line \d+ end$)");
  int count = 0;
  // Starts at 1 to pass over the marker from SetUp.
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace

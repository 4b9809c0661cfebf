/*
 * Runs the extension's info provider against a scripted service and checks which emblems reach a
 * file object, when the update completes and how often the file was invalidated. A test scripts a
 * status in fake, makes a file, starts an EmblemUpdate and pumps until it completes. Invalidating
 * a file clears its emblems, so the tests that stall or stop the service ask again before they
 * judge what is shown. The invalidation count of a file adds up over a test: 1 after the service
 * is lost, 2 after it is back.
 */
#include <gtest/gtest.h>

#include "ShellExtHost.h"
#include "common/ipc/BusMsgTypes.h"
#include "tray/uiclient/CQBServiceInterface.h"

using namespace qb::test;

namespace {

class EmblemTest : public ShellExtTest {
 protected:
  void SetUp() override {
    SetUpConnected();
  }
};

struct EmblemCase {
  int32_t status;
  int32_t flags;
  bool folder;
  std::vector<std::string> emblems;
};

TEST_F(EmblemTest, EachStatusGetsItsEmblemUnlessOverlaysAreOff) {
  // Status 2, 1 and 3 each have an emblem and 0 has none. Flag 4 takes the emblem away, also when
  // combined with another flag (4 | 1 is 5), while flag 2 on a folder leaves it in place.
  const EmblemCase cases[] = {
      {2, 0, false, {"quilletbackup-backedup"}}, {1, 0, false, {"quilletbackup-pending"}},
      {3, 0, false, {"quilletbackup-failed"}},   {0, 0, false, {}},
      {2, 4, false, {}},                         {3, 4 | 1, false, {}},
      {2, 0, true, {"quilletbackup-backedup"}},  {1, 2, true, {"quilletbackup-pending"}},
  };
  int n = 0;
  for (const EmblemCase& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::string path = "/home/tester/e" + std::to_string(n++);
    // The service is asked about a folder with a trailing slash, so case 6 is scripted as
    // /home/tester/e6/ although its file object is made without the slash.
    fake.SetStatus(c.folder ? path + "/" : path, StatusScript{c.status, c.flags, 0, true});
    NautilusFileInfo* file = File(path, c.folder);
    EmblemUpdate update(ext->infoProvider, file);
    ASSERT_EQ(update.Started(), NAUTILUS_OPERATION_IN_PROGRESS);
    ASSERT_TRUE(PumpUntil([&] { return update.Completed(); }));
    EXPECT_EQ(update.Result(), NAUTILUS_OPERATION_COMPLETE);
    EXPECT_EQ(update.CompletedHandle(), update.Handle());
    EXPECT_EQ(EmblemsOf(file), c.emblems);
    // The closure may be released a little after the completion call, so this waits rather than
    // checking at once.
    EXPECT_TRUE(PumpUntil([&] { return !update.ClosureHeld(); })) << "the closure is let go after completion";
  }
  // Eight cases must make eight questions; asking once per emblem kind would make 24.
  EXPECT_EQ(fake.Count(MSG_GET_FILE_STATUS), std::size(cases)) << "one question per item for all three emblems";
}

TEST_F(EmblemTest, TheUpdateReturnsBeforeTheServiceAnswers) {
  fake.SetStatus("/home/tester/slow", StatusScript{2, 0, 400, true});
  NautilusFileInfo* file = File("/home/tester/slow");
  EmblemUpdate update(ext->infoProvider, file);
  ASSERT_EQ(update.Started(), NAUTILUS_OPERATION_IN_PROGRESS);
  // Nothing has been pumped since the start and the answer is scripted 400 ms late, so neither a
  // completion nor an emblem can be there yet.
  EXPECT_FALSE(update.Completed());
  EXPECT_TRUE(EmblemsOf(file).empty());
  ASSERT_TRUE(PumpUntil([&] { return update.Completed(); }));
  EXPECT_EQ(EmblemsOf(file), std::vector<std::string>{"quilletbackup-backedup"});
}

TEST_F(EmblemTest, ACancelledUpdateGetsNothingAndIsLetGo) {
  fake.SetStatus("/home/tester/cancelled", StatusScript{2, 0, 200, true});
  fake.SetStatus("/home/tester/after", StatusScript{1, 0, 0, true});
  NautilusFileInfo* cancelled = File("/home/tester/cancelled");
  NautilusFileInfo* after = File("/home/tester/after");
  EmblemUpdate first(ext->infoProvider, cancelled);
  ASSERT_EQ(first.Started(), NAUTILUS_OPERATION_IN_PROGRESS);
  ASSERT_TRUE(first.ClosureHeld());
  EXPECT_GT(G_OBJECT(cancelled)->ref_count, 1u) << "the file is held while the update runs";
  first.Cancel();
  EXPECT_FALSE(first.ClosureHeld());
  // A count of exactly 1 shows that cancelling dropped what the update held on the file, at once
  // and without pumping.
  EXPECT_EQ(G_OBJECT(cancelled)->ref_count, 1u);

  // Queries are answered in order: once the later one completed, the cancelled one is done.
  EmblemUpdate second(ext->infoProvider, after);
  ASSERT_TRUE(PumpUntil([&] { return second.Completed(); }));
  EXPECT_EQ(first.Completions(), 0);
  EXPECT_TRUE(EmblemsOf(cancelled).empty());
  EXPECT_EQ(EmblemsOf(after), std::vector<std::string>{"quilletbackup-pending"});
}

TEST_F(EmblemTest, AStalledServiceCostsOneWaitThenAnswersAtOnce) {
  fake.SetDefaultStatus(StatusScript{2, 0, 0, true});
  fake.Stall(true);
  NautilusFileInfo* first = File("/home/tester/stalled1");
  EmblemUpdate update1(ext->infoProvider, first);
  ASSERT_EQ(update1.Started(), NAUTILUS_OPERATION_IN_PROGRESS);
  // The question has reached the service by now, so the missing completion below cannot come from
  // a question that was not sent.
  ASSERT_TRUE(fake.WaitFor(MSG_GET_FILE_STATUS));
  EXPECT_FALSE(update1.Completed()) << "the main context never waits for the service";
  ASSERT_TRUE(PumpUntil([&] { return update1.Completed(); }));
  EXPECT_TRUE(EmblemsOf(first).empty());

  NautilusFileInfo* second = File("/home/tester/stalled2");
  EmblemUpdate update2(ext->infoProvider, second);
  // The first timeout has marked the service as not connected. The second update must complete
  // without a question of its own, which is why the count below stays at 1.
  ASSERT_TRUE(PumpUntil([&] { return update2.Completed(); }, 1000));
  EXPECT_TRUE(EmblemsOf(second).empty());
  EXPECT_EQ(fake.Count(MSG_GET_FILE_STATUS), 1u) << "not connected: answered without asking";
}

// The emblem of one file, asked anew.
std::vector<std::string> AskEmblems(LoadedExtension& ext, NautilusFileInfo* file) {
  // The ASSERT macros of GoogleTest need a function returning void. A timeout here is recorded as
  // a failure and the emblems present are still returned.
  EmblemUpdate update(ext.infoProvider, file);
  EXPECT_TRUE(PumpUntil([&] { return update.Completed(); }));
  return EmblemsOf(file);
}

// The parameter is true for a stalled service and false for a stopped one.
class EmblemsWithoutService : public EmblemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EmblemsWithoutService, GoWhenTheServiceStopsOrStallsAndComeBackWithIt) {
  const bool stall = GetParam();
  const std::vector<std::string> backedUp = {"quilletbackup-backedup"};
  fake.SetDefaultStatus(StatusScript{2, 0, 0, true});
  NautilusFileInfo* file = File("/home/tester/kept.txt");
  NautilusFileInfo* folder = File("/home/tester/docs", true);
  // Both items must show an emblem first, or finding none later would prove nothing.
  ASSERT_EQ(AskEmblems(*ext, file), backedUp);
  ASSERT_EQ(AskEmblems(*ext, folder), backedUp);

  // The file manager is made to ask again, and no emblem shows while nothing answers.
  if (stall) {
    fake.Stall(true);
    EXPECT_TRUE(AskEmblems(*ext, File("/home/tester/other.txt")).empty()) << "the question that times out";
  } else {
    fake.Stop();
  }
  ASSERT_TRUE(PumpUntil([&] { return InvalidationsOf(file) == 1 && InvalidationsOf(folder) == 1; }));
  // The invalidation itself emptied the list, so only a new question shows that no emblem is given
  // while the service is away.
  EXPECT_TRUE(AskEmblems(*ext, file).empty());
  EXPECT_TRUE(AskEmblems(*ext, folder).empty());
  // The stalled run ends here; coming back is checked below for the stopped service, which has to
  // be started again.
  if (stall) return;

  // Welcomed again: asked again, the emblems are back.
  ASSERT_TRUE(fake.Start());
  ASSERT_TRUE(PumpUntil([&] { return InvalidationsOf(file) == 2 && InvalidationsOf(folder) == 2; }, 30000));
  EXPECT_EQ(AskEmblems(*ext, file), backedUp);
  EXPECT_EQ(AskEmblems(*ext, folder), backedUp);
}

// The generator turns the parameter into the last part of the test name, so the runs are listed as
// Stopped and Stalled instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Emblems, EmblemsWithoutService, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Stalled" : "Stopped"; });

// A service stopped (as by SIGSTOP) while a folder is open, with nothing asked meanwhile: the
// emblems go, and once it goes on they come back without the file manager being told to.
TEST_F(EmblemTest, AStallTakesTheEmblemsOfAnOpenFolderAndTheyComeBackAfterIt) {
  const std::vector<std::string> backedUp = {"quilletbackup-backedup"};
  fake.SetDefaultStatus(StatusScript{2, 0, 0, true});
  NautilusFileInfo* file = File("/home/tester/open/kept.txt");
  NautilusFileInfo* folder = File("/home/tester/open", true);
  ASSERT_EQ(AskEmblems(*ext, file), backedUp);
  ASSERT_EQ(AskEmblems(*ext, folder), backedUp);

  fake.Stall(true);
  ASSERT_TRUE(PumpUntil([&] { return InvalidationsOf(file) == 1 && InvalidationsOf(folder) == 1; }, 20000))
      << "the emblems stayed through the stall";
  EXPECT_TRUE(AskEmblems(*ext, file).empty());
  EXPECT_TRUE(AskEmblems(*ext, folder).empty());

  fake.Resume();
  ASSERT_TRUE(PumpUntil([&] { return InvalidationsOf(file) == 2 && InvalidationsOf(folder) == 2; }, 20000))
      << "the emblems did not come back by themselves";
  EXPECT_EQ(AskEmblems(*ext, file), backedUp);
  EXPECT_EQ(AskEmblems(*ext, folder), backedUp);
}

// An answer that comes after its question timed out is dropped, but it shows the service is
// there: the file is asked again and gets its emblem.
TEST_F(EmblemTest, AFileWhoseAnswerCameTooLateIsAskedAgain) {
  const std::string path = "/home/tester/late.txt";
  // The answer is due one second after the extension has given up on the question.
  fake.SetStatus(path, StatusScript{2, 0, kFileStatusWaitMs + 1000, true});
  NautilusFileInfo* late = File(path);
  EXPECT_TRUE(AskEmblems(*ext, late).empty()) << "not answered in time";

  ASSERT_TRUE(PumpUntil([&] { return InvalidationsOf(late) == 1; }, 20000)) << "the file was not asked again";
  // The delay must go before the file is asked again, or the second question would time out like
  // the first.
  fake.SetStatus(path, StatusScript{2, 0, 0, true});
  EXPECT_EQ(AskEmblems(*ext, late), std::vector<std::string>{"quilletbackup-backedup"});
}

TEST_F(EmblemTest, AnItemWithoutALocalPathIsCompleteAtOnce) {
  NautilusFileInfo* remote = NewTestFileForUri("sftp://example.invalid/x");
  // This object was not made through the fixture's File, so it is put on the fixture's list by
  // hand.
  files.push_back(remote);
  EmblemUpdate update(ext->infoProvider, remote);
  // Completion is the return value itself; nothing is pumped, and the count below shows that no
  // question was sent.
  EXPECT_EQ(update.Started(), NAUTILUS_OPERATION_COMPLETE);
  EXPECT_TRUE(EmblemsOf(remote).empty());
  EXPECT_EQ(fake.Count(MSG_GET_FILE_STATUS), 0u);
}

}  // namespace

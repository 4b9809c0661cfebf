// What the disk scanner's walks look for when files with more than one name are written under
// one of them, outside the backup folders or in them, decided on real hard links under the test's root with a clock of the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/CLinkedNameFinder.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

namespace {

using Asked = CLinkedNameFinder::Asked;
using Paths = std::vector<std::string>;

class LinkedNameFinder : public ::testing::Test {
 protected:
  void SetUp() override {
    m_inside = m_dir.File("inside");
    m_outside = m_dir.File("outside");
    ASSERT_EQ(::mkdir(m_inside.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(m_outside.c_str(), 0700), 0);
  }
  // A file with a name in each folder (inside empty: two names outside).
  void Linked(const std::string& inside, const std::string& outside) {
    const std::string first = inside.empty() ? m_outside + "/" + outside + ".first" : m_inside + "/" + inside;
    ASSERT_TRUE(qb::test::WriteTextFile(first, "text\n"));
    ASSERT_EQ(::link(first.c_str(), (m_outside + "/" + outside).c_str()), 0);
  }

  qb::test::TempDir m_dir;
  std::string m_inside;
  std::string m_outside;
  uint64_t m_nowMs = 1000;
  CLinkedNameFinder m_finder{[this] { return m_nowMs; }};
};

TEST_F(LinkedNameFinder, AWalkFindsTheNameAndTheNextWriteNeedsNone) {
  Linked("a.doc", "a.doc");
  const std::string outside = m_outside + "/a.doc";
  EXPECT_EQ(m_finder.Ask(outside), Asked::kFirst);
  EXPECT_EQ(m_finder.Ask(outside), Asked::kAlready) << "a stream of writes is asked once";
  EXPECT_TRUE(m_finder.HasAsked());

  CLinkedNameFinder::Taken taken = m_finder.TakeRequests(0, false);
  EXPECT_EQ(taken.known, Paths{});
  EXPECT_EQ(taken.volumes, Paths{outside});
  EXPECT_FALSE(m_finder.HasAsked());
  EXPECT_TRUE(m_finder.LooksForAny());

  ASSERT_TRUE(qb::test::WriteTextFile(m_inside + "/other.doc", "other\n"));
  EXPECT_FALSE(m_finder.TakeFound(m_inside + "/other.doc"));
  EXPECT_TRUE(m_finder.TakeFound(m_inside + "/a.doc"));
  EXPECT_FALSE(m_finder.LooksForAny());
  m_finder.WalksEnded(1);
  m_finder.NoteMissed();

  EXPECT_EQ(m_finder.Ask(outside), Asked::kFirst);
  taken = m_finder.TakeRequests(1, false);
  EXPECT_EQ(taken.known, Paths{m_inside + "/a.doc"}) << "the name found is kept";
  EXPECT_EQ(taken.volumes, Paths{});
}

TEST_F(LinkedNameFinder, AFileNotFoundRestsUntilTheFoldersChange) {
  qb::test::TraceCapture trace;
  Linked("", "b.doc");
  const std::string outside = m_outside + "/b.doc";
  // A first walk of the file system, for another file, ends and finds nothing.
  Linked("", "c.doc");
  m_finder.Ask(m_outside + "/c.doc");
  EXPECT_EQ(m_finder.TakeRequests(0, false).volumes, Paths{m_outside + "/c.doc"});
  m_finder.WalksEnded(1);
  m_finder.NoteMissed();

  // Asked for within the rest after that walk: left to the next round.
  m_nowMs += 5000;
  m_finder.Ask(outside);
  EXPECT_EQ(m_finder.TakeRequests(1, false).volumes, Paths{});
  EXPECT_TRUE(trace.Contains("b.doc was written under another name; its file system was walked for such files 5 s ago, "
                             "so it is looked for in the next round, in at most 15 s"))
      << trace.Text();
  EXPECT_FALSE(m_finder.DeferredDue());
  m_nowMs += CLinkedNameFinder::kWalkRestMs;
  EXPECT_TRUE(m_finder.DeferredDue());
  EXPECT_EQ(m_finder.TakeRequests(1, false).volumes, Paths{outside});
  m_finder.WalksEnded(2);
  m_finder.NoteMissed();

  // Not found by that walk: passed over for the round, until something in the folders changes.
  m_nowMs += CLinkedNameFinder::kWalkRestMs;
  m_finder.Ask(outside);
  EXPECT_EQ(m_finder.TakeRequests(2, false).volumes, Paths{});
  ASSERT_TRUE(qb::test::WriteTextFile(m_inside + "/new.doc", "new\n"));
  m_finder.NoteChangeInFolders(m_inside + "/new.doc");
  m_finder.Ask(outside);
  EXPECT_EQ(m_finder.TakeRequests(2, false).volumes, Paths{outside});
}

// A file with three names in the folders, written under one: a walk gives each of the other two
// (and ends only once both are found), not the written one; a write under another of them then
// needs no walk, its two other names being known.
TEST_F(LinkedNameFinder, AWriteInTheFoldersGivesEachOtherNameButTheWrittenOne) {
  const std::string a = m_inside + "/a.doc";
  const std::string b = m_inside + "/b.doc";
  const std::string c = m_inside + "/c.doc";
  ASSERT_TRUE(qb::test::WriteTextFile(a, "text\n"));
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), c.c_str()), 0);

  EXPECT_EQ(m_finder.Ask(a), Asked::kFirst);
  CLinkedNameFinder::Taken taken = m_finder.TakeRequests(0, false);
  EXPECT_EQ(taken.known, Paths{});
  EXPECT_EQ(taken.volumes, Paths{a});
  EXPECT_FALSE(m_finder.TakeFound(a)) << "the name written";
  EXPECT_TRUE(m_finder.TakeFound(b));
  EXPECT_TRUE(m_finder.LooksForAny()) << "one other name is still to be found";
  EXPECT_FALSE(m_finder.TakeFound(b)) << "a name is given once";
  EXPECT_TRUE(m_finder.TakeFound(c));
  EXPECT_FALSE(m_finder.LooksForAny());
  m_finder.WalksEnded(1);
  m_finder.NoteMissed();

  m_finder.Ask(b);
  taken = m_finder.TakeRequests(1, false);
  std::sort(taken.known.begin(), taken.known.end());
  EXPECT_EQ(taken.known, (Paths{a, c}));
  EXPECT_EQ(taken.volumes, Paths{});

  // One name gone: the other is given; a file left with one name has none to give.
  ASSERT_EQ(::unlink(c.c_str()), 0);
  m_finder.Ask(a);
  EXPECT_EQ(m_finder.TakeRequests(1, false).known, Paths{b});
  ASSERT_EQ(::unlink(b.c_str()), 0);
  m_finder.Ask(a);
  taken = m_finder.TakeRequests(1, false);
  EXPECT_EQ(taken.known, Paths{});
  EXPECT_EQ(taken.volumes, Paths{});
}

}  // namespace

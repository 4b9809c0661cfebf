// The lazy-write cache (slots 1 to 39) and the flagged-write ring (slots 1 to 79).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "FakeFilterSystem.h"
#include "driver/CSmrContexts.h"

using namespace qb::driver;

namespace {

// A context that tells when its last reference went.
struct TrackedContext : SmrContext {
  // The set is the fixture's and must outlive the context, since the destructor writes into it.
  explicit TrackedContext(std::set<uint64_t>& released) : m_released(released) {}
  // Records the stream number, not the object: two contexts of one stream leave a single entry.
  ~TrackedContext() override { m_released.insert(FsContext); }
  std::set<uint64_t>& m_released;
};

class WriteAttribution : public ::testing::Test {
 protected:
  WriteAttribution()
      : m_manager(std::make_unique<qb::test::FakeFilterSystem>()), m_contexts(m_manager, m_settings, m_dbg) {
    m_dbg.SetSink([this](const std::string& line) { m_lines += line; });
  }

  // The caller gets the context with its first reference. The tests pass that reference on to
  // AddSmrToLazyWriteCache() and do not release it themselves.
  SmrContext* New(uint64_t stream) {
    auto* context = new TrackedContext(m_released);
    context->FsContext = stream;
    return context;
  }

  // Declared before m_contexts and so destroyed after it: a context let go during teardown still
  // finds the set.
  std::set<uint64_t> m_released;
  std::string m_lines;
  qb::platform::FilterManager m_manager;
  MonitorSettings m_settings;
  CDbgOut m_dbg;
  CSmrContexts m_contexts;
};

TEST_F(WriteAttribution, TheCacheHoldsThirtyNineStreamsAndTheFirstOfOneStream) {
  for (uint64_t stream = 1; stream <= 39; ++stream) m_contexts.AddSmrToLazyWriteCache(New(stream));
  EXPECT_TRUE(m_released.empty());
  m_contexts.AddSmrToLazyWriteCache(New(40));  // evicts slot 1, the first stream
  EXPECT_EQ(m_released, std::set<uint64_t>{1});
  EXPECT_EQ(m_contexts.GetLazyWriteSmr(1), nullptr);

  // A second close of a cached stream keeps the first context.
  SmrContext* first = m_contexts.GetLazyWriteSmr(2);
  ASSERT_NE(first, nullptr);
  // The lookup above emptied the slot and handed its reference to the test, so the context has to
  // go back in before a duplicate can meet it.
  m_contexts.AddSmrToLazyWriteCache(first);
  SmrContext* duplicate = New(2);
  m_contexts.AddSmrToLazyWriteCache(duplicate);
  // Both contexts carry stream 2, so this shows only that one of them went; the pointer comparison
  // below shows that the first one stayed.
  EXPECT_TRUE(m_released.count(2));
  SmrContext* taken = m_contexts.GetLazyWriteSmr(2);
  EXPECT_EQ(taken, first);
  EXPECT_EQ(m_contexts.GetLazyWriteSmr(2), nullptr);  // taking empties the slot
  // Taking the context made its reference the test's own to release.
  m_contexts.ReleaseSmrContext(taken);
}

TEST_F(WriteAttribution, ACachedStreamLeavesWhenItsLastMappingCloses) {
  m_contexts.AddSmrToLazyWriteCache(New(5));
  m_contexts.FlagWriteOnFsContext(5);
  m_contexts.RemoveFsContextFromCache(5, true);  // still mapped: the context stays
  // The write flag goes even while the stream is still mapped; the mapping only keeps the context.
  EXPECT_FALSE(m_contexts.WasWriteSeenOnFile(5));
  EXPECT_TRUE(m_released.empty());
  m_contexts.RemoveFsContextFromCache(5, false);
  EXPECT_EQ(m_released, std::set<uint64_t>{5});
}

TEST_F(WriteAttribution, TheRingUsesSlotsOneToSeventyNineAndAStreamPushedOutIsStillSeenOnce) {
  for (uint64_t stream = 1; stream <= 79; ++stream) m_contexts.FlagWriteOnFsContext(stream);
  m_contexts.FlagWriteOnFsContext(79);  // already flagged: no new slot
  m_contexts.FlagWriteOnFsContext(80);  // overwrites slot 1
  m_contexts.FlagWriteOnFsContext(1);   // still flagged beyond the ring: no new slot
  EXPECT_NE(m_lines.find("FlagWriteOnFsContext() DROPPING FsContext=1"), std::string::npos);
  // Stream 80 pushed out stream 1. Had the repeated 79 or 1 taken a slot as well, stream 2 would
  // have been the next one dropped.
  EXPECT_EQ(m_lines.find("FlagWriteOnFsContext() DROPPING FsContext=2"), std::string::npos);
  for (uint64_t stream = 1; stream <= 80; ++stream) {
    EXPECT_TRUE(m_contexts.WasWriteSeenOnFile(stream)) << stream;
    // The first query clears the flag, also for stream 1, which is no longer in the ring.
    EXPECT_FALSE(m_contexts.WasWriteSeenOnFile(stream)) << stream;
  }
}

TEST_F(WriteAttribution, NothingIsCachedWhileTheCacheIsBeingEmptied) {
  m_contexts.AddSmrToLazyWriteCache(New(7));
  m_contexts.CleanupLazyWriteCache();
  EXPECT_EQ(m_released, std::set<uint64_t>{7});
  // While the count is above zero, an added context is released at once instead of cached; back at
  // zero, stream 9 is cached again.
  m_settings.ShutdownCount.fetch_add(1);
  m_contexts.AddSmrToLazyWriteCache(New(8));
  EXPECT_TRUE(m_released.count(8));
  EXPECT_NE(m_lines.find("###QBMonitor: AddSmrToLazyWriteCache() NOT ADDING - SHUTDOWN DETECTED"), std::string::npos);
  m_settings.ShutdownCount.fetch_sub(1);
  m_contexts.AddSmrToLazyWriteCache(New(9));
  EXPECT_FALSE(m_released.count(9));
  m_contexts.CleanupLazyWriteCache();
  EXPECT_TRUE(m_released.count(9));
}

}  // namespace

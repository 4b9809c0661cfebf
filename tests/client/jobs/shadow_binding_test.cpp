// The backup job's binding to the snapshot libraries: choosing and loading a build, its
// codes, the process-wide busy flag and the library's lines in the service log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "client/jobs/CShadowCopyHelper.h"
#include "platform/File.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/TraceLines.h"
#include "trace/Trace.h"

namespace {

using QuilletBackup_Client::CShadowCopyHelper;
using qb::test::TraceLines;

// Library folder, major version and trace sink are set through static calls and outlive a test, so
// SetUp puts all of them back before each one. A test may therefore change the folder or version
// without restoring it.
class ShadowBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceLines::Clear();
    tbdSetOutputCallback(&TraceLines::Collect);
    CShadowCopyHelper::SetLibraryFolder(QB_SNAPLIB_DIR);
    CShadowCopyHelper::SetMajorVersion(0);
  }
  // Detaches the collector so that trace output after the test no longer reaches TraceLines.
  void TearDown() override { tbdSetOutputCallback(nullptr); }

  // A new folder holding only the given file under the name of the newer build (a new
  // folder each time, since a path once loaded stays loaded).
  std::string FolderWith(const std::string& library) {
    const std::string folder = m_dir.File(std::to_string(++m_folders));
    std::string data;
    EXPECT_TRUE(qb::platform::MakeDirs(folder, 0755));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // method returns a string.
    EXPECT_TRUE(qb::platform::ReadFileToString(library, data)) << library;
    EXPECT_TRUE(qb::platform::WriteFileAtomic(folder + "/libSnapLib6.so", data, 0755));
    return folder;
  }

  qb::test::TempDir m_dir;
  int m_folders = 0;
};

// One run of the parameterised test: the major version to set, and the text its trace must then
// contain.
struct BuildCase {
  int major;
  const char* loading;
  const char* className;
};
// gtest finds this overload by argument-dependent lookup and uses it in failure messages;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << "major " << c.major; }

class ShadowBindingBuilds : public ShadowBinding, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(ShadowBindingBuilds, LoadsTheBuildAndItsLinesReachTheServiceLog) {
  qb::test::LoopMount mount;
  std::string reason = mount.Mount("ext4");
  // Mount gives an empty string on success and the reason otherwise, so a machine that cannot
  // mount skips the test instead of failing it.
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string file = mount.Path() + "/letter.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(file, "dear"));
  CShadowCopyHelper::SetMajorVersion(GetParam().major);

  // Held by pointer so that the test can destroy it at a chosen moment and still look at the busy
  // flag and the trace afterwards.
  auto helper = std::make_unique<CShadowCopyHelper>();
  ASSERT_EQ(0, helper->CreateShadowCopy(file)) << TraceLines::All();
  EXPECT_TRUE(CShadowCopyHelper::IsBusy());
  const std::string shadow = helper->GetShadowPath();
  // The source changes only after the copy was made, so reading "dear" below shows that the shadow
  // kept the earlier content.
  ASSERT_TRUE(qb::test::WriteTextFile(file, "changed"));
  EXPECT_EQ("dear", qb::test::ReadTextFile(shadow));
  EXPECT_TRUE(TraceLines::Contains(GetParam().loading));
  EXPECT_TRUE(TraceLines::Contains("DLL Loaded SUCCESS - Getting Proc Addresses..."));
  EXPECT_TRUE(TraceLines::Contains(std::string(GetParam().className) +
                                   "::CreateShadowCopy() origPath=" + file))
      << TraceLines::All();

  // The test never calls ReleaseShadowCopy itself; destroying the helper has to release the copy,
  // remove the shadow path and clear the flag.
  helper.reset();
  EXPECT_FALSE(CShadowCopyHelper::IsBusy());
  struct stat st {};
  EXPECT_NE(0, ::lstat(shadow.c_str(), &st));
  EXPECT_TRUE(TraceLines::Contains("CShadowCopyHelper::ReleaseShadowCopy() calling ReleaseHelper() "));
  EXPECT_TRUE(TraceLines::Contains(std::string(GetParam().className) + "::Cleanup() DONE."));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ShadowBindingBuilds,
    ::testing::Values(
        BuildCase{0, "CShadowCopyHelper::CreateShadowCopy() OS=Vista Loading DLL...",
                  "CVistaShadowCopyHelper"},
        BuildCase{5, "CShadowCopyHelper::CreateShadowCopy() OS=XP Loading DLL...",
                  "CXPShadowCopyHelper"}),
    [](const auto& info) { return info.param.major == 5 ? "Forced5" : "Probed6"; });

TEST_F(ShadowBinding, OnlyTheRecordThatSetTheBusyFlagClearsIt) {
  CShadowCopyHelper::SetLibraryFolder(m_dir.Path());  // empty: every load fails
  auto first = std::make_unique<CShadowCopyHelper>();
  EXPECT_EQ(QuilletBackup_Client::kShadowCopyLoadFailed, first->CreateShadowCopy("/a"));
  // A failed load still leaves the flag set; it is held until the helper that set it is destroyed.
  EXPECT_TRUE(CShadowCopyHelper::IsBusy());

  auto second = std::make_unique<CShadowCopyHelper>();
  EXPECT_EQ(QuilletBackup_Client::kShadowCopyBusy, second->CreateShadowCopy("/a"));
  // The holder itself is also refused on a second call.
  EXPECT_EQ(QuilletBackup_Client::kShadowCopyBusy, first->CreateShadowCopy("/a"));
  second.reset();
  EXPECT_TRUE(CShadowCopyHelper::IsBusy());

  first.reset();
  EXPECT_FALSE(CShadowCopyHelper::IsBusy());
  // Getting the load error here rather than the busy code proves that a new helper can try again
  // after the holder is gone.
  CShadowCopyHelper third;
  EXPECT_EQ(QuilletBackup_Client::kShadowCopyLoadFailed, third.CreateShadowCopy("/a"));
}

TEST_F(ShadowBinding, MissingLibraryIsTracedWithTheErrorAndPath) {
  CShadowCopyHelper::SetLibraryFolder(m_dir.Path());
  {
    CShadowCopyHelper helper;
    EXPECT_EQ(QuilletBackup_Client::kShadowCopyLoadFailed, helper.CreateShadowCopy("/a"));
    EXPECT_EQ("", helper.GetShadowPath());
  }
  // On Linux error 2 is ENOENT. With major version 0 the file looked for is libSnapLib6.so.
  EXPECT_TRUE(TraceLines::Contains("CShadowCopyHelper::CreateShadowCopy() ERROR DLL Load OS err=2 path=" +
                                   m_dir.Path() + "/libSnapLib6.so"))
      << TraceLines::All();
  EXPECT_FALSE(CShadowCopyHelper::IsBusy());
}

TEST_F(ShadowBinding, UnknownVersionLoadsNothing) {
  CShadowCopyHelper::SetMajorVersion(10);
  {
    CShadowCopyHelper helper;
    EXPECT_EQ(QuilletBackup_Client::kShadowCopyUnknownOs, helper.CreateShadowCopy("/a"));
  }
  // Both builds' messages contain this text, so one check rules out either load.
  EXPECT_FALSE(TraceLines::Contains("Loading DLL"));
  EXPECT_FALSE(CShadowCopyHelper::IsBusy());
}

TEST_F(ShadowBinding, BrokenLibrariesGiveTheirCodes) {
  struct Case {
    const char* library;
    int code;
    const char* trace;
  };
  for (const Case& c :
       {Case{QB_FAKE_SNAPLIB_NO_RELEASE, QuilletBackup_Client::kShadowCopyNoExports,
             "CShadowCopyHelper::CreateShadowCopy() ERROR GetProcAddress()"},
        Case{QB_FAKE_SNAPLIB_NO_HELPER, QuilletBackup_Client::kShadowCopyNoHelper,
             "CShadowCopyHelper::CreateShadowCopy() ERROR GetHelper"}}) {
    SCOPED_TRACE(c.library);
    // Without this, a line left by the previous case could satisfy the check below.
    TraceLines::Clear();
    CShadowCopyHelper::SetLibraryFolder(FolderWith(c.library));
    CShadowCopyHelper helper;
    EXPECT_EQ(c.code, helper.CreateShadowCopy("/a"));
    EXPECT_TRUE(TraceLines::Contains(c.trace));
    // Release returns 0 even though no copy was made, but does not clear the flag. The helper's
    // destruction at the end of each pass does, so the second case gets its own code instead of
    // the busy one.
    EXPECT_EQ(0, helper.ReleaseShadowCopy());
    EXPECT_TRUE(CShadowCopyHelper::IsBusy());
  }
  EXPECT_FALSE(CShadowCopyHelper::IsBusy());
}

TEST_F(ShadowBinding, LibraryThatOthersCanChangeIsNotLoaded) {
  // The macro is joined without a separator, so its value must end in a slash.
  std::string folder = FolderWith(std::string(QB_SNAPLIB_DIR) + "libSnapLib6.so");
  // FolderWith wrote the file as 0755; 0757 adds just the write bit for others, so that bit alone
  // causes the refusal.
  ASSERT_TRUE(qb::platform::SetFileMode(folder + "/libSnapLib6.so", 0757));
  CShadowCopyHelper helper;
  // Set after the helper is constructed: the folder counts when CreateShadowCopy runs.
  CShadowCopyHelper::SetLibraryFolder(folder);
  EXPECT_EQ(QuilletBackup_Client::kShadowCopyLoadFailed, helper.CreateShadowCopy("/a"));
  // Error 1 is EPERM on Linux, which tells a refused library from a missing one (2).
  EXPECT_TRUE(TraceLines::Contains("ERROR DLL Load OS err=1 path=")) << TraceLines::All();
}

}  // namespace

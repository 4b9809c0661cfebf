// The built QBService against the test peer with files at the file system's limits: a name of
// 255 bytes and a path of PATH_MAX - 1 bytes. Each keeps its signature like any other file,
// so a change to it goes up as a delta, also to a peer that lists only what a server must.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ServiceProgram.h"
#include "platform/File.h"

namespace {

class ServiceLongNames : public qb::test::ServiceProgramAnswersTest {};

TEST_P(ServiceLongNames, AFileAtTheNameOrPathLimitGoesUpAsADeltaWhenItChanges) {
  // Folders of 200-byte names, then a file name that fills the path up.
  constexpr size_t kLongest = PATH_MAX - 1;
  std::string deep = Sample();
  while (deep.size() + 201 + 1 + 10 <= kLongest) deep += "/" + std::string(200, 'd');
  ASSERT_TRUE(qb::platform::MakeDirs(deep, 0755));
  const std::string deepFile = deep + "/" + std::string(kLongest - deep.size() - 1, 'f');
  const std::string longName = Sample() + "/" + std::string(NAME_MAX, 'n');
  ASSERT_EQ(deepFile.size(), kLongest);

  const std::string first = Data(200000, 7);
  const std::string second = first.substr(0, 120000) + "a change in the middle" + first.substr(120000);
  for (const std::string& path : {longName, deepFile}) ASSERT_TRUE(qb::test::WriteTextFile(path, first));
  ASSERT_TRUE(StartService()) << m_program.Output();
  for (const std::string& path : {longName, deepFile}) {
    ASSERT_TRUE(WaitForVersions(path, 1)) << "the first backup did not arrive: " << path.size();
  }
  for (const std::string& path : {longName, deepFile}) {
    SCOPED_TRACE(path.size());
    ASSERT_TRUE(qb::test::WriteTextFile(path, second));
    ASSERT_EQ(Ask({"12", "s:" + path}).exitCode, 0);
    ASSERT_TRUE(WaitForVersions(path, 2)) << "the second backup did not arrive";
    const auto versions = m_program.peers.storage->Versions(path);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_FALSE(versions[0].isFull) << "the change went up whole";
    EXPECT_TRUE(versions[0].data == second);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ServiceLongNames, ::testing::Bool(), qb::test::PeerAnswerName);

}  // namespace

// The built QBService against the test peer with files at the file system's limits: a name of
// 255 bytes and a path of PATH_MAX - 1 bytes. Each keeps its signature like any other file,
// so a change to it goes up as a delta, also to a peer that lists only what a server must.
// A file whose path the protocol cannot carry fails alone: the status report lists it in a
// line cut to fit, and the connection goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "ServiceProgram.h"
#include "client/comm/CStreamBase.h"
#include "common/CLineText.h"
#include "platform/File.h"
#include "support/WaitUntil.h"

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

class ServiceLongPath : public qb::test::ServiceProgramTest {};

// The report sent at each entry to the storage server lists the failed file; as it stands
// its line is longer than the wire carries. The report goes out with the line cut, and the
// connection stays: listings are answered and a file that takes a while to upload is stored.
TEST_F(ServiceLongPath, AFileWhosePathDoesNotFitTheProtocolKeepsTheReportAndTheConnection) {
  using Brellix_CppComm::kMaxWireString;
  constexpr size_t kLongest = PATH_MAX - 1;
  constexpr int kWaitMs = 90000;
  std::string longPath = Sample() + "/percent";
  while (longPath.size() + 201 + 1 + 200 <= kLongest) longPath += "/" + std::string(200, 'd');
  // Each "%25" goes out as "%2525".
  std::string name;
  for (int i = 0; i < 50; ++i) name += "%25";
  name += std::string(kLongest - longPath.size() - 1 - name.size(), 'n');
  ASSERT_TRUE(qb::platform::MakeDirs(longPath, 0755));
  longPath += "/" + name;
  ASSERT_EQ(longPath.size(), kLongest);
  ASSERT_GT(CLineText::Encode(longPath).size(), kMaxWireString);
  ASSERT_TRUE(qb::test::WriteTextFile(longPath, "does not fit\n"));
  ASSERT_TRUE(StartService()) << m_program.Output();
  std::string errors;
  ASSERT_TRUE(qb::test::WaitUntil(
      [&] {
        return qb::platform::ReadFileToString(DataDir() + "BackupErrors.log", errors) &&
               errors.find(CLineText::Encode(longPath)) != std::string::npos;
      },
      kWaitMs))
      << "the file was not listed as failed";

  // A new authorisation enters the storage server again, and the entry sends the report.
  ASSERT_EQ(m_program.Ask({"44", "s:-"}, "the-secret\n").exitCode, 0);
  std::string line;
  const bool reported = qb::test::WaitUntil(
      [&] {
        for (const qb::peer::PeerBag& bag : m_program.peers.storage->Bags()) {
          const auto list = bag.find("FileErrorList");
          if (list == bag.end() || list->second.list.empty()) continue;
          line = list->second.list.front();
          return true;
        }
        return false;
      },
      kWaitMs);
  ASSERT_TRUE(reported) << "no report listed the failed file\n" << m_program.LogLines("failed write type");
  EXPECT_LE(line.size(), kMaxWireString);
  EXPECT_NE(line.find(Brellix_CppComm::kWireCutMark), std::string::npos) << line.substr(0, 100);
  // The line keeps its start and its codes.
  EXPECT_EQ(line.find(Sample()), line.find('|') + 1) << line.substr(0, 100);
  EXPECT_TRUE(line.ends_with("|" + std::to_string(ENAMETOOLONG) + "\n")) << line.substr(line.size() - 40);

  qb::test::PipeReply listing;
  EXPECT_TRUE(qb::test::WaitUntil(
      [&] {
        listing = Ask({"13", "i:0"});
        return listing.exitCode == 0 && listing.First().size() == 3 && !listing.First()[2].empty();
      },
      kWaitMs))
      << "no listing was answered: " << listing.errors;
  const std::string big = Sample() + "/big.bin";
  const std::string data = Data(5 << 20, 79);
  ASSERT_TRUE(qb::test::WriteTextFile(big, data));
  ASSERT_EQ(Ask({"12", "s:" + big}).exitCode, 0);
  ASSERT_TRUE(m_program.WaitForVersions(big, 1, kWaitMs)) << "the 5 MB file was not stored";
  EXPECT_TRUE(m_program.peers.storage->Versions(big)[0].data == data);
  EXPECT_EQ(m_program.LogLines("failed write type"), "");
  EXPECT_EQ(m_program.LogLines("cannot be written"), "");
}

}  // namespace

// The built QBService against a storage server that ends after it answered a file's
// FinishTransfer and before it stored the file: the service asks about the file on its next
// connection and sends it again, and never shows it as backed up before the server holds it.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ServiceProgram.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;

namespace {

constexpr int kWaitMs = 120000;

struct EndCase {
  const char* name;
  size_t chunks;  // 32 KiB chunks of the file: a small file's job runs beside the others
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class ServiceServerEnd : public qb::test::ServiceProgramTest, public ::testing::WithParamInterface<EndCase> {
 protected:
  void TearDown() override { m_program.peers.storage->SetBeforeFinish(nullptr); }
  // The catalogue's status of path as the pipe answers it (2: backed up), or -1.
  int Status(const std::string& path) {
    const qb::test::PipeReply reply = Ask({"6", "i:1", "s:" + path});
    return reply.exitCode == 0 && reply.First().size() == 5 ? std::stoi(reply.First()[3]) : -1;
  }
};

TEST_P(ServiceServerEnd, AFileTheServerNeverStoredIsAskedAboutAndSentAgain) {
  qb::peer::TestStorage& storage = *m_program.peers.storage;
  ASSERT_TRUE(StartService()) << m_program.Output();
  const std::string path = Sample() + "/lost.bin";
  storage.DropAfterFinishOf(path);
  // What the service shows of the file each time the server is about to answer its finish.
  std::mutex lock;
  std::vector<int> shown;
  storage.SetBeforeFinish([&](const std::string& finished) {
    if (finished != path) return;
    const int status = Status(path);
    std::lock_guard<std::mutex> hold(lock);
    shown.push_back(status);
  });
  const std::string data = Data(GetParam().chunks * 32768 + 5, 7);
  ASSERT_TRUE(qb::test::WriteTextFile(path, data));

  ASSERT_TRUE(WaitUntil([&] { return !storage.Versions(path).empty() || Status(path) == 2; }, kWaitMs));
  ASSERT_FALSE(storage.Versions(path).empty()) << "shown as backed up while the server holds nothing\n"
                                               << m_program.LogLines("lost.bin");
  ASSERT_TRUE(WaitUntil([&] { return Status(path) == 2; }, kWaitMs)) << m_program.LogLines("lost.bin");
  const auto versions = storage.Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_TRUE(versions[0].data == data);
  EXPECT_FALSE(m_program.LogLines("the server does not hold this version: it is sent again").empty());
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_GE(shown.size(), 2u) << "the dropped finish and the one that stored it";
  for (const int status : shown) EXPECT_NE(2, status) << "shown as backed up before the server stored it";
}

INSTANTIATE_TEST_SUITE_P(EachJob, ServiceServerEnd,
                         ::testing::Values(EndCase{"SmallFile", 3}, EndCase{"File", 10}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace

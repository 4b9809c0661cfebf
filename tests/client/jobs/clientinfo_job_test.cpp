// The client-information job end to end against the test peer: a deflated, whole upload of
// its own type that carries the CRC-32 of what it sent, ahead of every backup; a transfer the
// server forgets ends it, and a restart of the service aborts it.
#include <gtest/gtest.h>

#include <string>

#include "JobFixture.h"
#include "client/jobs/CRemoteClientInfoJob.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::TestStorage;
using qb::test::ClientEvents;

// Reads the first four bytes, lowest first: 01 02 00 00 gives 0x0201, or 513. A shorter string
// leaves the missing high bytes zero. The cast to uint8_t keeps a byte of 0x80 or more from being
// sign-extended over the rest.
uint32_t LittleEndian(const std::string& bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) value |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  return value;
}

// Bytes that deflate cannot shrink, so that an upload keeps their size.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // A state of zero would stay zero through the three xor-shifts and fill the string with zero
  // bytes, which deflate shrinks to almost nothing. The seeds used here, 12 and 13, both start
  // from a non-zero state.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class ClientInfoJob : public qb::test::JobFixture {
 protected:
  ClientEvents::Job RunClientInfo(const std::string& path) {
    // Counted before the upload is queued: a job that finished quickly could otherwise be in the
    // count already, and the wait would look past it.
    const size_t done = m_events->Completed().size();
    GUID id{};
    m_client.UploadClientInfo(id, path, 0);
    EXPECT_NE(GUID{}, id);
    return WaitForJob(done, path);
  }
};

TEST_F(ClientInfoJob, TheUploadIsDeflatedWholeAndCarriesTheCrcOfWhatWasSent) {
  ASSERT_TRUE(StartAndReachBackingUp());
  // The odd 7 bytes keep the source from being a whole number of chunks.
  const std::string data = qb::test::MakeData(3 * kUploadChunkSize + 7, 11);
  const std::string path = WriteFile("folders.txt", data);
  const ClientEvents::Job job = RunClientInfo(path);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(rcOk, job.code);
  EXPECT_EQ(jtClientInfo, job.type);

  const auto starts = Sent(qb::peer::kStartTransfer);
  ASSERT_EQ(1u, starts.size());
  // numbers: type, offset, size, attributes, last write, version, scheme, compression,
  // bytes to send, full, 0, data hash type, length, source hash type, length
  EXPECT_EQ(jtClientInfo, starts[0].numbers.at(0));
  EXPECT_EQ(1, starts[0].numbers.at(7));
  EXPECT_EQ(1, starts[0].numbers.at(9));
  EXPECT_EQ(kHashTypeCrc32, starts[0].numbers.at(11));
  EXPECT_EQ(kHashTypeCrc32, starts[0].numbers.at(13)) << "a source hash type with its four bytes";
  EXPECT_EQ(4, starts[0].numbers.at(14));
  const auto finish = Sent(qb::peer::kFinishTransfer);
  ASSERT_EQ(1u, finish.size());
  ASSERT_EQ(4u, finish[0].item.size());
  // The chunks joined in order are the deflated stream, so the CRC checked below is over the bytes
  // sent, not over the file's own.
  std::string sent;
  for (const auto& chunk : Sent(qb::peer::kTransferChunk)) sent += chunk.item;
  EXPECT_EQ(qb::test::Crc(sent), LittleEndian(finish[0].item));
  // The start message carries the same CRC as the finish message, so the whole stream has to be
  // summed before its first chunk goes out.
  EXPECT_EQ(LittleEndian(starts[0].strings.at(5)), LittleEndian(finish[0].item));

  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(1, versions[0].compression);
  EXPECT_TRUE(versions[0].isFull);
  EXPECT_LT(versions[0].storedSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(data, versions[0].data);
  EXPECT_FALSE(SigCache().HasSig(path));
  EXPECT_EQ(data, qb::test::ReadTextFile(path));
  EXPECT_TRUE(TempFolderEmpty());
}

// All four jobs are queued before the client is started, so the information job, queued last,
// competes with waiting backups. Only the first place is checked; the backups may finish in any
// order.
TEST_F(ClientInfoJob, ItRunsAheadOfBackupsQueuedBeforeIt) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(WriteFile("backup" + std::to_string(i), qb::test::MakeData(2 * kUploadChunkSize, 20 + i)));
    GUID id{};
    m_client.BackupThisFile(id, paths.back(), 0, 1, 0, 0);
  }
  const std::string info = WriteFile("info.txt", "client information");
  GUID id{};
  m_client.UploadClientInfo(id, info, 0);
  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(4, 30000));
  const auto done = m_events->Completed();
  EXPECT_EQ(info, done[0].path);
  for (const auto& job : done) EXPECT_EQ(jrCompletedOk, job.result) << job.path;
}

TEST_F(ClientInfoJob, ATransferTheServerForgetsEndsTheJobInsteadOfStartingAgain) {
  ASSERT_TRUE(StartAndReachBackingUp());
  // Noise keeps its size when deflated, so there are still chunks to send when the error reply
  // comes.
  const std::string path = WriteFile("log.txt", Noise(3 * kUploadChunkSize, 12));
  m_storage->SetReplyResult(qb::peer::kTransferChunk, rcUnknownTransfer, -1, 1);
  const ClientEvents::Job job = RunClientInfo(path);
  EXPECT_EQ(jrFailed, job.result);
  EXPECT_EQ(rcInternal, job.code);
  // A second start message would mean that the job had begun the transfer again.
  EXPECT_EQ(1u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_TRUE(m_storage->Versions(path).empty());
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(ClientInfoJob, ARestartOfTheServiceAbortsIt) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("catalogue.dat", Noise(4 * kUploadChunkSize, 13));
  m_storage->SetFault(qb::peer::kTransferChunk, TestStorage::Fault::Stall, 0, 1);
  GUID id{};
  m_client.UploadClientInfo(id, path, 0);
  // A second chunk proves that the transfer is under way when the service restarts; data that
  // deflated into one chunk would never reach this count.
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kTransferChunk, 2, 20000));
  RestartClient();
  // Position 0 means that the file begins with this text; a missing entry gives npos and fails.
  EXPECT_EQ(0u, ActiveJobFile().find("clientinfo 10\r\n"));

  ASSERT_TRUE(StartAndReachBackingUp());
  // Nothing is queued after the restart, so the one completion awaited is that of the interrupted
  // job.
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrAborted, m_events->Completed()[0].result);
  const auto finish = Sent(qb::peer::kFinishTransfer);
  ASSERT_EQ(1u, finish.size());
  EXPECT_EQ(1, finish[0].numbers.at(0));
  EXPECT_TRUE(m_storage->Versions(path).empty());
  EXPECT_TRUE(TempFolderEmpty());
}

}  // namespace

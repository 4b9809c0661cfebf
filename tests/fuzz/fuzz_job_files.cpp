// A job queue's folder after a restart: the input holds "job.queue", "active.job" and one job
// file, cut at "\n--\n". The queue must load whatever the files hold, and never allocate by a
// number it read. One queue serves the run: each input empties its folder, writes its files
// and loads them.
#include <filesystem>

#include "FuzzSupport.h"
#include "client/jobs/CJobQueue.h"
#include "client/jobs/CTestJob.h"

using QuilletBackup_Client::CBackupJob;
using QuilletBackup_Client::CJobQueue;
using QuilletBackup_Client::kPriorityLevels;

namespace {
// The job file's name; "job.queue" lists it when the input says so.
constexpr char kJobId[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = qb::fuzz::Root() + "/jobq";
  static qb::test::CTestFactory factory;
  static CJobQueue* queue = [] {
    auto* made = new CJobQueue(folder, kPriorityLevels, nullptr, "active");
    made->SetStorage(&factory);
    return made;
  }();
  qb::fuzz::Root();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(entry.path(), ec);
  const std::vector<std::string_view> parts = qb::fuzz::Parts(qb::fuzz::View(data, size));
  const char* names[] = {"job.queue", "active.job", kJobId};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    qb::fuzz::WriteInput(std::string("jobq/") + names[i], parts[i]);
  }
  queue->Load();
  queue->ForEach([](CBackupJob* job) {
    if (job->GetPriority() < 0 || job->GetPriority() >= kPriorityLevels) __builtin_trap();
  });
  queue->Clear();
  // The test jobs log their re-attachment; the log would grow by every input.
  qb::test::CTestJobLog::Get().Reset();
  return 0;
}

// A job queue's folder after a restart: the input holds "job.queue", "active.job" and one job
// file, cut at "\n--\n". The queue must load whatever the files hold, and never allocate by a
// number it read.
#include <filesystem>

#include "FuzzSupport.h"
#include "client/jobs/CJobQueue.h"
#include "client/jobs/CTestJob.h"

namespace {
// The job file's name; "job.queue" lists it when the input says so.
constexpr char kJobId[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = qb::fuzz::Root() + "/jobq";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  qb::platform::MakeDirs(folder, 0700);
  const std::vector<std::string_view> parts = qb::fuzz::Parts(qb::fuzz::View(data, size));
  const char* names[] = {"job.queue", "active.job", kJobId};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    qb::fuzz::WriteInput(std::string("jobq/") + names[i], parts[i]);
  }
  qb::test::CTestFactory factory;
  QuilletBackup_Client::CJobQueue queue(folder, QuilletBackup_Client::kPriorityLevels, nullptr, "active");
  queue.SetStorage(&factory);
  queue.Load();
  queue.ForEach([](QuilletBackup_Client::CBackupJob* job) {
    if (job->GetPriority() < 0 || job->GetPriority() >= QuilletBackup_Client::kPriorityLevels) __builtin_trap();
  });
  queue.Clear();
  return 0;
}

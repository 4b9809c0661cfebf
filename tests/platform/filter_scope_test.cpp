// The filter manager on fanotify, as root, on a loop-mounted ext4 with a scope: the events of
// a folder outside it stop coming from the kernel once one of them was dropped, while what
// must still be seen is: a write through another name of a file in the scope, a folder moved
// into the scope, and everything once the scope changes. A cut by a path is reported at once,
// and what its process holds is looked through at a bounded cost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FanotifyFilterSystem.h"
#include "platform/File.h"
#include "platform/FilterManager.h"
#include "platform/FilterPortEnvelope.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace qb::platform;
using qb::test::WaitUntil;

namespace {

constexpr int kWaitMs = 10000;

class FilterScope : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify marks need root";
    utsname name{};
    int major = 0;
    int minor = 0;
    if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2 || major < 6) {
      GTEST_SKIP() << "the kernel (" << name.release << ") has no ignore marks for folders";
    }
    m_image = std::make_unique<qb::test::LoopMount>(m_dir.Path());
    const std::string why = m_image->Mount("ext4");
    if (!why.empty()) GTEST_SKIP() << why;
    m_in = m_image->Path() + "/in/";
    m_out = m_image->Path() + "/out/";
    ASSERT_TRUE(MakeDirs(m_in, 0755) && MakeDirs(m_out, 0755));

    auto system = std::make_unique<FanotifyFilterSystem>();
    m_system = system.get();
    m_manager = std::make_unique<FilterManager>(std::move(system));
    FilterRegistration registration;
    for (FilterMajor major : {FilterMajor::kCreate, FilterMajor::kWrite, FilterMajor::kSetInformation}) {
      registration.operations.push_back({major, nullptr, [this, major](FilterCallbackData& data, uintptr_t) {
                                           FilterFileName name = m_manager->GetFileName(data);
                                           std::lock_guard<std::mutex> hold(m_lock);
                                           m_seen.emplace_back(major, name ? *name : std::string());
                                         }});
    }
    ASSERT_EQ(m_manager->RegisterFilter(std::move(registration)), 0);
    ASSERT_EQ(m_manager->AttachVolume(m_image->Path()), kStatusSuccess);
    m_manager->SetScope({m_in});
    ASSERT_EQ(m_manager->StartFiltering(), 0);
  }
  void TearDown() override {
    if (m_manager) {
      EXPECT_TRUE(m_manager->UnregisterFilter());
    }
    m_manager.reset();
    m_image.reset();
  }

  // Whether an operation of major on path reached the callbacks within the wait.
  bool Seen(FilterMajor major, const std::string& path) {
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(m_lock);
          for (const auto& [m, name] : m_seen) {
            if (m == major && name == path) return true;
          }
          return false;
        },
        kWaitMs);
  }
  // Runs a shell command: the filter manager leaves out the events of its own process.
  static bool Shell(const std::string& command) {
    std::string output;
    return qb::test::RunProgram({"/bin/sh", "-c", command}, output) == 0;
  }
  static bool Write(const std::string& path, const std::string& text) {
    return Shell("printf '" + text + "' > '" + path + "'");
  }
  // Writes a file in the scope and waits for its creation: every event before it was taken.
  void Sentinel() {
    const std::string path = m_in + "sentinel" + std::to_string(++m_sentinels);
    ASSERT_TRUE(Write(path, "after"));
    ASSERT_TRUE(Seen(FilterMajor::kCreate, path)) << path << Dump();
  }

  // Events that reach the manager while 200 files are written in the folder left out, with
  // the sentinel's own after them.
  uint64_t EventsOfWritesLeftOut(const std::string& prefix) {
    const uint64_t before = m_manager->EventsDelivered();
    EXPECT_TRUE(Shell("cd '" + m_out + "' && for i in $(seq 200); do echo more > " + prefix + "$i.log; done"));
    Sentinel();
    return m_manager->EventsDelivered() - before;
  }

  std::string Dump() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string all;
    for (const auto& [m, name] : m_seen) all += "\n" + std::to_string(static_cast<int>(m)) + " " + name;
    return all;
  }

  qb::test::TempDir m_dir;
  std::unique_ptr<qb::test::LoopMount> m_image;
  std::string m_in;
  std::string m_out;
  std::unique_ptr<FilterManager> m_manager;
  FanotifyFilterSystem* m_system = nullptr;  // m_manager's
  std::mutex m_lock;
  std::vector<std::pair<FilterMajor, std::string>> m_seen;  // guarded by m_lock
  int m_sentinels = 0;
};

TEST_F(FilterScope, AFolderOutsideTheScopeIsLeftOutByTheKernelAfterItsFirstEvent) {
  // Held open, the folder stays in the kernel's memory, and so does its mark.
  const FileHandle held = OpenFile(m_out, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(held.IsOpen());
  ASSERT_TRUE(Write(m_out + "first.log", "first"));
  Sentinel();
  // The two sentinels' own events and a few queued before the folder was left out.
  EXPECT_LT(EventsOfWritesLeftOut("f"), 20u) << "writes outside the scope still reach the monitor";
}

// The folder's mark goes when the kernel lets the folder's memory go (here, all of it): the next
// event from it shows that, and the folder is left out again at once, not seconds later.
TEST_F(FilterScope, AFolderWhoseMarkWentWithItsMemoryIsLeftOutAgainAtItsNextEvent) {
  ASSERT_TRUE(Write(m_out + "first.log", "first"));
  Sentinel();
  // Written back first: a folder with changes not yet on the disk stays in memory.
  ASSERT_TRUE(Shell("sync -f '" + m_out + "'"));
  if (!Shell("echo 2 > /proc/sys/vm/drop_caches")) GTEST_SKIP() << "the kernel's caches cannot be dropped here";
  ASSERT_TRUE(Write(m_out + "after.log", "the first event since"));
  Sentinel();
  const FileHandle held = OpenFile(m_out, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(held.IsOpen());
  EXPECT_LT(EventsOfWritesLeftOut("f"), 20u) << "the folder was not left out again";
}

// Mounts of other file systems come and go (removable disks, containers, other programs), each
// between two writes in the folder: none of them can show it under a new name, so it stays
// left out, and so do the writes after them.
TEST_F(FilterScope, MountsOfOtherFileSystemsLeaveTheFolderOut) {
  const FileHandle held = OpenFile(m_out, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(held.IsOpen());
  const std::string other = m_dir.Path() + "/other";
  ASSERT_TRUE(MakeDirs(other, 0755));
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(Shell("mount -t tmpfs none '" + other + "' && umount '" + other + "'"));
    ASSERT_TRUE(Write(m_out + "f" + std::to_string(i) + ".log", "more"));
    Sentinel();
  }
  EXPECT_LT(EventsOfWritesLeftOut("g"), 20u) << "writes outside the scope still reach the monitor";
}

TEST_F(FilterScope, WhatMustStillBeSeenOutsideTheScopeIs) {
  ASSERT_TRUE(Write(m_out + "first.log", "first"));
  ASSERT_TRUE(Shell("mkdir -p '" + m_out + "album/deeper' && echo x > '" + m_out + "album/deeper/x.log'"));
  Sentinel();

  // A file in the scope given a name in the folder left out, and written through it.
  const std::string inside = m_in + "linked.doc";
  ASSERT_TRUE(Write(inside, "old"));
  ASSERT_TRUE(Shell("ln '" + inside + "' '" + m_out + "linked.doc'"));
  Sentinel();
  ASSERT_TRUE(Write(m_out + "linked.doc", "new"));
  EXPECT_TRUE(Seen(FilterMajor::kWrite, m_out + "linked.doc")) << "a write through the other name was left out"
                                                               << Dump();

  // A folder left out moved into the scope: what then happens in it is seen.
  ASSERT_TRUE(Shell("mv '" + m_out + "album' '" + m_in + "album'"));
  ASSERT_TRUE(Write(m_in + "album/deeper/y.doc", "moved in"));
  EXPECT_TRUE(Seen(FilterMajor::kCreate, m_in + "album/deeper/y.doc")) << Dump();

  // A scope that takes the folder left out in: it is reported again.
  m_manager->SetScope({m_in, m_out});
  Sentinel();
  ASSERT_TRUE(Write(m_out + "now-in.log", "in"));
  EXPECT_TRUE(Seen(FilterMajor::kCreate, m_out + "now-in.log")) << Dump();
}

// A process that holds many descriptors (all only for reading) cuts a file in the scope by its
// path, again and again: the cut is reported at once, and looking for an open of the file for
// writing among what the process holds reads a bounded part of its table, not all of it.
TEST_F(FilterScope, ACutByAProcessHoldingManyDescriptorsCostsLittle) {
  constexpr int kCuts = 10;
  const std::string path = m_in + "cut.doc";
  ASSERT_TRUE(Write(path, "a longer text"));
  Sentinel();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t most = std::min<rlim_t>(limit.rlim_max, 20000);
  if (most < 16 * FanotifyFilterSystem::kMostDescriptorsRead) GTEST_SKIP() << "a process may hold " << most << " descriptors only";
  const uint64_t readBefore = m_system->DescriptorsRead();
  // The child cuts the file, tells so, and ends once the parent closes its end of the pipe.
  int cut[2];
  int done[2];
  ASSERT_EQ(::pipe2(cut, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << errno;
  if (pid == 0) {
    ::close(done[1]);
    const rlimit raised{most, limit.rlim_max};
    const int null = ::open("/dev/null", O_RDONLY);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 || null < 0) ::_exit(1);
    for (rlim_t i = 0; i + 64 < most; ++i) {
      if (::dup(null) < 0) ::_exit(2);
    }
    for (int i = 0; i < kCuts; ++i) {
      if (::truncate(path.c_str(), kCuts - i) != 0) ::_exit(3);
    }
    char byte = 0;
    if (::write(cut[1], &byte, 1) != 1) ::_exit(4);
    static_cast<void>(::read(done[0], &byte, 1));
    ::_exit(0);
  }
  ::close(cut[1]);
  ::close(done[0]);
  char byte = 0;
  const bool cutAll = ::read(cut[0], &byte, 1) == 1;
  EXPECT_TRUE(cutAll);
  if (cutAll) {
    EXPECT_TRUE(Seen(FilterMajor::kSetInformation, path)) << "the cuts were never reported" << Dump();
  }
  ::close(done[1]);
  ::close(cut[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Sentinel();
  const uint64_t read = m_system->DescriptorsRead() - readBefore;
  EXPECT_LE(read, kCuts * FanotifyFilterSystem::kMostDescriptorsRead)
      << read << " descriptors read for " << kCuts << " cuts by a process holding " << most;
}

}  // namespace

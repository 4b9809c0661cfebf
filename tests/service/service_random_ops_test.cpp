// A user's ordinary work, drawn at random, against the built service with its monitor on a
// loop-mounted ext4 and the strict peers, the background walk slowed so that only the monitor
// brings the changes in: once things settle, every file on the disk has its bytes as the newest
// stored version and every file gone from the disk is marked deleted at the storage.
//
// The draw is seeded; the seed is printed, and QB_RANDOM_OPS_SEED replays it.
// QB_RANDOM_OPS_FILES and QB_RANDOM_OPS_COUNT make the tree and the run larger, and
// QB_RANDOM_OPS_LOG names where the service's log is kept (and, beside it, what was done).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ServiceProgram.h"
#include "platform/File.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace fs = std::filesystem;
using qb::test::WaitUntil;

namespace {

// The first backup of the whole tree, on a loaded machine under the sanitizers.
constexpr int kFirstBackupMs = 240000;
// Everything the operations changed is stored or marked within this once they end.
constexpr int kSettleMs = 90000;
// Operations made between two waits for the peer to store something.
constexpr int kBurst = 12;

uint64_t Knob(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// The bytes of a file that are there.
bool Read(const std::string& path, std::string& bytes) { return qb::platform::ReadFileToString(path, bytes); }

bool WriteFd(int fd, const std::string& text) {
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// What the storage holds against the disk once the run ended.
struct Comparison {
  std::vector<std::string> stale;    // on the disk, the newest stored version holds other bytes (or is deleted)
  std::vector<std::string> missing;  // on the disk, never stored
  std::vector<std::string> current;  // gone from the disk, still current at the storage

  bool Clean() const { return stale.empty() && missing.empty() && current.empty(); }
};

// The paths, each with what the run did to it (the first 40), and how many of them each kind
// of last operation left so.
std::string List(const std::vector<std::string>& paths, const std::map<std::string, std::string>& history,
                 const std::map<std::string, std::string>& lastDone) {
  std::string text;
  for (size_t i = 0; i < paths.size() && i < 40; ++i) {
    const auto it = history.find(paths[i]);
    text += "  " + paths[i] + ":" + (it == history.end() ? std::string(" there from the start") : it->second) + "\n";
  }
  if (paths.size() > 40) text += "  ... " + std::to_string(paths.size() - 40) + " more\n";
  std::map<std::string, int> last;
  for (const std::string& path : paths) {
    const auto it = lastDone.find(path);
    ++last[it == lastDone.end() ? std::string("there from the start") : it->second];
  }
  for (const auto& [what, count] : last) text += "  " + std::to_string(count) + " last " + what + "\n";
  return text;
}

class ServiceRandomOps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor runs as root only";
    m_seed = Knob("QB_RANDOM_OPS_SEED", std::random_device()());
    m_files = Knob("QB_RANDOM_OPS_FILES", 2000);
    m_count = Knob("QB_RANDOM_OPS_COUNT", 300);
    std::cout << "seed " << m_seed << " (QB_RANDOM_OPS_SEED=" << m_seed << " replays it), " << m_files
              << " files, " << m_count << " operations" << std::endl;
    RecordProperty("seed", std::to_string(m_seed));
    m_random.seed(m_seed);

    m_image = std::make_unique<qb::test::LoopMount>(m_root.Path() + "/mnt");
    const std::string why = m_image->Mount("ext4", uint64_t{128} << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    m_data = m_image->Path() + "/data/";
    m_outside = m_image->Path() + "/outside/";
    ASSERT_TRUE(qb::platform::MakeDirs(m_outside, 0755));
    MakeTree();
    ASSERT_TRUE(m_program.Prepare(m_root.Path(), true));
    ASSERT_TRUE(m_program.StoreValue("Settings", "BackupRoot", "sz:" + m_data));
    ASSERT_TRUE(m_program.StoreValue("Settings", "ExtraAttachMounts", "sz:" + m_image->Path()));
    // The first walk goes at its own pace; every walk after it examines one file every 20 s,
    // a handful in the whole run, so that what the monitor misses stays missed. (A scanner
    // that starts before the account is set waits one such turn before its first walk.)
    ASSERT_TRUE(m_program.StoreValue("State", "STNumFilesGet", "dword:00000001"));
    ASSERT_TRUE(m_program.StoreValue("State", "STWakeupMsSlow", "dword:00004e20"));
  }

  // With QB_RANDOM_OPS_LOG set, the service's log is copied there for a replay's reading.
  void TearDown() override {
    const char* keep = std::getenv("QB_RANDOM_OPS_LOG");
    if (!keep || !*keep) return;
    m_program.Stop();
    std::error_code ec;
    fs::copy_file(m_program.DataDir() + "QBService.log", keep, fs::copy_options::overwrite_existing, ec);
    qb::test::WriteTextFile(std::string(keep) + ".ops", m_journal);
  }

  // Folders three deep, files spread over them, each with bytes of its own.
  void MakeTree() {
    for (int a = 0; a < 8; ++a) {
      for (int b = 0; b < 5; ++b) {
        const std::string folder = m_data + "d" + std::to_string(a) + "/s" + std::to_string(b) + "/";
        ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
        m_folders.push_back(folder);
      }
    }
    for (uint64_t i = 0; i < m_files; ++i) {
      const std::string path = m_folders[i % m_folders.size()] + "f" + std::to_string(i) + ".txt";
      ASSERT_TRUE(qb::test::WriteTextFile(path, Text(1 + i % 200)));
      m_paths.push_back(path);
    }
  }

  // size bytes of text drawn from the run's random numbers.
  std::string Text(size_t size) {
    std::string text(size, 'a');
    for (char& c : text) c = static_cast<char>('a' + m_random() % 26);
    if (size > 1) text.back() = '\n';
    return text;
  }
  size_t Draw(size_t n) { return static_cast<size_t>(m_random() % n); }
  std::string NewName() { return "n" + std::to_string(++m_made) + ".txt"; }
  std::string AnyFolder() { return m_folders.empty() ? m_data : m_folders[Draw(m_folders.size())]; }

  // What the run did to path, for a failure's message.
  void Note(const std::string& path, const std::string& what) {
    m_history[path] += " " + what + "@" + std::to_string(m_op);
    m_last[path] = what.substr(0, what.find(" /"));
    m_journal += std::to_string(m_op) + " " + path + ": " + what + "\n";
  }

  // Removes path's entry from the files drawn from (it may be there once).
  void Forget(const std::string& path) { m_paths.erase(std::remove(m_paths.begin(), m_paths.end(), path), m_paths.end()); }

  // Every name under folder moves to under "to", in the drawn-from lists too.
  void Renamed(const std::string& from, const std::string& to) {
    std::map<std::string, std::string> moved;
    for (auto it = m_history.lower_bound(from); it != m_history.end() && it->first.compare(0, from.size(), from) == 0; ++it) {
      moved[to + it->first.substr(from.size())] = it->second;
    }
    m_history.insert(moved.begin(), moved.end());
    for (const auto& [path, what] : moved) m_last[path] = "its folder moved";
    for (std::vector<std::string>* list : {&m_paths, &m_folders, &m_linked}) {
      for (std::string& path : *list) {
        if (path.compare(0, from.size(), from) == 0) path = to + path.substr(from.size());
      }
    }
  }
  void Removed(const std::string& folder) {
    for (std::vector<std::string>* list : {&m_paths, &m_folders, &m_linked}) {
      list->erase(std::remove_if(list->begin(), list->end(),
                                 [&](const std::string& path) { return path.compare(0, folder.size(), folder) == 0; }),
                  list->end());
    }
  }

  // A folder drawn from those made below the top ones: never the backup root.
  bool MovableFolder(std::string& folder) {
    if (m_folders.empty()) return false;
    folder = AnyFolder();
    return true;
  }

  // A few bytes more at the end of the file that is there.
  void Append(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_TRUE(WriteFd(fd, Text(1 + Draw(100))));
    ::close(fd);
  }

  // One operation of the kind drawn; each one that writes changes the file's size. A test
  // failure when the disk refused it.
  void Operate(size_t kind) {
    if (m_paths.empty()) kind = 0;
    const std::string file = m_paths.empty() ? std::string() : m_paths[Draw(m_paths.size())];
    struct stat st {};
    if (!file.empty()) {
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    }
    switch (kind) {
      case 0: {  // create
        const std::string path = AnyFolder() + NewName();
        ASSERT_TRUE(qb::test::WriteTextFile(path, Text(1 + Draw(300))));
        m_paths.push_back(path);
        Note(path, "created");
        break;
      }
      case 1:  // append
        ASSERT_NO_FATAL_FAILURE(Append(file));
        Note(file, "appended");
        break;
      case 2: {  // truncate, to a size that keeps some bytes
        if (st.st_size < 2) return Operate(1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        EXPECT_EQ(::ftruncate(fd, 1 + static_cast<off_t>(Draw(static_cast<size_t>(st.st_size - 1)))), 0);
        ::close(fd);
        Note(file, "truncated");
        break;
      }
      case 3: {  // rewritten in place from the start, to another size
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        EXPECT_TRUE(WriteFd(fd, Text(static_cast<size_t>(st.st_size) + 1 + Draw(50))));
        ::close(fd);
        Note(file, "rewritten");
        break;
      }
      case 4: {  // renamed into another folder
        const std::string to = AnyFolder() + NewName();
        ASSERT_EQ(std::rename(file.c_str(), to.c_str()), 0) << file;
        Forget(file);
        m_paths.push_back(to);
        Note(file, "renamed to " + to);
        Note(to, "renamed from " + file);
        for (std::string& linked : m_linked) {
          if (linked == file) linked = to;
        }
        break;
      }
      case 5: {  // a folder moved under another one, not its own
        std::string folder;
        if (!MovableFolder(folder)) return Operate(0);
        std::string into = AnyFolder();
        if (into.compare(0, folder.size(), folder) == 0) into = m_data;
        const std::string to = into + "m" + std::to_string(++m_made) + "/";
        ASSERT_EQ(std::rename(folder.c_str(), to.c_str()), 0) << folder << " -> " << to;
        for (const std::string& path : m_paths) {
          if (path.compare(0, folder.size(), folder) == 0) Note(path, "its folder moved to " + to);
        }
        Renamed(folder, to);
        break;
      }
      case 6: {  // a folder made with files
        const std::string folder = AnyFolder() + "k" + std::to_string(++m_made) + "/";
        ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
        m_folders.push_back(folder);
        for (size_t i = 0, n = 2 + Draw(5); i < n; ++i) {
          const std::string path = folder + NewName();
          ASSERT_TRUE(qb::test::WriteTextFile(path, Text(1 + Draw(200))));
          m_paths.push_back(path);
          Note(path, "made in a new folder");
        }
        break;
      }
      case 7: {  // rm
        ASSERT_EQ(::unlink(file.c_str()), 0) << file;
        Forget(file);
        Note(file, "removed");
        m_linked.erase(std::remove(m_linked.begin(), m_linked.end(), file), m_linked.end());
        break;
      }
      case 8: {  // rm -r
        std::string folder;
        if (!MovableFolder(folder)) return Operate(7);
        std::error_code ec;
        fs::remove_all(folder, ec);
        ASSERT_FALSE(ec) << folder << ": " << ec.message();
        for (const std::string& path : m_paths) {
          if (path.compare(0, folder.size(), folder) == 0) Note(path, "removed with its folder");
        }
        Removed(folder);
        break;
      }
      case 9: {  // a hard link made
        const std::string to = AnyFolder() + NewName();
        ASSERT_EQ(::link(file.c_str(), to.c_str()), 0) << file;
        m_paths.push_back(to);
        Note(file, "linked as " + to);
        Note(to, "linked to " + file);
        m_linked.push_back(file);
        m_linked.push_back(to);
        break;
      }
      case 10: {  // a write through a linked name
        if (m_linked.empty()) return Operate(9);
        const std::string linked = m_linked[Draw(m_linked.size())];
        ASSERT_NO_FATAL_FAILURE(Append(linked));
        Note(linked, "written as a linked name");
        break;
      }
      case 11: {  // moved out of the backup folders, and back in under another name
        const std::string out = m_outside + NewName();
        ASSERT_EQ(std::rename(file.c_str(), out.c_str()), 0) << file;
        Forget(file);
        m_linked.erase(std::remove(m_linked.begin(), m_linked.end(), file), m_linked.end());
        m_out.push_back(out);
        Note(file, "moved out");
        Note(out, "moved out from " + file);
        if (m_out.size() > 1 + Draw(3)) {
          const std::string back = m_out[Draw(m_out.size())];
          const std::string to = AnyFolder() + NewName();
          ASSERT_EQ(std::rename(back.c_str(), to.c_str()), 0) << back;
          m_out.erase(std::remove(m_out.begin(), m_out.end(), back), m_out.end());
          m_paths.push_back(to);
          Note(to, "moved back in, after:" + m_history[back]);
        }
        break;
      }
      case 12: {  // a copy keeping its times, over another file or as a new one
        std::string bytes;
        ASSERT_TRUE(Read(file, bytes)) << file;
        bytes += Text(1 + Draw(20));
        const bool over = Draw(2) == 0 && m_paths.size() > 1;
        const std::string to = over ? m_paths[Draw(m_paths.size())] : AnyFolder() + NewName();
        if (to == file) return;
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << to;
        EXPECT_TRUE(WriteFd(fd, bytes));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        EXPECT_EQ(::futimens(fd, times), 0);
        ::close(fd);
        if (!over) m_paths.push_back(to);
        Note(to, "copied keeping the times of " + file);
        break;
      }
      default:
        FAIL() << "no operation " << kind;
    }
  }

  // The files now under the backup root, as the disk has them.
  std::map<std::string, std::string> OnDisk() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(m_data, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::string bytes;
      if (Read(it->path().string(), bytes) && !bytes.empty()) files[it->path().string()] = bytes;
    }
    return files;
  }

  Comparison Compare() const {
    Comparison result;
    const std::map<std::string, std::string> disk = OnDisk();
    const qb::peer::TestStorage& storage = *m_program.peers.storage;
    for (const auto& [path, bytes] : disk) {
      const std::vector<qb::peer::PeerStoredVersion> versions = storage.Versions(path);
      if (versions.empty()) {
        result.missing.push_back(path);
      } else if (versions.front().data != bytes || storage.DeletedFlags(path) != 0) {
        result.stale.push_back(path);
      }
    }
    for (const std::string& path : storage.StoredPaths()) {
      if (path.compare(0, m_data.size(), m_data) == 0 && !disk.count(path) && storage.DeletedFlags(path) == 0) {
        result.current.push_back(path);
      }
    }
    return result;
  }

  // The service's log lines of a path, for a failure's message.
  std::string Traced(const std::vector<std::string>& paths) const {
    std::string text;
    for (size_t i = 0; i < paths.size() && i < 5; ++i) text += m_program.LogLines(paths[i]);
    return text;
  }

  qb::test::TempDir m_root;
  std::unique_ptr<qb::test::LoopMount> m_image;
  qb::test::ServiceProgram m_program;  // ends before the image is unmounted
  std::string m_data;
  std::string m_outside;
  uint64_t m_seed = 0;
  uint64_t m_files = 0;
  uint64_t m_count = 0;
  std::mt19937_64 m_random;
  uint64_t m_made = 0;
  std::vector<std::string> m_folders;  // under the backup root, each ending with "/"
  std::vector<std::string> m_paths;    // the files under the backup root
  std::vector<std::string> m_linked;   // names of files that had two names when made
  std::vector<std::string> m_out;      // files moved out of the backup root
  uint64_t m_op = 0;                   // the operation under way
  std::map<std::string, std::string> m_history;  // what the run did, by path
  std::string m_journal;                         // and in order
  std::map<std::string, std::string> m_last;     // the kind of the last operation, by path
};

TEST_F(ServiceRandomOps, AfterRandomOperationsTheStorageHoldsWhatTheDiskHolds) {
  ASSERT_TRUE(m_program.Start()) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return m_program.peers.storage->StoredPaths().size() >= m_files; }, kFirstBackupMs))
      << m_program.peers.storage->StoredPaths().size() << " of " << m_files << " stored\n"
      << m_program.Output();

  // Kinds of operation, the common ones more often.
  const std::vector<size_t> kinds = {0, 0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 7, 7, 8, 9, 9, 10, 10, 11, 12, 12};
  for (uint64_t i = 0; i < m_count; ++i) {
    m_op = i;
    ASSERT_NO_FATAL_FAILURE(Operate(kinds[Draw(kinds.size())])) << "operation " << i << ", seed " << m_seed;
    // The service works while the operations go on: some land while a file's job runs.
    if (i % kBurst == kBurst - 1) m_program.peers.storage->WaitStoredChanges(2000);
  }

  // Settled once the storage matches the disk; each look follows a stored version, or a
  // second without one (a deletion stores none).
  Comparison result = Compare();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  while (!result.Clean() && std::chrono::steady_clock::now() < end) {
    m_program.peers.storage->WaitStoredChanges(1000);
    result = Compare();
  }
  std::cout << "seed " << m_seed << ": " << result.stale.size() << " stale, " << result.missing.size() << " missing, "
            << result.current.size() << " removed but current" << std::endl;
  EXPECT_TRUE(result.stale.empty()) << "seed " << m_seed << ", stale:\n" << List(result.stale, m_history, m_last) << Traced(result.stale);
  EXPECT_TRUE(result.missing.empty()) << "seed " << m_seed << ", missing:\n"
                                      << List(result.missing, m_history, m_last) << Traced(result.missing);
  EXPECT_TRUE(result.current.empty()) << "seed " << m_seed << ", removed but current:\n"
                                      << List(result.current, m_history, m_last) << Traced(result.current);
}

}  // namespace

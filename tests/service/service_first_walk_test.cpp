// The built QBService's first walk over many small files in many folders, as a fresh start
// meets them (written, then read once by another program): when the walk is over, the
// catalogue it saved holds every file, and the log names each file the rules left out with
// why (data whose first two bytes are "MZ", as those of one random file in 65,536 are).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ServiceProgram.h"
#include "catalog/CFileList.h"
#include "platform/File.h"
#include "service/CBkScanThread.h"
#include "service/CRegSettings.h"
#include "support/WaitUntil.h"

namespace {

class ServiceFirstWalk : public qb::test::ServiceProgramTest {};

TEST_F(ServiceFirstWalk, EveryFileOfFiftyThousandIsCatalogued) {
  constexpr int kFolders = 500;
  constexpr int kFilesPerFolder = 100;
  std::set<std::string> written;
  // Two files of data that begin as programs do.
  const std::set<std::string> likePrograms = {Sample() + "/d170/f82.bin", Sample() + "/d181/f47.bin"};
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = Sample() + "/d" + std::to_string(d);
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string path = folder + "/f" + std::to_string(f) + ".bin";
      std::string data = Data(4096, static_cast<unsigned>(d * kFilesPerFolder + f));
      if (likePrograms.count(path)) data.replace(0, 2, "MZ");
      ASSERT_TRUE(qb::test::WriteTextFile(path, data));
      written.insert(path);
    }
  }
  // Read once by another program before the start.
  for (const std::string& path : written) {
    std::string read;
    ASSERT_TRUE(qb::platform::ReadFileToString(path, read));
  }

  ASSERT_TRUE(StartService()) << m_program.Output();
  const std::string state = Root() + "/var/lib/quilletbackup/registry/HKLM/Software/QuilletBackup/Service/State/"
                                     "nScanThreadState";
  char ended[32];
  std::snprintf(ended, sizeof ended, "dword:%08x", CBkScanThread::kStateRescan);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return qb::test::ReadTextFile(state).find(ended) == 0; }, 1200000))
      << "the first walk did not end: " << qb::test::ReadTextFile(state);

  CFileList catalogue;
  catalogue.LoadFromFile(DataDir() + kCatalogFileName, true);
  const std::unique_ptr<std::vector<std::string>> paths = catalogue.GetAllFilePaths();
  ASSERT_TRUE(paths);
  const std::set<std::string> catalogued(paths->begin(), paths->end());
  const std::string leftOut = m_program.LogLines("begins as a program does and is not backed up by the rules");
  std::vector<std::string> missing;
  for (const std::string& path : written) {
    if (catalogued.count(path) || leftOut.find(path + " begins") != std::string::npos) continue;
    missing.push_back(path);
  }
  for (const std::string& path : likePrograms) EXPECT_FALSE(catalogued.count(path)) << path;
  std::string told;
  for (size_t i = 0; i < missing.size() && i < 5; ++i) {
    const std::string name = missing[i].substr(Sample().size());
    told += missing[i] + "\n" + m_program.LogLines(name);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << written.size()
                               << " neither catalogued nor named in the log with why:\n" << told;
}

}  // namespace
